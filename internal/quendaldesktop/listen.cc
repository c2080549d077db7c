#include "internal/quendaldesktop/listen.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <optional>

#include "internal/shared/core/environ.h"
#include "internal/shared/core/strings.h"

namespace quendaldesktop {
namespace {

std::optional<int> ParsePort(std::string_view s) {
  s = core::TrimSpace(s);
  if (s.empty()) return std::nullopt;
  int v = 0;
  const char* begin = s.data();
  if (s[0] == '+') ++begin;
  auto [p, ec] = std::from_chars(begin, s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

bool CanBind(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string port_s = std::to_string(port);
  if (getaddrinfo(host.empty() ? nullptr : host.c_str(), port_s.c_str(), &hints, &res) != 0)
    return false;
  bool ok = false;
  for (addrinfo* ai = res; ai && !ok; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, 1) == 0) ok = true;
    ::close(fd);
  }
  freeaddrinfo(res);
  return ok;
}

}  // namespace

CLIOptions parseCLIOptions(const std::vector<std::string>& args) {
  CLIOptions o;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--workspace") {
      if (i + 1 < args.size()) {
        o.workspace = args[i + 1];
        ++i;
      }
    } else if (args[i] == "--new-window") {
      o.new_window = true;
    }
  }
  return o;
}

std::string joinHostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

std::string listenHost() {
  std::string h(core::TrimSpace(core::Getenv("QUENDAL_DESKTOP_HOST")));
  return h.empty() ? "127.0.0.1" : h;
}

core::Result<int> findFreePort(const std::string& host, int min, int max) {
  for (int p = min; p <= max; ++p) {
    if (CanBind(host, p)) return p;
  }
  return core::Failf("no free port in range {}-{} on {}", min, max, host);
}

core::Result<std::string> resolveListenAddr(const CLIOptions& opts) {
  std::string host = listenHost();
  if (!opts.new_window) {
    if (auto p = ParsePort(core::Getenv("QUENDAL_DESKTOP_PORT"))) return joinHostPort(host, *p);
  }
  int port = TRY(findFreePort(host, 8090, 8190));
  return joinHostPort(host, port);
}

std::string listenAddr() {
  auto p = ParsePort(core::Getenv("QUENDAL_DESKTOP_PORT"));
  return joinHostPort(listenHost(), p.value_or(8090));
}

}  // namespace quendaldesktop
