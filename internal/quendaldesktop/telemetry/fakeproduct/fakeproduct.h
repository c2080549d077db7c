// Test support: the hosted product service's telemetry and bug-report
// endpoints on 127.0.0.1. Every request is logged; the status of each path
// can be scripted, and a hook runs while a request is being answered.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/shared/httptest/httptest.h"
#include "internal/shared/jsonutil/json.h"

namespace fakeproduct {

struct Logged {
  std::string method;
  std::string path;
  std::string authorization;
  std::string content_type;
  std::string body;
  jsonutil::Json json;  // the body parsed (null when it is not JSON)
};

class Server {
 public:
  Server();
  ~Server();

  // "http://127.0.0.1:<port>".
  std::string url() const;
  // The status a path answers (default 202 for the two endpoints, 404 for
  // any other path).
  void SetStatus(const std::string& path, int status);
  // Runs (without the server's lock) before a request is answered.
  void SetOnRequest(std::function<void(const Logged&)> hook);

  std::vector<Logged> Requests() const;
  // The logged requests to one path.
  std::vector<Logged> Requests(const std::string& path) const;

 private:
  void Serve(httpserver::ResponseWriter& w, httpserver::Request& r);

  mutable std::mutex mu_;
  std::map<std::string, int> status_;
  std::function<void(const Logged&)> on_request_;
  std::vector<Logged> log_;
  std::unique_ptr<httptest::Server> srv_;
};

}  // namespace fakeproduct
