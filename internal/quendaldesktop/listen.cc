/*
 * Turns the command line and the environment into the host:port the HTTP server listens on.
 * resolveListenAddr takes the port from the environment unless a new window is asked for, and
 * otherwise probes 8090 to 8190 by binding each port and closing it again. A probed port is thus
 * known to be free only at that moment, so the caller must be ready to search again. portAskedFor
 * repeats the port test of resolveListenAddr, and the two must stay in step.
 */
#include "internal/quendaldesktop/listen.h"

#include <arpa/inet.h>
#include <fmt/core.h>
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
  // from_chars refuses a leading plus, so it is stepped over: "+8090" gives 8090.
  if (s[0] == '+') ++begin;
  auto [p, ec] = std::from_chars(begin, s.data() + s.size(), v);
  // The number must reach the end of the text: "8090x" gives nothing, and callers then act as if
  // no port were set.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

bool CanBind(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string port_s = std::to_string(port);
  // A null host with AI_PASSIVE means the wildcard address.
  if (getaddrinfo(host.empty() ? nullptr : host.c_str(), port_s.c_str(), &hints, &res) != 0)
    return false;
  bool ok = false;
  for (addrinfo* ai = res; ai && !ok; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // With SO_REUSEADDR, Linux can let two sockets bind one port while neither listens, so only
    // listen shows that it is free. One address of the host that passes is enough.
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
    const std::string& a = args[i];
    if (a == "--") break;
    if (a.size() < 2 || a[0] != '-') continue;  // a word, not a flag
    std::string name = a.substr(a[1] == '-' ? 2 : 1);
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name == "workspace") {
      if (value) {
        o.workspace = *value;
      } else if (i + 1 < args.size()) {
        o.workspace = args[++i];
      }
    } else if (name == "new-window") {
      // A bare flag means true and never takes the next argument: in "--new-window false" the
      // second word is skipped as a non-flag.
      if (!value || *value == "true" || *value == "1") {
        o.new_window = true;
      } else if (*value == "false" || *value == "0") {
        o.new_window = false;
      } else {
        o.error = fmt::format("invalid boolean value {} for -new-window", core::GoQuote(*value));
        return o;
      }
    } else if ((name == "h" || name == "help") && !value) {
      o.help = true;
      return o;
    } else {
      // Keeps the dashes as typed and drops the value: "--foo=1" is reported as "--foo".
      o.error = "flag provided but not defined: " + a.substr(0, a.find('='));
      return o;
    }
  }
  return o;
}

std::string cliUsage(const std::string& program) {
  return fmt::format(
      "Usage: {0} [--workspace <dir>] [--new-window]\n"
      "       {0} cli <command> [args]   (command-line client: {0} cli help)\n"
      "\n"
      "  --workspace <dir>  open this project folder (default: the last one)\n"
      "  --new-window       open one more window next to a running instance\n"
      "  -h, --help         show this help\n"
      "\n"
      "Environment: QUENDAL_DESKTOP_WEBVIEW=false serves headless; QUENDAL_DESKTOP_PORT\n"
      "and QUENDAL_DESKTOP_HOST choose the address; QUENDAL_DESKTOP_CONFIG_DIR the\n"
      "settings folder.\n",
      program);
}

std::string joinHostPort(const std::string& host, int port) {
  // Only an IPv6 host has a colon: "::1" with 8090 gives "[::1]:8090".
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
    // Not probed here: a taken port shows only when the server listens.
    if (auto p = ParsePort(core::Getenv("QUENDAL_DESKTOP_PORT"))) return joinHostPort(host, *p);
  }
  int port = TRY(findFreePort(host, 8090, 8190));
  return joinHostPort(host, port);
}

bool portAskedFor(const CLIOptions& opts) {
  return !opts.new_window && ParsePort(core::Getenv("QUENDAL_DESKTOP_PORT")).has_value();
}

std::string listenAddr() {
  auto p = ParsePort(core::Getenv("QUENDAL_DESKTOP_PORT"));
  return joinHostPort(listenHost(), p.value_or(8090));
}

}  // namespace quendaldesktop
