// Opening a window's HTTP server on its port.
#pragma once

#include <memory>
#include <string>

#include "internal/quendaldesktop/listen.h"
#include "internal/shared/core/error.h"
#include "internal/shared/httpserver/server.h"

namespace quendaldesktop {

struct ListeningServer {
  std::string addr;
  std::unique_ptr<httpserver::HTTPApp> server;
};

// Why a server could not be opened: no address could be found (`resolving`),
// or the port could not be listened on.
struct ListenFailure {
  bool resolving = false;
  core::Error error;
};

// Opens a server for `handler` on `addr`, which resolveListenAddr(opts)
// gave. A searched port another program took since the search is searched
// again, up to kListenSearches times; a port the user asked for is not: the
// start ends with the reason instead.
std::expected<ListeningServer, ListenFailure> listenServer(const CLIOptions& opts, std::string addr,
                                                           const httpserver::Handler& handler);

}  // namespace quendaldesktop
