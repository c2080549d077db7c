// Test support for HTTP code: a server on 127.0.0.1 with an ephemeral port, a
// raw client connection that can read a reply piece by piece (streams) or
// whole, and a recording ResponseWriter for calling handlers directly.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/shared/core/error.h"
#include "internal/shared/httpserver/headers.h"
#include "internal/shared/httpserver/response.h"
#include "internal/shared/httpserver/server.h"
#include "internal/shared/process/process.h"

namespace httptest {

// Serves `handler` on 127.0.0.1:0 from a thread of its own; the destructor
// shuts it down.
class Server {
 public:
  explicit Server(httpserver::Handler handler);
  Server(httpserver::Handler handler, httpserver::Limits limits);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const { return app_->port(); }
  // "127.0.0.1:<port>", the Host a client sends.
  std::string host() const;
  // "http://127.0.0.1:<port>".
  std::string url() const;
  httpserver::HTTPApp& app() { return *app_; }
  // Shuts down within `timeout`; the result of HTTPApp::Shutdown.
  core::Status Shutdown(std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  std::unique_ptr<httpserver::HTTPApp> app_;
  std::thread thread_;
  core::Status run_result_;
};

struct Response {
  int status = 0;
  std::string status_line;
  httpserver::Headers headers;
  std::string body;  // de-chunked
};

// A client connection to 127.0.0.1:<port> that writes raw bytes.
class Conn {
 public:
  static core::Result<Conn> Dial(int port);
  Conn(Conn&& o) noexcept;
  Conn& operator=(Conn&& o) noexcept;
  ~Conn();

  core::Status Send(std::string_view data);
  // Reads until `needle` is among the unread bytes and returns them up to and
  // including it; fails when the connection ends or the time passes first.
  core::Result<std::string> ReadUntil(std::string_view needle,
                                      std::chrono::milliseconds timeout = std::chrono::minutes(2));
  // Reads exactly n bytes.
  core::Result<std::string> ReadN(size_t n,
                                  std::chrono::milliseconds timeout = std::chrono::minutes(2));
  // Reads one reply (Content-Length, chunked, or up to the end of the
  // connection). A reply to HEAD has no body.
  core::Result<Response> ReadResponse(bool head = false);
  // Reads until the server closes the connection.
  core::Result<std::string> ReadToEOF(std::chrono::milliseconds timeout = std::chrono::minutes(2));
  // True when the server closed the connection within the time.
  bool WaitClosed(std::chrono::milliseconds timeout = std::chrono::minutes(2));
  void Close();
  int fd() const { return fd_; }

 private:
  explicit Conn(int fd) : fd_(fd) {}
  core::Status Fill(std::chrono::milliseconds timeout);
  int fd_ = -1;
  std::string buf_;
};

// Sends one request on a new connection ("Connection: close") and reads the
// reply. `extra_headers` are raw lines such as "Origin: http://x\r\n"; a Host
// header for 127.0.0.1:<port> is added unless one is given.
core::Result<Response> Do(int port, std::string_view method, std::string_view target,
                          std::string_view extra_headers = "", std::string_view body = "");

// A client run as another user of this machine: curl under setpriv as the
// account "nobody". Only root can switch users, so tests skip (with the
// reason OtherUserUnavailable gives) where that is not possible.
struct OtherUser {
  uint32_t uid = 0;
  uint32_t gid = 0;
};
// The account, or the reason it cannot be used.
core::Result<OtherUser> OtherUserAccount();
// Sends one request to 127.0.0.1:<port> as that user. `headers` are
// "Name: value" lines.
core::Result<Response> DoAsOtherUser(int port, std::string_view method, std::string_view target,
                                     const std::vector<std::string>& headers = {},
                                     std::string_view body = "");

// Clients of that user holding connections open: each of `count` clients
// connects to 127.0.0.1:<port>, sends `data` (a request head that never
// ends, say) and waits; all of them go with Release or the destructor.
class HeldConnections {
 public:
  HeldConnections(HeldConnections&&) = default;
  HeldConnections& operator=(HeldConnections&&) = default;
  ~HeldConnections() { Release(); }
  void Release();

 private:
  friend core::Result<HeldConnections> HoldAsOtherUser(int port, int count, std::string_view data);
  explicit HeldConnections(process::Child child) : child_(std::move(child)) {}
  process::Child child_;
};
// Returns once every client has connected and sent its data.
core::Result<HeldConnections> HoldAsOtherUser(int port, int count, std::string_view data);

// Records what a handler writes.
class Recorder : public httpserver::ResponseWriter {
 public:
  httpserver::Headers& Header() override { return header_; }
  void WriteHeader(int status) override;
  core::Status Write(std::string_view data) override;
  core::Status Flush() override;
  bool status_sent() const override { return status_ != 0; }
  int status() const override { return status_; }

  // The status, 200 when the handler wrote without one.
  int code() const { return status_ == 0 ? 200 : status_; }
  const std::string& body() const { return body_; }
  // The headers as they stood when the status was sent.
  const httpserver::Headers& sent_headers() const { return sent_; }
  int flushes() const { return flushes_; }
  int write_header_calls() const { return write_header_calls_; }

 private:
  httpserver::Headers header_;
  httpserver::Headers sent_;
  int status_ = 0;
  int flushes_ = 0;
  int write_header_calls_ = 0;
  std::string body_;
};

}  // namespace httptest
