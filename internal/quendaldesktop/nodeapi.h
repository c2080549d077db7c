// The node-token check of the API: once a node token is set in the settings,
// every API request must carry it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/shared/httpserver/request.h"
#include "internal/shared/httpserver/response.h"

namespace config {
class FileStore;
}

namespace quendaldesktop {

// Paths that pass without a token.
bool isNodePublicPath(std::string_view path);

// The request's token: a Bearer Authorization header, else the
// X-Tidewell-Node-Token header; "" when neither is present.
std::string nodeTokenFromRequest(const httpserver::Request& r);

// True when `path` is an API path that the token check applies to. The path
// is judged after collapsing repeated slashes and dot segments, so forms like
// "//api/x" or "/assets/../api/x" cannot slip past the check.
bool nodeTokenRequired(std::string_view path);

// True when the settings hold a node token and the request carries it.
bool requestHasValidNodeToken(config::FileStore& store, const httpserver::Request& r);
// True when the settings hold a node token.
bool nodeTokenConfigured(config::FileStore& store);

// The embedded page cannot present the node token, so a page loaded by a
// loopback peer gets this process's page key as an HttpOnly, SameSite=Strict
// cookie (named after the port it came in on), and API requests carrying it
// pass the token check. Remote peers get no cookie and need the token. The
// API guard in front lets only our own user's loopback clients reach the
// page, so the key goes to no other user of the machine.
std::string pageKeyCookieName(int port);
bool requestFromLocalPage(const httpserver::Request& r);

httpserver::Middleware nodeAPIMiddleware(std::shared_ptr<config::FileStore> store);

}  // namespace quendaldesktop
