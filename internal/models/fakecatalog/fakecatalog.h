// Test support: one server on 127.0.0.1 that stands in for the GitHub
// release API, the Hugging Face model API and the file hosts behind them.
// Each path answers a scripted reply; requests are logged; a file can be
// held after some bytes until the test lets it go (or the client leaves).
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/shared/httptest/httptest.h"

namespace fakecatalog {

struct Reply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // Send a Content-Length; without it the body goes out chunked.
  bool content_length = true;
  // Write this many bytes, flush, then wait for ReleaseHeld (or the client
  // to go away) before writing the rest. npos: no hold.
  size_t hold_after = std::string::npos;
};

struct Logged {
  std::string method;
  std::string target;
  std::string authorization;
  std::string user_agent;
  std::string accept;
};

class Server {
 public:
  Server();
  ~Server();

  // "http://127.0.0.1:<port>".
  std::string url() const;
  // Replies for a path (query ignored); unknown paths answer 404 "not found".
  void Set(const std::string& path, Reply reply);
  // A 302 to `location`.
  void Redirect(const std::string& path, const std::string& location);
  // Lets every held reply go on.
  void ReleaseHeld();
  // Waits (up to 30 s) until a reply is holding; false on time-out.
  bool WaitHeld();

  int Hits(const std::string& path) const;
  std::vector<Logged> Requests() const;

 private:
  void Serve(httpserver::ResponseWriter& w, httpserver::Request& r);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Reply> replies_;
  std::map<std::string, int> hits_;
  std::vector<Logged> log_;
  bool released_ = false;
  int holding_ = 0;
  std::unique_ptr<httptest::Server> srv_;
};

}  // namespace fakecatalog
