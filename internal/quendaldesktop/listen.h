// Listen addresses of the HTTP server.
#pragma once

#include <string>
#include <vector>

#include "internal/shared/core/error.h"

namespace quendaldesktop {

struct CLIOptions {
  bool new_window = false;
  std::string workspace;
  bool help = false;  // -h or --help: print the usage, exit 0
  std::string error;  // a flag the program does not know: usage, exit 2
};

// The arguments after the program name. Flags take one or two dashes and a
// value after "=" or as the next argument ("--workspace" last, without a
// value, is ignored); words that are not flags are ignored, and "--" ends
// the flags.
CLIOptions parseCLIOptions(const std::vector<std::string>& args);
// The usage text for `program`.
std::string cliUsage(const std::string& program);

// host:port, with an IPv6 host in brackets.
std::string joinHostPort(const std::string& host, int port);
// The first port from min to max that can be bound on host.
core::Result<int> findFreePort(const std::string& host, int min, int max);
// QUENDAL_DESKTOP_HOST and QUENDAL_DESKTOP_PORT, else a free port from 8090.
core::Result<std::string> resolveListenAddr(const CLIOptions& opts);
// How often a searched port that another program took before it could be
// listened on is searched again.
inline constexpr int kListenSearches = 3;
// Whether the user asked for the port (QUENDAL_DESKTOP_PORT, outside an
// extra window): one that is taken then ends the start, where a searched
// one is searched again.
bool portAskedFor(const CLIOptions& opts);
// The address from the environment alone, port 8090 by default.
std::string listenAddr();
// QUENDAL_DESKTOP_HOST trimmed, or 127.0.0.1.
std::string listenHost();

}  // namespace quendaldesktop
