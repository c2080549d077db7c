/*
 * Turns a "host:port" string into a listening TCP socket and turns an occupied port into a message
 * the user can act on. ListenTCP splits the address, resolves it, picks one result and runs
 * socket, bind and listen on it; the first step that fails ends the attempt. An occupied port is
 * tagged with kErrAddrInUse, and FormatListenError looks for that tag before it falls back to
 * matching the error text.
 */
#include "internal/shared/httpserver/listen.h"

#include <fmt/core.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/shared/core/strings.h"
#include "internal/shared/httpserver/server.h"

namespace httpserver {
namespace internal {

// Cuts at the last colon, so "[::1]:8090" gives "::1" and "8090", while a bare "::1" fails because
// its host part still holds a colon. An empty host or port is accepted, and on false both outputs
// keep their old values.
bool SplitHostPort(std::string_view addr, std::string& host, std::string& port) {
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = addr.substr(0, colon);
  std::string_view p = addr.substr(colon + 1);
  if (h.starts_with("[")) {
    if (!h.ends_with("]")) return false;
    h = h.substr(1, h.size() - 2);
  } else if (h.find(':') != std::string_view::npos) {
    return false;  // too many colons
  }
  host = std::string(h);
  port = std::string(p);
  return true;
}

core::Result<Listener> ListenTCP(std::string_view addr) {
  auto fail = [&](std::string_view op, int err) {
    std::string msg = fmt::format("listen tcp {}: {}: {}", addr, op, std::strerror(err));
    if (err == EADDRINUSE) return core::Fail(core::Error(msg, &kErrAddrInUse));
    return core::Fail(msg);
  };
  std::string host, port;
  if (!SplitHostPort(addr, host, port)) {
    return core::Failf("listen tcp {}: address {}: missing port in address", addr, addr);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  // A null host together with AI_PASSIVE yields the wildcard addresses. An empty port becomes "0",
  // which lets the kernel choose one; AI_NUMERICSERV refuses service names.
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.empty() ? "0" : port.c_str(),
                       &hints, &res);
  if (rc != 0) {
    return core::Failf("listen tcp {}: lookup {}: {}", addr, host, gai_strerror(rc));
  }
  // Every interface: one dual-stack IPv6 socket when the system has IPv6.
  // A name: its first IPv4 address, else the first address.
  addrinfo* pick = nullptr;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    bool want_v6 = host.empty();
    if ((want_v6 && ai->ai_family == AF_INET6) || (!want_v6 && ai->ai_family == AF_INET)) {
      pick = ai;
      break;
    }
  }
  if (!pick) pick = res;

  // Each branch below overwrites this value instead of returning, so that res is freed on every
  // path.
  core::Result<Listener> out = core::Fail("listen: no address");
  int fd = socket(pick->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    out = fail("socket", errno);
  } else {
    int one = 1, zero = 0;
    // Without this a restart could fail while old connections on the port are still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (pick->ai_family == AF_INET6 && host.empty()) {
      setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof(zero));
    }
    if (bind(fd, pick->ai_addr, pick->ai_addrlen) != 0) {
      // errno must be read before close(), which may change it.
      out = fail("bind", errno);
      close(fd);
    } else if (listen(fd, SOMAXCONN) != 0) {
      out = fail("listen", errno);
      close(fd);
    } else {
      // With port 0 only the kernel knows the number, so it is read back from the bound socket.
      sockaddr_storage ss{};
      socklen_t len = sizeof(ss);
      getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
      int bound = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                           : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
      out = Listener{fd, bound};
    }
  }
  freeaddrinfo(res);
  return out;
}

}  // namespace internal

core::Status FormatListenError(std::string_view addr, core::Status err) {
  if (err) return err;
  const core::Error& e = err.error();
  if (e.Is(kErrAddrInUse)) {
    std::string host, port;
    // If the address does not split, the whole of it stands in for the port in the message.
    if (!internal::SplitHostPort(addr, host, port)) port = std::string(addr);
    // ss comes with iproute2, which every Debian has; it names the process
    // when it is the user's own.
    return core::Fail(fmt::format(
        "port {0} is already in use: another program listens on it (it may be a "
        "quendal-desktop that is still running).\n"
        "To see which one: ss -ltnp 'sport = :{0}'  then end it (kill <pid>), or start on "
        "another port (QUENDAL_DESKTOP_PORT).",
        port));
  }
  // Catches errors that carry only the text and not the tag; their own kind is kept.
  if (core::Contains(core::ToLowerASCII(e.message()), "address already in use")) {
    return core::Fail(
        core::Error(fmt::format("port {} is already in use: {}", addr, e.message()), e.kind()));
  }
  return err;
}

}  // namespace httpserver
