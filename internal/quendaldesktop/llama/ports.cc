/*
 * Finds which processes listen on a TCP port by reading /proc, and probes the port by connecting
 * to it. ListenersOnPort takes the socket inodes of listening rows from the kernel's tcp tables,
 * then looks for those inodes among the descriptors of running processes; IsOwnRuntime judges a
 * holder found this way. DialLoopback and WaitPortFree leave /proc aside and go by whether a
 * connection succeeds. Results are snapshots: a process or listener may be gone by the time the
 * caller acts.
 */
#include "internal/quendaldesktop/llama/ports.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <thread>

#include "internal/shared/core/files.h"
#include "internal/shared/core/strings.h"

namespace llama {
namespace {

constexpr std::string_view kListenState = "0A";

// The whole of `s` must be a number that fits: "12a" fails, yet leaves 12 in `out`, so read `out`
// only after true.
bool ParseUnsigned(std::string_view s, int base, unsigned long& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, base);
  return ec == std::errc() && p == s.data() + s.size();
}

std::string ReadLink(const std::string& path) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
  // readlink adds no terminating NUL, so the string is built from the returned length.
  if (n <= 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}

// The real user id from /proc/<pid>/status; false when unreadable.
bool ProcessUID(pid_t pid, uid_t& uid) {
  auto text = core::ReadFile("/proc/" + std::to_string(pid) + "/status");
  if (!text) return false;
  for (const auto& line : core::Split(*text, "\n")) {
    if (!line.starts_with("Uid:")) continue;
    // After "Uid:" come the real, effective, saved and filesystem ids, in that order; the first is
    // taken.
    auto fields = core::Fields(std::string_view(line).substr(4));
    unsigned long v = 0;
    if (fields.empty() || !ParseUnsigned(fields[0], 10, v)) return false;
    uid = static_cast<uid_t>(v);
    return true;
  }
  return false;
}

// Whether one of the process's descriptors is a socket with one of `inodes`.
bool HoldsSocket(pid_t pid, const std::vector<unsigned long>& inodes) {
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  // A process that has ended, or whose descriptors we may not read, counts as not holding the
  // socket.
  if (!d) return false;
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string target = ReadLink(dir + "/" + e->d_name);
    if (!target.starts_with("socket:[") || !target.ends_with("]")) continue;
    unsigned long inode = 0;
    // For "socket:[4321]", 13 characters long, this takes 4 characters from offset 8: "4321".
    if (!ParseUnsigned(std::string_view(target).substr(8, target.size() - 9), 10, inode)) continue;
    if (std::find(inodes.begin(), inodes.end(), inode) != inodes.end()) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

}  // namespace

std::vector<unsigned long> ListeningInodes(std::string_view text, int port) {
  std::vector<unsigned long> out;
  bool header = true;
  for (const auto& line : core::Split(text, "\n")) {
    if (header) {  // "sl local_address rem_address st ..."
      header = false;
      continue;
    }
    auto f = core::Fields(line);
    // The inode is the tenth field, so shorter rows must be dropped before f[9] is read.
    if (f.size() < 10 || f[3] != kListenState) continue;
    auto colon = f[1].rfind(':');
    unsigned long p = 0, inode = 0;
    if (colon == std::string::npos ||
        !ParseUnsigned(std::string_view(f[1]).substr(colon + 1), 16, p))
      continue;
    // The port is in hex: local address "0100007F:1F90" gives 0x1F90, which is 8080.
    if (static_cast<int>(p) != port || !ParseUnsigned(f[9], 10, inode) || inode == 0) continue;
    out.push_back(inode);
  }
  return out;
}

PortListeners ListenersOnPort(int port) {
  PortListeners out;
  if (port <= 0) return out;
  std::vector<unsigned long> inodes;
  for (const char* file : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    auto text = core::ReadFile(file);
    if (!text) continue;
    auto found = ListeningInodes(*text, port);
    inodes.insert(inodes.end(), found.begin(), found.end());
  }
  if (inodes.empty()) return out;
  // Set before the process scan, so `listening` can be true with no holders when the owner can't
  // be inspected.
  out.listening = true;
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  while (dirent* e = ::readdir(proc)) {
    unsigned long pid = 0;
    // Only numeric entries of /proc are processes; names such as "self" and "net" fail to parse.
    if (!ParseUnsigned(e->d_name, 10, pid) || pid == 0) continue;
    pid_t p = static_cast<pid_t>(pid);
    if (!HoldsSocket(p, inodes)) continue;
    PortHolder h;
    h.pid = p;
    if (!ProcessUID(p, h.uid)) continue;
    h.pgid = ::getpgid(p);
    h.exe = ReadLink("/proc/" + std::to_string(p) + "/exe");
    out.holders.push_back(std::move(h));
  }
  ::closedir(proc);
  return out;
}

// Paths are compared as exact strings, and the kernel's exe link is already resolved, so
// `binaries` must hold resolved paths (see RealPath); a symlink's own path would not match.
bool IsOwnRuntime(const PortHolder& h, const std::vector<std::string>& binaries) {
  if (h.pid <= 0 || h.uid != ::getuid() || h.exe.empty()) return false;
  return std::find(binaries.begin(), binaries.end(), h.exe) != binaries.end();
}

std::string RealPath(const std::string& path) {
  if (path.empty()) return "";
  return core::RealPath(path).value_or("");
}

bool DialLoopback(int port, std::chrono::milliseconds timeout) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    // The socket is non-blocking, so connect may still be under way; poll bounds the wait by
    // `timeout`.
    pollfd pfd{fd, POLLOUT, 0};
    int r;
    do {
      r = ::poll(&pfd, 1, static_cast<int>(timeout.count()));
    } while (r < 0 && errno == EINTR);
    if (r > 0) {
      int err = 0;
      socklen_t len = sizeof err;
      // A refused connection also wakes poll, so only a zero SO_ERROR means connected.
      ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  ::close(fd);
  return ok;
}

// The limit is checked only between dials: a zero limit returns false without dialing, and the
// last round may overrun by one dial and one pause.
bool WaitPortFree(int port, std::chrono::milliseconds limit, std::chrono::milliseconds dial_timeout,
                  std::chrono::milliseconds pause) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!DialLoopback(port, dial_timeout)) return true;
    std::this_thread::sleep_for(pause);
  }
  return false;
}

}  // namespace llama
