// HTTP requests over libcurl, ended promptly by the caller's context. The
// system trust store checks TLS; redirects are never followed unless asked
// for, and a followed redirect to another scheme, host or port drops the
// Authorization and Cookie headers, so a bearer key cannot travel to another
// host; only http and https are spoken; loopback addresses never go through
// a proxy.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/shared/core/context.h"
#include "internal/shared/core/error.h"

namespace httpclient {

// A reply body longer than this fails the read.
inline constexpr size_t kDefaultMaxBody = 32 << 20;
inline constexpr std::chrono::seconds kConnectTimeout{30};

struct Reply;

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
  // The whole exchange must end within this; 0 or less means no limit.
  std::chrono::nanoseconds timeout{0};
  size_t max_body = kDefaultMaxBody;
  bool follow_redirects = false;
  // Called once the headers of a 2xx reply are complete, before its body
  // (after any followed redirects). An error ends the exchange and becomes
  // the reply's body_error.
  std::function<core::Status(const Reply&)> on_response;
};

struct Reply {
  long status = 0;
  std::string status_line;  // "503 Service Unavailable"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // left empty when a body sink took a 2xx body
  // Set when the reply's status arrived but reading its body failed.
  std::optional<core::Error> body_error;

  // The first value of a header (any letter case), or "".
  std::string Header(std::string_view name) const;
};

// Takes the bytes of a 2xx body as they arrive. Returns true to stop reading
// early (a normal end), or an error that ends the exchange and becomes
// body_error.
using BodySink = std::function<core::Result<bool>(std::string_view)>;

// Fails only when no reply status arrived (connect, send, time limit,
// cancellation); the message reads `Method "URL": cause` as Go's client
// writes it ("Post \"http://...\": connection refused"), the URL's
// credentials masked.
core::Result<Reply> Do(const core::ContextPtr& ctx, const Request& req,
                       const BodySink& success_sink = nullptr);

// The credentials a request carries: the values of its Authorization,
// Proxy-Authorization and Cookie headers and of headers whose name ends in
// token, key or secret, each also without its scheme word ("Bearer x"
// gives x too).
std::vector<std::string> RequestSecrets(const Request& req);

// A failed reply's body as an error may quote it: trimmed, cut at
// `max_bytes` ("…" marks a cut) and masked by secrets::Mask with the
// request's credentials, so a server that echoes the key it refused shows
// no key.
std::string QuoteBody(const Request& req, std::string_view body, size_t max_bytes);

// Go's method spelling in messages ("Get", "Post").
std::string MethodWord(std::string_view method);

// Loads and sets up libcurl now (otherwise the first request does), so that
// a request made later does not wait for it. The outcome is kept: a failure
// is what every request then reports.
core::Status Preload();

}  // namespace httpclient
