// The request router: routes are matched in registration order, the first
// match wins. A pattern segment "{name}" takes any one path segment; a prefix
// route takes the path and everything below it. Middleware registered with
// Use wraps the routes registered after it, the first added outermost.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/shared/httpserver/request.h"
#include "internal/shared/httpserver/response.h"

namespace httpserver {

class Router {
 public:
  Router();

  // Appends middleware for the routes registered after this call.
  void Use(Middleware m);

  void Get(std::string_view path, Handler h);
  void Post(std::string_view path, Handler h);
  void Delete(std::string_view path, Handler h);
  void HandleFunc(std::string_view method, std::string_view path, Handler h);
  void HandleFuncWith(std::string_view method, std::string_view path, Handler h,
                      std::vector<Middleware> mw);
  // Registers an exact route, or a parameter route when the pattern holds a
  // "{name}" segment.
  void HandleWith(std::string_view method, std::string_view path, Handler h,
                  std::vector<Middleware> mw);
  void HandlePrefix(std::string_view method, std::string_view prefix, Handler h);
  void HandlePrefixWith(std::string_view method, std::string_view prefix, Handler h,
                        std::vector<Middleware> mw);

  // A route as registered: its method, its pattern and whether it takes
  // everything below the pattern.
  struct RouteInfo {
    std::string method;
    std::string path;
    bool prefix = false;
  };
  // Every route, in registration order (a table test walks them).
  std::vector<RouteInfo> Routes() const;

  // Dispatches the request; "404 page not found" when no route matches.
  void ServeHTTP(ResponseWriter& w, Request& r) const;
  // A Router is a Handler; copies share one route list.
  void operator()(ResponseWriter& w, Request& r) const { ServeHTTP(w, r); }

 private:
  struct Route;
  std::string prefix_;
  std::shared_ptr<std::vector<Route>> routes_;
  std::vector<Middleware> middleware_;
};

Router NewRouter();

// The value of a path parameter of the matched route, or "".
std::string Param(const Request& r, std::string_view name);

// Internal helpers, exposed for tests.
std::string JoinPaths(std::string_view prefix, std::string_view path);
std::vector<std::string> SplitPath(std::string_view path);

}  // namespace httpserver
