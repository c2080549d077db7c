/*
 * Registers routes and dispatches each request to the first one that fits. Registration normalises
 * the pattern, wraps the handler in its middleware and appends a Route to a list; ServeHTTP walks
 * that list in order and compares by prefix, by segments or by whole path, depending on the route.
 * Copies of a Router share the list but each has its own middleware. No lock guards the list, so
 * registration has to be finished before requests are served from several threads.
 */
#include "internal/shared/httpserver/router.h"

#include <map>
#include <optional>

#include "internal/shared/core/strings.h"

namespace httpserver {

struct Router::Route {
  std::string method;
  std::string path;
  bool prefix = false;
  // The handler wrapped in the route's middleware (the router's as it stood
  // at registration, then the route's own), composed once: middleware are
  // functions of the next handler alone, so every request would get the
  // same chain, and composing it per request cost a dozen allocations.
  Handler served;
  // Filled for exact and parameter routes only. A prefix route leaves these empty, so a "{name}"
  // in its pattern is compared as literal text.
  std::vector<std::string> parts;
  bool has_params = false;
};

namespace {

// "{}" counts as a parameter too; MatchPath then rejects its empty name, so such a route matches
// nothing.
bool IsParam(std::string_view seg) {
  return seg.size() >= 2 && seg.front() == '{' && seg.back() == '}';
}

// Matches a parameter route against the request's segments; the values go
// to `params`.
bool MatchPath(const std::vector<std::string>& parts, const std::vector<std::string>& segs,
               std::map<std::string, std::string>& params) {
  // Equal counts make a parameter take exactly one segment and keep segs[i] in range below.
  if (segs.size() != parts.size()) return false;
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& p = parts[i];
    if (IsParam(p)) {
      std::string name = p.substr(1, p.size() - 2);
      if (name.empty()) return false;
      // An empty segment is a valid value. Values stored before a later segment fails stay in the
      // map, so the caller must discard it on false.
      params[name] = segs[i];
    } else if (p != segs[i]) {
      return false;
    }
  }
  return true;
}

// Wraps from the inside out, hence the reverse loops: outer {m1, m2} and own {a} give
// m1(m2(a(h))), and m1 runs first.
Handler Chain(Handler h, const std::vector<Middleware>& outer, std::vector<Middleware> own) {
  for (auto it = own.rbegin(); it != own.rend(); ++it) h = (*it)(std::move(h));
  for (auto it = outer.rbegin(); it != outer.rend(); ++it) h = (*it)(std::move(h));
  return h;
}

bool MatchPrefix(std::string_view pattern, std::string_view path) {
  if (pattern == "/") return true;
  // "/files/" is compared as "/files", so it takes "/files" and "/files/a" but not "/filesystem".
  if (pattern.ends_with("/")) pattern.remove_suffix(1);
  if (path == pattern) return true;
  // The size test comes first because it keeps the index into path in range.
  return path.size() > pattern.size() && path.starts_with(pattern) && path[pattern.size()] == '/';
}

}  // namespace

// Slashes are trimmed only where the two parts meet, so a trailing slash of path survives: "" and
// "api/x/" give "/api/x/".
std::string JoinPaths(std::string_view prefix, std::string_view path) {
  prefix = core::TrimRightChars(prefix, "/");
  path = core::TrimLeftChars(path, "/");
  if (prefix.empty() && path.empty()) return "/";
  if (prefix.empty()) return "/" + std::string(path);
  if (path.empty()) return std::string(prefix);
  return std::string(prefix) + "/" + std::string(path);
}

// Outer slashes go, inner empty segments stay. Parameter routes therefore accept extra leading
// slashes that an exact route refuses.
std::vector<std::string> SplitPath(std::string_view path) {
  path = core::TrimChars(path, "/");
  if (path.empty()) return {};
  return core::Split(path, "/");
}

Router::Router() : routes_(std::make_shared<std::vector<Route>>()) {}

Router NewRouter() { return Router(); }

void Router::Use(Middleware m) { middleware_.push_back(std::move(m)); }

void Router::Get(std::string_view path, Handler h) { HandleFunc("GET", path, std::move(h)); }
void Router::Post(std::string_view path, Handler h) { HandleFunc("POST", path, std::move(h)); }
void Router::Delete(std::string_view path, Handler h) { HandleFunc("DELETE", path, std::move(h)); }

void Router::HandleFunc(std::string_view method, std::string_view path, Handler h) {
  HandleFuncWith(method, path, std::move(h), {});
}

void Router::HandleFuncWith(std::string_view method, std::string_view path, Handler h,
                            std::vector<Middleware> mw) {
  HandleWith(method, path, std::move(h), std::move(mw));
}

void Router::HandleWith(std::string_view method, std::string_view path, Handler h,
                        std::vector<Middleware> mw) {
  Route r;
  r.path = JoinPaths(prefix_, path);
  r.method = core::ToUpperASCII(method);
  r.parts = SplitPath(r.path);
  for (const auto& p : r.parts) r.has_params = r.has_params || IsParam(p);
  r.served = Chain(std::move(h), middleware_, std::move(mw));
  routes_->push_back(std::move(r));
}

void Router::HandlePrefix(std::string_view method, std::string_view prefix, Handler h) {
  HandlePrefixWith(method, prefix, std::move(h), {});
}

void Router::HandlePrefixWith(std::string_view method, std::string_view prefix, Handler h,
                              std::vector<Middleware> mw) {
  Route r;
  r.path = JoinPaths(prefix_, prefix);
  r.method = core::ToUpperASCII(method);
  r.prefix = true;
  r.served = Chain(std::move(h), middleware_, std::move(mw));
  routes_->push_back(std::move(r));
}

std::vector<Router::RouteInfo> Router::Routes() const {
  std::vector<RouteInfo> out;
  out.reserve(routes_->size());
  for (const Route& r : *routes_) out.push_back({r.method, r.path, r.prefix});
  return out;
}

void Router::ServeHTTP(ResponseWriter& w, Request& r) const {
  std::string_view path = r.path();
  // One trailing slash is forgiven here, so an exact pattern should be registered without one to
  // be found.
  if (!path.empty() && path != "/" && path.ends_with("/")) path.remove_suffix(1);
  std::string method = core::ToUpperASCII(r.method());
  // The path's segments, split once for all parameter routes.
  std::optional<std::vector<std::string>> segs;

  for (const Route& route : *routes_) {
    if (route.method != method) continue;
    bool matched = false;
    if (route.prefix) {
      matched = MatchPrefix(route.path, path);
    } else if (route.has_params) {
      if (!segs) segs = SplitPath(path);
      // A fresh map for each route keeps values of a failed match from reaching the handler.
      std::map<std::string, std::string> params;
      matched = MatchPath(route.parts, *segs, params);
      // Must happen before the handler runs, since Param reads the values from the request.
      if (matched) r.set_params(std::move(params));
    } else {
      matched = path == route.path;
    }
    if (!matched) continue;
    route.served(w, r);
    return;
  }
  TextError(w, 404, "404 page not found");
}

std::string Param(const Request& r, std::string_view name) {
  // The map compares std::string keys, so the view is copied for the lookup. A parameter that
  // matched an empty segment looks the same as a missing one.
  auto it = r.params().find(std::string(name));
  return it == r.params().end() ? "" : it->second;
}

}  // namespace httpserver
