// Middleware of the HTTP API: the request log line, the catcher that turns a
// handler's exception into a 500 reply, and the guard that keeps other users
// of the machine, other hosts, other web pages and DNS-rebound hosts away
// from the API.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/shared/httpserver/request.h"
#include "internal/shared/httpserver/response.h"

namespace middleware {

// A request of this method may change state: any but GET, HEAD and OPTIONS.
bool ChangesState(std::string_view method);

// Logs "METHOD /path 1.5ms" after the handler returns.
httpserver::Handler Logger(httpserver::Handler next);

// Catches an exception from the handler (our panic): logs "panic: <what>" and
// answers 500 "internal server error" as plain text; when the status was
// already sent only the text is appended.
httpserver::Handler Recover(httpserver::Handler next);

struct APIGuardOptions {
  // The host the server listens on; a Host header naming it is accepted
  // besides 127.0.0.1, localhost and [::1].
  std::string listen_host;
  // Our port; 0 means the port the request arrived on.
  int port = 0;
  // True when the request carries the valid node token; such a request
  // passes unchecked. Unset: no token is configured.
  std::function<bool(const httpserver::Request&)> has_valid_token;
  // True when a node token is configured. Unset: none is.
  std::function<bool()> token_configured;
  // The user whose loopback clients are let in; unset: our effective user.
  std::optional<uint32_t> owner_uid;
};

// Lets a request with the valid node token pass whatever its origin. Any
// other request is refused with {"error": ...}:
// - 401 when it comes over loopback from a socket of another user (the
//   kernel is asked once per connection), or from another host while no node
//   token is configured; the connection is then closed;
// - 403 when its Host is not a loopback name or the listen host with our
//   port, or when it changes state (any method but GET, HEAD and OPTIONS) or
//   upgrades to a WebSocket with an Origin that is not the server's own.
httpserver::Middleware APIGuard(APIGuardOptions options);

// Texts of the guard's refusals.
inline constexpr const char* kErrOtherUser = "connections from other users are not allowed";
inline constexpr const char* kErrRemoteNeedsToken = "remote access needs a node token";
inline constexpr const char* kErrForbiddenHost = "host not allowed";
inline constexpr const char* kErrForbiddenOrigin = "cross-origin request not allowed";

}  // namespace middleware
