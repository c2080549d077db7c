// Test support: the hosted auth server's code exchange on 127.0.0.1. Each
// one-time code answers a scripted reply; every request is logged.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/shared/httptest/httptest.h"

namespace fakeauth {

struct Reply {
  int status = 200;
  std::string body;
};

struct Logged {
  std::string method;
  std::string target;  // as sent, escapes kept
  std::string accept;
  std::string content_type;
  std::string body;
};

class Server {
 public:
  Server();
  ~Server();

  // "http://127.0.0.1:<port>".
  std::string url() const;
  // The reply to POST .../exchange-code with {"code": code}. Unknown codes
  // answer 401 {"error":"invalid code"}.
  void Set(const std::string& code, Reply reply);
  // A 200 exchange reply for one user; expires_at is left out when empty.
  void AddUser(const std::string& code, const std::string& id, const std::string& email,
               const std::string& display_name, const std::string& expires_at = "");

  std::vector<Logged> Requests() const;

 private:
  void Serve(httpserver::ResponseWriter& w, httpserver::Request& r);

  mutable std::mutex mu_;
  std::map<std::string, Reply> replies_;
  std::vector<Logged> log_;
  std::unique_ptr<httptest::Server> srv_;
};

}  // namespace fakeauth
