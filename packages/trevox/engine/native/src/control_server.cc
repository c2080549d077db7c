#include "packages/trevox/engine/native/src/control_server.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace trevoxhost {

bool LineAcceptable(std::string_view line) {
  return line.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::vector<std::string> SplitFields(std::string_view line) {
  std::vector<std::string> fields;
  std::string cur;
  for (char c : line) {
    if (c == '|') {
      fields.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  fields.push_back(std::move(cur));
  return fields;
}

int ParseWindowId(std::string_view field) {
  int id = std::atoi(std::string(field).c_str());
  return id < 0 ? 0 : id;
}

void ExecuteCommand(std::string_view line, WindowCommands& target) {
  if (!LineAcceptable(line)) return;
  std::vector<std::string> f = SplitFields(line);
  auto field = [&](size_t i) { return i < f.size() ? f[i] : std::string(); };
  if (f[0] == "new-window") {
    target.OpenWindow(field(1), field(2));
  } else if (f[0] == "set-title") {
    target.SetWindowTitle(f.size() > 1 ? ParseWindowId(f[1]) : 0, field(2), field(3));
  }
}

namespace {

// The address of the socket file `path` (at most kMaxSocketPath bytes).
sockaddr_un unixAddress(const std::string& path) {
  sockaddr_un addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

// Whether the socket file at `path` is one an earlier run of ours left: our
// own, and nobody listens on it (a living server, ours or another
// program's, takes a connection; a backlog that is full still counts as
// living).
bool leftByEarlierRun(const std::string& path, const struct stat& st) {
  if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) return false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_un addr = unixAddress(path);
  const bool refused =
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno == ECONNREFUSED;
  ::close(fd);
  return refused;
}

}  // namespace

ControlServer::ControlServer(std::function<void(std::string)> post) : post_(std::move(post)) {}

ControlServer::~ControlServer() { Stop(); }

core::Status ControlServer::Start(const std::string& path) {
  if (path.empty()) return core::Fail("no control socket path");
  if (path.size() > kMaxSocketPath) {
    return core::Failf("the control socket path {} is longer than {} bytes", path, kMaxSocketPath);
  }
  // A socket an earlier run left goes; a living server's (another host's,
  // another program's) and any other kind of file stay and make the bind
  // fail. Another user's socket is refused outright: the clients of ours
  // that find it would talk to that user.
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISSOCK(st.st_mode) && st.st_uid != ::geteuid()) {
      return core::Fail(core::Error(
          fmt::format("the control socket {} belongs to user id {}, not to this user ({}); "
                      "use a path in a folder only you can write, such as $XDG_RUNTIME_DIR",
                      path, st.st_uid, ::geteuid()),
          &kErrOthersSocket));
    }
    if (leftByEarlierRun(path, st)) ::unlink(path.c_str());
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return core::Fail(core::ErrnoError("socket", path, errno));
  sockaddr_un addr = unixAddress(path);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    auto err = core::ErrnoError("bind", path, errno);
    ::close(fd);
    return core::Fail(err);
  }
  // Only the user who runs the host may send it commands. Nobody can
  // connect before listen, so there is no window between bind and chmod.
  if (::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 8) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
    auto err = core::ErrnoError("listen", path, errno);
    ::close(fd);
    return core::Fail(err);
  }
  listen_fd_ = fd;
  running_ = true;
  accept_thread_ = std::thread([this] { AcceptLoop(); });
  return {};
}

void ControlServer::Stop() {
  if (!accept_thread_.joinable()) return;
  (void)!::write(wake_[1], "x", 1);
  accept_thread_.join();
  std::list<std::unique_ptr<Conn>> conns;
  {
    std::lock_guard l(mu_);
    conns.swap(conns_);
  }
  for (auto& c : conns) {
    c->thread.join();
    ::close(c->fd);
  }
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
  listen_fd_ = wake_[0] = wake_[1] = -1;
}

void ControlServer::ReapFinished() {
  std::lock_guard l(mu_);
  for (auto it = conns_.begin(); it != conns_.end();) {
    if ((*it)->done) {
      (*it)->thread.join();
      ::close((*it)->fd);
      it = conns_.erase(it);
    } else {
      ++it;
    }
  }
}

void ControlServer::AcceptLoop() {
  while (true) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents) return;
    int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      // Accept again; a short pause keeps a persistent failure (no more
      // descriptors) from spinning.
      if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED) ::usleep(10000);
      continue;
    }
    ReapFinished();
    auto conn = std::make_unique<Conn>();
    conn->fd = c;
    Conn* raw = conn.get();
    try {
      conn->thread = std::thread([this, raw] { HandleClient(raw); });
    } catch (...) {
      ::close(c);  // no thread for it: the peer sees the connection end
      continue;
    }
    std::lock_guard l(mu_);
    conns_.push_back(std::move(conn));
  }
}

void ControlServer::HandleClient(Conn* conn) {
  std::string pending;
  char buf[512];
  while (true) {
    pollfd p[2] = {{conn->fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || p[1].revents) break;
    ssize_t n = ::read(conn->fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (line.empty()) continue;
      if (!LineAcceptable(line)) {
        (void)!::send(conn->fd, kRefusedReply.data(), kRefusedReply.size(), MSG_NOSIGNAL);
        continue;
      }
      post_(std::move(line));
      (void)!::send(conn->fd, "ok\n", 3, MSG_NOSIGNAL);
    }
    // A line that never ends: drop it and the connection, unanswered.
    if (pending.size() > kMaxControlLine) break;
  }
  ::shutdown(conn->fd, SHUT_RDWR);
  conn->done = true;
}

core::Status StartControlServer(const std::string& path, std::function<void(std::string)> post) {
  if (path.empty()) return {};
  // Lives as long as the process; never destroyed, so its threads are never
  // joined while the UI thread exits.
  auto* server = new ControlServer(std::move(post));
  auto st = server->Start(path);
  if (!st) delete server;
  return st;
}

}  // namespace trevoxhost
