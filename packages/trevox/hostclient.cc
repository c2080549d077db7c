/*
 * Sends one-line commands to the window host over a Unix socket and reads back its verdict.
 * SetWindowTitle and OpenWindow build the line from escaped fields and pass it to send, which
 * opens its own connection through dial, writes the line and reads up to the first newline. dial
 * connects and then checks the listener's user id before it hands out the descriptor, so no
 * command byte leaves before that check. Nothing is kept open between commands, and failures come
 * back as a status whose text names the step that failed.
 */
#include "packages/trevox/hostclient.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <utility>

#include "internal/shared/core/environ.h"
#include "internal/shared/core/log.h"
#include "internal/shared/core/strings.h"

namespace trevox {
namespace {

const core::Error kNotConfigured("trevox: control socket not configured");

// Closes its descriptor on leaving scope, which covers the early error returns in dial and send.
// release hands the descriptor over and leaves -1 behind, which the destructor skips.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Waits until fd is ready for `events` or the time is up.
int PollFor(int fd, short events, std::chrono::milliseconds limit) {
  pollfd p{fd, events, 0};
  // The deadline is fixed once, so signals cannot stretch the wait: with a limit of 2000 ms and an
  // interruption after 500 ms, the next poll gets about 1500 ms.
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // poll takes a negative timeout as waiting for ever, so a deadline already passed becomes 0,
    // one last look without waiting.
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

// Go's spelling of socket errors: "dial unix /path: connect: <errno text>".
core::Error OpError(std::string_view op, const std::string& path, std::string_view what, int err) {
  std::string prefix = fmt::format("{} unix {}", op, path);
  if (!what.empty()) prefix += fmt::format(": {}", what);
  return core::ErrnoError(prefix, "", err);
}

core::Status Dial(int fd, const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must leave room for a closing NUL, which the zeroed struct supplies: with the 108
  // bytes Linux gives sun_path, 107 characters fit and 108 are refused.
  if (path.size() >= sizeof addr.sun_path)
    return core::Fail(OpError("dial", path, "connect", EINVAL));
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return {};
  if (errno != EINPROGRESS && errno != EAGAIN && errno != EINTR) {
    return core::Fail(OpError("dial", path, "connect", errno));
  }
  // A full backlog: wait for the host to accept, within the dial limit.
  int r = PollFor(fd, POLLOUT, kControlDialTimeout);
  if (r == 0) return core::Fail(fmt::format("dial unix {}: i/o timeout", path));
  int err = 0;
  socklen_t len = sizeof err;
  if (r < 0)
    err = errno;
  else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
    err = errno;
  if (err != 0) return core::Fail(OpError("dial", path, "connect", err));
  return {};
}

// The socket's listener is this user's own: a socket in a folder another
// user can write may be theirs, and whatever is sent to it (window titles,
// window addresses) would reach them. Checked before anything is sent.
core::Status CheckPeerIsOurs(int fd, const std::string& path) {
  ucred peer{};
  socklen_t len = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) {
    return core::Fail(OpError("dial", path, "peer credentials", errno));
  }
  const uid_t ours = ::geteuid();
  if (peer.uid == ours) return {};
  std::string why = fmt::format(
      "the control socket {} belongs to user id {}, not to this user ({}): refused, nothing was "
      "sent to it",
      path, peer.uid, ours);
  // Said once per socket and user, however often it is dialled.
  static std::mutex mu;
  static std::set<std::pair<std::string, uid_t>> said;
  bool first;
  {
    std::lock_guard l(mu);
    // emplace reports true only for a pair not seen before, so of several threads refused by the
    // same socket just one logs. The lock covers the insertion and is dropped before the logging.
    first = said.emplace(path, peer.uid).second;
  }
  if (first) {
    core::Logf("trevox: {} (keep it in a folder only you can write, such as $XDG_RUNTIME_DIR)",
               why);
  }
  return core::Fail(why);
}

}  // namespace

std::string escapeField(std::string_view value) {
  std::string out(value);
  // Characters are swapped one for one, so the length stays the same: "a|b" plus a newline becomes
  // "a/b" plus a space.
  for (char& c : out) {
    if (c == '|') {
      c = '/';
    } else if (c == '\r' || c == '\n' || c == '\0') {
      c = ' ';
    }
  }
  return out;
}

std::shared_ptr<HostClient> NewHostClient(std::string socket_path) {
  return std::make_shared<HostClient>(std::move(socket_path));
}

core::Status HostClient::SetWindowTitle(const std::string& title,
                                        const std::string& subtitle) const {
  return trevox::SetWindowTitle(this, title, subtitle);
}

core::Status HostClient::OpenWindow(const std::string& url, const std::string& title) const {
  return trevox::OpenWindow(this, url, title);
}

core::Status SetWindowTitle(const HostClient* client, const std::string& title,
                            const std::string& subtitle) {
  if (!client || client->socketPath().empty()) return core::Fail(kNotConfigured);
  return client->send(fmt::format("set-title|0|{}|{}", escapeField(title), escapeField(subtitle)));
}

core::Status OpenWindow(const HostClient* client, const std::string& url,
                        const std::string& title) {
  if (!client || client->socketPath().empty()) return core::Fail(kNotConfigured);
  // An address is not text to tidy up: one that would break the line is
  // refused.
  if (url.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    return core::Fail("trevox: the window address holds a line break or NUL");
  }
  // Past the check above, a bar is the only character escapeField can still change in the address;
  // a title may hold line breaks, and they become spaces.
  return client->send(fmt::format("new-window|{}|{}", escapeField(url), escapeField(title)));
}

core::Result<int> HostClient::dial() const {
  // Non-blocking, so that calls which would wait return at once and PollFor can put a time limit
  // on the wait.
  int raw = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (raw < 0) {
    return core::Fail(OpError("dial", socketPath_, "socket", errno).Wrap("trevox: control dial"));
  }
  Fd fd(raw);
  if (auto st = Dial(raw, socketPath_); !st) {
    return core::Fail(st.error().Wrap("trevox: control dial"));
  }
  if (auto st = CheckPeerIsOurs(raw, socketPath_); !st) {
    return core::Fail(st.error().Wrap("trevox: control dial"));
  }
  // Ownership passes to the caller here; on the failing returns above, fd closes the socket
  // itself.
  return fd.release();
}

core::Status HostClient::send(const std::string& line) const {
  // The length 3 is given because the NUL is part of the search set; a view made from the bare
  // literal would stop before it.
  if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    return core::Fail("trevox: control: a command line cannot hold CR, LF or NUL");
  }
  Fd fd(TRY(dial()));

  std::string out = line + "\n";
  size_t off = 0;
  while (off < out.size()) {
    // MSG_NOSIGNAL turns a write to a host that has hung up into an EPIPE error instead of a
    // SIGPIPE that could end the program. A short write only moves off forward, and the loop sends
    // the rest.
    ssize_t n = ::send(fd.get(), out.data() + off, out.size() - off, MSG_NOSIGNAL);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      // The limit applies to each wait, not to the whole exchange: every time the socket becomes
      // ready, a later wait starts with the full time again.
      if (PollFor(fd.get(), POLLOUT, kControlReplyTimeout) > 0) continue;
      return core::Fail(
          fmt::format("trevox: control write: write unix {}: i/o timeout", socketPath_));
    }
    return core::Fail(OpError("write", socketPath_, "write", errno).Wrap("trevox: control write"));
  }

  std::string reply;
  char buf[256];
  // The reply may arrive in pieces, such as "o" and then a "k" with the newline, so bytes are
  // gathered until a newline is seen. A connection closed before that is an error, even after a
  // bare "ok".
  while (reply.find('\n') == std::string::npos) {
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n > 0) {
      reply.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) return core::Fail("trevox: control read: EOF");
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      if (PollFor(fd.get(), POLLIN, kControlReplyTimeout) > 0) continue;
      return core::Fail(
          fmt::format("trevox: control read: read unix {}: i/o timeout", socketPath_));
    }
    return core::Fail(OpError("read", socketPath_, "read", errno).Wrap("trevox: control read"));
  }
  // Whatever follows the first newline is dropped, so "ok" followed by a line "extra" still counts
  // as "ok". Trimming then takes off the newline and a CR before it.
  reply.resize(reply.find('\n') + 1);
  std::string_view trimmed = core::TrimSpace(reply);
  // The comparison is exact, so "OK" is a failure. Any other reply becomes the error text, as in
  // "trevox: control: no such window".
  if (trimmed != "ok") return core::Fail(fmt::format("trevox: control: {}", trimmed));
  return {};
}

std::string ControlSocketFromEnv() {
  // A value of white space alone comes out empty, and the commands then report the socket as not
  // configured.
  return std::string(core::TrimSpace(core::Getenv("TREVOX_CONTROL_SOCKET")));
}

}  // namespace trevox
