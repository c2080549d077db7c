/*
 * Asks a model server over HTTP whether it is ready. The health route settles it unless it answers
 * 404 or 405; then probeModels decides, with a fresh timeout of its own. A request that fails
 * altogether gives the client's error text as the detail.
 */
#include "internal/quendaldesktop/llama/probe.h"

#include "internal/shared/core/strings.h"
#include "internal/shared/httpclient/httpclient.h"

namespace llama {
namespace {

constexpr size_t kDetailBytes = 512;

core::Result<httpclient::Reply> Get(const core::ContextPtr& ctx, std::string url,
                                    std::chrono::milliseconds timeout) {
  httpclient::Request req;
  req.url = std::move(url);
  req.timeout = timeout;
  req.max_body = 1 << 20;
  return httpclient::Do(ctx, req);
}

}  // namespace

ProbeResult probeReady(const core::ContextPtr& ctx, std::string_view base_url,
                       std::chrono::milliseconds timeout) {
  std::string base(core::TrimRightChars(base_url, "/"));
  auto reply = Get(ctx, base + "/health", timeout);
  if (!reply) return {false, reply.error().message()};
  if (reply->status >= 200 && reply->status <= 299) return {true, ""};
  if (reply->status == 404 || reply->status == 405) return probeModels(ctx, base, timeout);
  // The cut comes before the trim, so a body that starts with 512 bytes of whitespace counts as
  // empty and the status line is shown.
  std::string body = core::TrimSpaceCopy(std::string_view(reply->body).substr(0, kDetailBytes));
  return {false, "local model loading: " + (body.empty() ? reply->status_line : body)};
}

ProbeResult probeModels(const core::ContextPtr& ctx, std::string_view base_url,
                        std::chrono::milliseconds timeout) {
  std::string base(core::TrimRightChars(base_url, "/"));
  auto reply = Get(ctx, base + "/v1/models", timeout);
  if (!reply) return {false, reply.error().message()};
  // A refusal such as 401 still proves that the server is up and answering, so only statuses
  // outside 200 to 499 fail.
  if (reply->status >= 200 && reply->status <= 499) return {true, ""};
  return {false, reply->status_line};
}

}  // namespace llama
