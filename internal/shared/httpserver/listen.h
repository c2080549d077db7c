// Listening sockets (internal to the server).
#pragma once

#include <string>
#include <string_view>

#include "internal/shared/core/error.h"

namespace httpserver::internal {

struct Listener {
  int fd = -1;
  int port = 0;
};

// Binds and listens on "host:port"; errors read like
// "listen tcp 127.0.0.1:8090: bind: address already in use".
core::Result<Listener> ListenTCP(std::string_view addr);

// Go's net.SplitHostPort for "host:port" and "[v6]:port".
bool SplitHostPort(std::string_view addr, std::string& host, std::string& port);

}  // namespace httpserver::internal
