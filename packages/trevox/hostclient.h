// The client of trevox-host's control socket: one connection per command,
// one line out, one reply line back ("ok" means the host took the command).
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "internal/shared/core/error.h"

namespace trevox {

// Time limits of one exchange; tests may lower them.
inline std::chrono::milliseconds kControlDialTimeout{2000};
// Waiting for the reply line once connected (the host answers at once).
inline std::chrono::milliseconds kControlReplyTimeout{10000};

class HostClient {
 public:
  explicit HostClient(std::string socket_path) : socketPath_(std::move(socket_path)) {}

  const std::string& socketPath() const { return socketPath_; }

  // "set-title|0|<title>|<subtitle>": window 0 is the host's first window.
  core::Status SetWindowTitle(const std::string& title, const std::string& subtitle) const;
  // "new-window|<url>|<title>".
  core::Status OpenWindow(const std::string& url, const std::string& title) const;

  // One exchange over a fresh connection. A line holding a line break or a
  // NUL byte is refused before anything is sent.
  core::Status send(const std::string& line) const;
  // A fresh connection to the host (the caller closes the descriptor). A
  // socket whose listener is another user's is refused, with a log line the
  // first time, before anything is sent.
  core::Result<int> dial() const;

 private:
  std::string socketPath_;
};

std::shared_ptr<HostClient> NewHostClient(std::string socket_path);

// Both operations for a client that may be absent: fail with "trevox: control
// socket not configured" without one or without a socket path.
core::Status SetWindowTitle(const HostClient* client, const std::string& title,
                            const std::string& subtitle);
core::Status OpenWindow(const HostClient* client, const std::string& url, const std::string& title);

// Every "|" becomes "/", so a value cannot shift the fields of a line, and
// every CR, LF and NUL becomes a space, so it cannot end the line or cut it
// short.
std::string escapeField(std::string_view value);

// TREVOX_CONTROL_SOCKET without surrounding white space; "" when unset.
std::string ControlSocketFromEnv();

}  // namespace trevox
