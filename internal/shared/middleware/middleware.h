// Middleware of the HTTP API: the request log line, the catcher that turns a
// handler's exception into a 500 reply, and the guard that keeps other web
// pages and DNS-rebound hosts away from the API.
#pragma once

#include <functional>
#include <string>

#include "internal/shared/httpserver/request.h"
#include "internal/shared/httpserver/response.h"

namespace middleware {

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
};

// Refuses with 403 and {"error": ...} a request without the valid node token
// whose Host is not a loopback name or the listen host with our port, and a
// state-changing request (any method but GET, HEAD and OPTIONS) or WebSocket
// upgrade whose Origin is not the server's own.
httpserver::Middleware APIGuard(APIGuardOptions options);

// Texts of the guard's refusals.
inline constexpr const char* kErrForbiddenHost = "host not allowed";
inline constexpr const char* kErrForbiddenOrigin = "cross-origin request not allowed";

}  // namespace middleware
