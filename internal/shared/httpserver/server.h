// The HTTP/1.1 server: one thread per connection and keep-alive. A request
// head must arrive within a time limit and an idle keep-alive connection is
// closed after another; a body read waits for each piece at most as long as
// the idle limit. Once a handler runs there is no time limit, so it may stream
// for as long as its client listens. The number of open connections is
// capped; beyond the cap a new connection gets 503 and is closed. Shutdown
// stops accepting, closes idle connections and waits for the running requests
// within the caller's deadline; connections taken over by a handler (Hijack)
// are not waited for. The cap is our own user's: the kernel is asked who owns
// a loopback client's socket as it is accepted, before anything is read, and
// the connections of other users and other hosts share a small quota of their
// own, so that they can never take the owner's room.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/shared/core/context.h"
#include "internal/shared/core/error.h"
#include "internal/shared/httpserver/request.h"
#include "internal/shared/httpserver/response.h"

namespace httpserver {

// The listen error for a port that another socket holds (EADDRINUSE).
inline const core::ErrorKind kErrAddrInUse{"address already in use"};

// Limits of one server. Tests shorten them; the program sets its own default
// once at start (SetDefaultLimits).
struct Limits {
  // Open connections of our own user over loopback, taken-over ones
  // included.
  int max_connections = 2048;
  // Open connections of everyone else: other users of this machine, clients
  // whose user cannot be told, other hosts (a paired manager).
  int max_foreign_connections = 64;
  // From the start of a request (the connection's accept, or the first byte
  // of a later request) until its head is complete.
  std::chrono::milliseconds head_timeout = std::chrono::seconds(30);
  // A keep-alive connection without a request, and a body read that gets no
  // byte for this long, end the connection.
  std::chrono::milliseconds idle_timeout = std::chrono::minutes(2);
};

// The limits NewServer uses when it is given none. Set them once at start,
// before any server is made.
Limits DefaultLimits();
void SetDefaultLimits(const Limits& limits);

// Raises the soft limit on open descriptors to the hard limit, so that the
// connection cap, not the descriptor limit, decides how many clients are
// served. Returns the soft limit now in force (0 when it cannot be read).
uint64_t RaiseOpenFileLimit();

class HTTPApp {
 public:
  // Stops serving at once when still running (request contexts are cancelled,
  // connections closed) and waits until every handler has returned, those of
  // taken-over connections included.
  ~HTTPApp();
  HTTPApp(const HTTPApp&) = delete;
  HTTPApp& operator=(const HTTPApp&) = delete;

  // Binds the listening socket, so that port() is known before Run. Run calls
  // it when it was not called. Errors come through FormatListenError.
  core::Status Listen();
  // The bound port (0 before Listen).
  int port() const;
  // The address given to NewServer.
  const std::string& addr() const;

  // Serves until Shutdown; returns no error then. The context does not stop
  // the server: its owner calls Shutdown. Serving that ends otherwise (its
  // listening socket or its own signals lost) returns why.
  core::Status Run(const core::ContextPtr& ctx);
  // Stops accepting, closes idle connections and waits until the running
  // requests end. When ctx ends first, the remaining requests are cancelled
  // and their connections closed, and the context's error is returned.
  core::Status Shutdown(const core::ContextPtr& ctx);

  struct Impl;

 private:
  friend std::unique_ptr<HTTPApp> NewServer(std::string addr, Handler handler, Limits limits);
  explicit HTTPApp(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// addr is "host:port" ("127.0.0.1:8090", "[::1]:0", ":8090" for every
// interface); port 0 picks a free port.
std::unique_ptr<HTTPApp> NewServer(std::string addr, Handler handler);
std::unique_ptr<HTTPApp> NewServer(std::string addr, Handler handler, Limits limits);

// Turns a listen error into the message for users: for a busy port three lines
// that name it and how to find the process that holds it. Other errors pass
// unchanged; no error gives no error.
core::Status FormatListenError(std::string_view addr, core::Status err);

}  // namespace httpserver
