// One HTTP POST to a chat-completions server over the shared HTTP client:
// ended promptly by the caller's context, redirects never followed (a bearer
// key cannot travel to another host), only http and https.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "internal/shared/core/context.h"
#include "internal/shared/core/error.h"
#include "internal/shared/httpclient/httpclient.h"

namespace chat {

// A reply body longer than this fails the read.
inline constexpr size_t kMaxBodyBytes = httpclient::kDefaultMaxBody;

struct HTTPRequest {
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
  // The whole exchange must end within this; 0 or less means no limit.
  std::chrono::nanoseconds timeout{0};
};

using HTTPReply = httpclient::Reply;
using BodySink = httpclient::BodySink;

// Fails only when no reply status arrived (connect, send, time limit,
// cancellation); the message reads `Post "URL": cause`.
core::Result<HTTPReply> Post(const core::ContextPtr& ctx, const HTTPRequest& req,
                             const BodySink& success_sink = nullptr);

// A failed reply's body as an error quotes it (httpclient::QuoteBody): the
// request's key masked.
std::string QuoteBody(const HTTPRequest& req, std::string_view body, size_t max_bytes);

}  // namespace chat
