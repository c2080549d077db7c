// Who listens on a TCP port, read from /proc: the listening sockets of
// /proc/net/tcp and tcp6, and the processes whose /proc/<pid>/fd hold them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace llama {

// A process that holds a listening socket on the port.
struct PortHolder {
  pid_t pid = 0;
  uid_t uid = 0;    // real user id
  pid_t pgid = 0;   // process group
  std::string exe;  // target of /proc/<pid>/exe ("" when unreadable)
};

struct PortListeners {
  // Some socket listens on the port (whether or not its owner is visible).
  bool listening = false;
  // The owners this process may see (its own user's, unless privileged).
  std::vector<PortHolder> holders;
};

// Listening sockets on `port` on any local address, and their owners.
PortListeners ListenersOnPort(int port);
// Parses the text of /proc/net/tcp or tcp6: inodes of the sockets that
// listen on `port`.
std::vector<unsigned long> ListeningInodes(std::string_view proc_net_tcp, int port);

// A runtime of ours: a process of our own user whose executable is one of
// `binaries` (real paths).
bool IsOwnRuntime(const PortHolder& h, const std::vector<std::string>& binaries);

// The real path of a file, or "" when it cannot be resolved.
std::string RealPath(const std::string& path);

// Whether a TCP connection to 127.0.0.1:port succeeds within `timeout`.
bool DialLoopback(int port, std::chrono::milliseconds timeout);
// Dials until a dial fails (the port is free: true) or `limit` passes
// (false), pausing `pause` after each successful dial.
bool WaitPortFree(int port, std::chrono::milliseconds limit, std::chrono::milliseconds dial_timeout,
                  std::chrono::milliseconds pause);

}  // namespace llama
