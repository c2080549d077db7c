// Listen addresses of the HTTP server.
#pragma once

#include <string>
#include <vector>

#include "internal/shared/core/error.h"

namespace quendaldesktop {

struct CLIOptions {
  bool new_window = false;
  std::string workspace;
};

CLIOptions parseCLIOptions(const std::vector<std::string>& args);

// host:port, with an IPv6 host in brackets.
std::string joinHostPort(const std::string& host, int port);
// The first port from min to max that can be bound on host.
core::Result<int> findFreePort(const std::string& host, int min, int max);
// QUENDAL_DESKTOP_HOST and QUENDAL_DESKTOP_PORT, else a free port from 8090.
core::Result<std::string> resolveListenAddr(const CLIOptions& opts);
// The address from the environment alone, port 8090 by default.
std::string listenAddr();
// QUENDAL_DESKTOP_HOST trimmed, or 127.0.0.1.
std::string listenHost();

}  // namespace quendaldesktop
