/*
 * Sends a chat request to a chat-completions endpoint and turns the reply into a ChatResponse,
 * whole or fragment by fragment. Both entry points check the request, settle the model name and
 * then loop: build the HTTP request, post it, and sort the outcome into transport failure,
 * success, repairable template error or final failure. A repair changes the messages and tools for
 * the second attempt only, so one call posts at most two requests.
 */
#include "internal/shared/ai/chat/llamacpp.h"

#include <fmt/core.h>

#include "internal/shared/ai/chat/repair.h"
#include "internal/shared/ai/chat/stream.h"
#include "internal/shared/ai/chat/transport.h"
#include "internal/shared/ai/chat/urls.h"
#include "internal/shared/ai/chat/wire.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/env/env.h"

namespace chat {
namespace {

constexpr const char* kTimeoutVariable = "LLAMA_TIMEOUT";

// The cause's kind is kept, so callers can still tell a cancellation or a passed deadline once the
// prefix is added.
core::Error Wrapped(std::string_view prefix, const core::Error& cause) {
  return core::Error(std::string(prefix) + cause.message(), cause.kind());
}

// The reply body for an error text: trimmed, cut, and without the key the
// server may echo.
std::string ErrorBody(const HTTPRequest& http, std::string_view body) {
  return QuoteBody(http, body, kMaxErrorBodyBytes);
}

core::Status CheckRequest(const Config& config, const ChatRequest& req) {
  if (core::TrimSpace(config.base_url).empty()) {
    return core::Fail("llama.cpp chat: base URL is not configured");
  }
  if (req.messages.empty()) return core::Fail("llama.cpp chat: messages are required");
  return {};
}

HTTPRequest BuildHTTPRequest(const Config& config, const ChatRequest& req, const std::string& model,
                             bool stream) {
  HTTPRequest http;
  http.url = ChatCompletionsURL(config.base_url);
  http.headers.push_back("Content-Type: application/json");
  // A key of only blanks counts as no key, so no empty bearer header goes out.
  std::string_view key = core::TrimSpace(config.api_key);
  if (!key.empty()) http.headers.push_back("Authorization: Bearer " + std::string(key));
  if (stream) http.headers.push_back("Accept: text/event-stream");
  http.body = jsonutil::Marshal(buildWireRequest(req, model, stream));
  return http;
}

bool Success(long status) { return status >= 200 && status <= 299; }

}  // namespace

std::chrono::nanoseconds LlamaCpp::PlainTimeout() const {
  if (config_.timeout.count() > 0) return config_.timeout;
  return env::Duration(kTimeoutVariable, kDefaultTimeout);
}

core::Result<ChatResponse> LlamaCpp::Chat(const core::ContextPtr& ctx, const ChatRequest& req) {
  TRY(CheckRequest(config_, req));
  const std::string model = resolveModel(req.model, config_.model);
  const auto timeout = PlainTimeout();
  // Points at the caller's request until a repair is made, then at the local copy, which is
  // declared outside the loop so that it outlives the attempt that filled it.
  const ChatRequest* current = &req;
  ChatRequest repaired;
  for (int attempt = 1;; ++attempt) {
    HTTPRequest http = BuildHTTPRequest(config_, *current, model, false);
    http.timeout = timeout;
    auto reply = Post(ctx, http);
    if (!reply) return std::unexpected(Wrapped("llama.cpp chat request failed: ", reply.error()));
    // Tested before the status: a plain reply that was cut short is an error even when it began
    // with a 200.
    if (reply->body_error) {
      return std::unexpected(Wrapped("llama.cpp chat request failed: ", *reply->body_error));
    }
    if (Success(reply->status)) return parseChatResponse(reply->body);
    // The attempt check ends the loop when the server rejects the repaired form too.
    if (attempt == 1 && templateCompatibilityError(reply->status, reply->body)) {
      repaired = stripToolsAndRepair(req);
      current = &repaired;
      continue;
    }
    return core::Failf("llama.cpp chat {}: {}", reply->status_line, ErrorBody(http, reply->body));
  }
}

core::Result<ChatResponse> LlamaCpp::ChatStream(const core::ContextPtr& ctx, const ChatRequest& req,
                                                const DeltaFunc& on_delta) {
  TRY(CheckRequest(config_, req));
  const std::string model = resolveModel(req.model, config_.model);
  const ChatRequest* current = &req;
  ChatRequest repaired;
  for (int attempt = 1;; ++attempt) {
    HTTPRequest http = BuildHTTPRequest(config_, *current, model, true);
    // A new consumer for each attempt, so the repaired try starts from empty state.
    StreamConsumer consumer(on_delta);
    auto reply = Post(ctx, http, [&](std::string_view bytes) { return consumer.Feed(bytes); });
    if (!reply) {
      return std::unexpected(Wrapped("llama.cpp stream request failed: ", reply.error()));
    }
    if (Success(reply->status)) {
      // Fragments may already have reached on_delta by now, so the caller can see partial text
      // followed by this error.
      if (reply->body_error) return std::unexpected(*reply->body_error);
      TRY(consumer.Finish());
      return consumer.Response();
    }
    // A failed read of an error body still leaves what arrived to report.
    if (attempt == 1 && templateCompatibilityError(reply->status, reply->body)) {
      repaired = stripToolsAndRepair(req);
      current = &repaired;
      continue;
    }
    return core::Failf("llama.cpp stream {}: {}", reply->status_line, ErrorBody(http, reply->body));
  }
}

}  // namespace chat
