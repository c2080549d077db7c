// The launcher's demo application: a small HTTP server on a free loopback
// port with one smoke-test page, a health check, a JSON ping and a short
// server-sent event stream, so the native window can be tried without
// quendal-desktop.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "internal/shared/core/error.h"
#include "internal/shared/httpserver/response.h"

namespace httpserver {
class HTTPApp;
}

namespace demo {

// Pause between two events of /api/events; tests may shorten it.
inline std::chrono::milliseconds kTickInterval{400};

class Server {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>".
  std::string BaseURL() const;
  // Serves until Close; returns the serving error.
  core::Status Serve();
  // Stops listening; Serve then returns. Safe from another task.
  core::Status Close();

 private:
  friend core::Result<std::unique_ptr<Server>> NewServerOnPort(int port);
  Server() = default;
  std::unique_ptr<httpserver::HTTPApp> ln_;
  int port_ = 0;
};

// Listens on 127.0.0.1:<port>; 0 asks the system for a free port.
core::Result<std::unique_ptr<Server>> NewServerOnPort(int port);
core::Result<std::unique_ptr<Server>> NewServer();

// The routes, for tests that call them directly.
httpserver::Handler Handler();

}  // namespace demo
