#include <unistd.h>

#include <charconv>
#include <string_view>

#include "internal/shared/core/strings.h"
#include "internal/shared/httpserver/json.h"
#include "internal/shared/middleware/middleware.h"

namespace middleware {
namespace {

struct HostPort {
  std::string host;  // lower case, IPv6 without brackets
  int port = 0;
};

// "host", "host:port", "[v6]" or "[v6]:port"; a missing port is 80 (http).
bool ParseHostPort(std::string_view s, HostPort& out) {
  if (s.empty()) return false;
  std::string_view host = s, port;
  if (s.front() == '[') {
    size_t close = s.find(']');
    if (close == std::string_view::npos) return false;
    host = s.substr(1, close - 1);
    std::string_view rest = s.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
    }
  } else {
    size_t colon = s.find(':');
    if (colon != std::string_view::npos) {
      host = s.substr(0, colon);
      port = s.substr(colon + 1);
    }
  }
  if (host.empty()) return false;
  out.host = core::ToLowerASCII(host);
  out.port = 80;
  if (!port.empty()) {
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), out.port);
    if (ec != std::errc() || p != port.data() + port.size()) return false;
  }
  return true;
}

std::string NormalHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return core::ToLowerASCII(host);
}

void Refuse(httpserver::ResponseWriter& w, const char* message, int status = 403) {
  httpserver::WriteJSON(w, status, jsonutil::Json{{"error", message}});
}

// A client that may not use the server at all does not keep its
// connection: the room for such clients is small.
void Shut(httpserver::ResponseWriter& w, const char* message) {
  w.Header().Set("Connection", "close");
  Refuse(w, message, 401);
}

}  // namespace

bool ChangesState(std::string_view method) {
  std::string m = core::ToUpperASCII(method);
  return m != "GET" && m != "HEAD" && m != "OPTIONS";
}

httpserver::Middleware APIGuard(APIGuardOptions options) {
  if (!options.owner_uid) options.owner_uid = static_cast<uint32_t>(geteuid());
  auto opts = std::make_shared<const APIGuardOptions>(std::move(options));
  return [opts](httpserver::Handler next) -> httpserver::Handler {
    return [opts, next = std::move(next)](httpserver::ResponseWriter& w, httpserver::Request& r) {
      if (opts->has_valid_token && opts->has_valid_token(r)) {
        next(w, r);
        return;
      }
      // Only our own user may use the server without the token: over
      // loopback the client's socket must be ours, as with a per-user
      // socket; from another host the token is the only way in.
      if (r.loopback_peer()) {
        if (r.peer_uid() != opts->owner_uid) {
          Shut(w, kErrOtherUser);
          return;
        }
      } else if (!opts->token_configured || !opts->token_configured()) {
        Shut(w, kErrRemoteNeedsToken);
        return;
      }
      int our_port = opts->port != 0 ? opts->port : r.local_port();
      HostPort host;
      bool host_ok = ParseHostPort(r.host(), host) && host.port == our_port;
      if (host_ok) {
        std::string listen = NormalHost(opts->listen_host);
        host_ok = host.host == "127.0.0.1" || host.host == "localhost" || host.host == "::1" ||
                  (!listen.empty() && host.host == listen);
      }
      if (!host_ok) {
        Refuse(w, kErrForbiddenHost);
        return;
      }
      std::string origin = r.Header("Origin");
      bool upgrade = httpserver::HeaderHasToken(r.headers(), "Upgrade", "websocket");
      if (!origin.empty() && (upgrade || ChangesState(r.method()))) {
        // Same origin: http, and the host and port of the Host header.
        HostPort from;
        std::string_view o = origin;
        bool same = o.starts_with("http://") && ParseHostPort(o.substr(7), from) &&
                    from.host == host.host && from.port == host.port &&
                    o.substr(7).find('/') == std::string_view::npos;
        if (!same) {
          Refuse(w, kErrForbiddenOrigin);
          return;
        }
      }
      next(w, r);
    };
  };
}

}  // namespace middleware
