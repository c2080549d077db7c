// One HTTP POST over libcurl, ended promptly by the caller's context.
// Redirects are never followed, so a bearer key cannot travel to another
// host; only http and https are spoken.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/shared/core/context.h"
#include "internal/shared/core/error.h"

namespace chat {

// A reply body longer than this fails the read.
inline constexpr size_t kMaxBodyBytes = 32 << 20;
inline constexpr std::chrono::seconds kConnectTimeout{30};

struct HTTPRequest {
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
  // The whole exchange must end within this; 0 or less means no limit.
  std::chrono::nanoseconds timeout{0};
};

struct HTTPReply {
  long status = 0;
  std::string status_line;  // "503 Service Unavailable"
  std::string body;         // left empty when a body sink took a 2xx body
  // Set when the reply's status arrived but reading its body failed.
  std::optional<core::Error> body_error;
};

// Takes the bytes of a 2xx body as they arrive. Returns true to stop reading
// early (a normal end), or an error that ends the exchange and becomes
// body_error.
using BodySink = std::function<core::Result<bool>(std::string_view)>;

// Fails only when no reply status arrived (connect, send, time limit,
// cancellation); the message reads `Post "URL": cause`.
core::Result<HTTPReply> Post(const core::ContextPtr& ctx, const HTTPRequest& req,
                             const BodySink& success_sink = nullptr);

}  // namespace chat
