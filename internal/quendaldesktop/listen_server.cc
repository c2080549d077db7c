/*
 * Listens on the given address and, when that fails, moves to a newly searched port, handing back
 * the server with the address it ended on.
 */
#include "internal/quendaldesktop/listen_server.h"

namespace quendaldesktop {

std::expected<ListeningServer, ListenFailure> listenServer(const CLIOptions& opts, std::string addr,
                                                           const httpserver::Handler& handler) {
  auto server = httpserver::NewServer(addr, handler);
  auto listened = server->Listen();
  // With kListenSearches at 3, Listen runs at most four times. Each round needs a new server
  // because the address is fixed when it is made.
  for (int again = 0; !listened && !portAskedFor(opts) && again < kListenSearches; ++again) {
    auto next = resolveListenAddr(opts);
    if (!next) return std::unexpected(ListenFailure{.resolving = true, .error = next.error()});
    addr = std::move(*next);
    server = httpserver::NewServer(addr, handler);
    listened = server->Listen();
  }
  if (!listened) return std::unexpected(ListenFailure{.error = listened.error()});
  return ListeningServer{.addr = std::move(addr), .server = std::move(server)};
}

}  // namespace quendaldesktop
