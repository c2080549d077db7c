#include "internal/shared/httpserver/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "internal/shared/core/log.h"
#include "internal/shared/httpserver/listen.h"
#include "internal/shared/httpserver/server_impl.h"

namespace httpserver {

using Impl = HTTPApp::Impl;

bool Impl::WaitReadable(int fd) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
  for (;;) {
    int n = poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (fds[1].revents) return false;
    return fds[0].revents != 0;
  }
}

bool Impl::BeginRequest(uint64_t id) {
  std::lock_guard lock(mu);
  if (shutting_down) return false;
  conns[id].state = ConnState::kActive;
  return true;
}

void Impl::SetRequestCancel(uint64_t id, core::CancelFunc cancel) {
  {
    std::lock_guard lock(mu);
    conns[id].cancel = cancel;
    if (!forced) return;
  }
  cancel();  // the server is already past its deadline
}

void Impl::EndRequest(uint64_t id) {
  std::lock_guard lock(mu);
  auto& c = conns[id];
  c.state = ConnState::kIdle;
  c.cancel = nullptr;
}

void Impl::MarkHijacked(uint64_t id) {
  {
    std::lock_guard lock(mu);
    auto& c = conns[id];
    c.state = ConnState::kHijacked;
    c.fd = -1;
  }
  cv.notify_all();
}

bool Impl::ShuttingDown() {
  std::lock_guard lock(mu);
  return shutting_down;
}

void Impl::CloseConn(uint64_t id, int fd) {
  std::lock_guard lock(mu);
  close(fd);
  conns[id].fd = -1;
}

void Impl::ConnDone(uint64_t id) {
  {
    std::lock_guard lock(mu);
    auto it = conns.find(id);
    finished.push_back(std::move(it->second.thread));
    conns.erase(it);
  }
  cv.notify_all();
}

void Impl::Signal() {
  uint64_t one = 1;
  (void)!write(stop_fd, &one, sizeof(one));
}

bool Impl::AllHijackedLocked() const {
  for (const auto& [id, c] : conns) {
    if (c.state != ConnState::kHijacked) return false;
  }
  return true;
}

void Impl::ForceClose() {
  std::vector<core::CancelFunc> cancels;
  {
    std::lock_guard lock(mu);
    forced = true;
    for (auto& [id, c] : conns) {
      if (c.state == ConnState::kHijacked) continue;
      if (c.cancel) cancels.push_back(c.cancel);
      if (c.fd >= 0) shutdown(c.fd, SHUT_RDWR);
    }
  }
  for (auto& cancel : cancels) cancel();
}

void Impl::JoinFinished() {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(mu);
    done.swap(finished);
  }
  for (auto& t : done) t.join();
}

HTTPApp::HTTPApp(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<HTTPApp> NewServer(std::string addr, Handler handler) {
  auto impl = std::make_unique<Impl>();
  impl->addr = std::move(addr);
  impl->handler = std::move(handler);
  impl->stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return std::unique_ptr<HTTPApp>(new HTTPApp(std::move(impl)));
}

HTTPApp::~HTTPApp() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    s.shutting_down = true;
  }
  s.Signal();
  s.ForceClose();
  // Taken-over connections end with their handlers, which watch ctx().
  std::vector<core::CancelFunc> cancels;
  {
    std::lock_guard lock(s.mu);
    for (auto& [id, c] : s.conns) {
      if (c.cancel) cancels.push_back(c.cancel);
    }
  }
  for (auto& cancel : cancels) cancel();
  std::vector<std::thread> threads;
  {
    std::unique_lock lock(s.mu);
    s.cv.wait(lock, [&] { return !s.serving; });
    for (auto& [id, c] : s.conns) {
      if (c.state != Impl::ConnState::kHijacked && c.fd >= 0) shutdown(c.fd, SHUT_RDWR);
    }
    s.cv.wait(lock, [&] { return s.conns.empty(); });
    threads.swap(s.finished);
  }
  for (auto& t : threads) t.join();
  s.watcher.reset();
  if (s.listen_fd >= 0) close(s.listen_fd);
  if (s.stop_fd >= 0) close(s.stop_fd);
}

core::Status HTTPApp::Listen() {
  Impl& s = *impl_;
  if (s.listen_fd >= 0) return {};
  auto l = internal::ListenTCP(s.addr);
  if (!l) return FormatListenError(s.addr, std::unexpected(l.error()));
  s.listen_fd = l->fd;
  s.port = l->port;
  if (!s.watcher) s.watcher = std::make_unique<internal::DisconnectWatcher>();
  return {};
}

int HTTPApp::port() const { return impl_->port; }
const std::string& HTTPApp::addr() const { return impl_->addr; }

core::Status HTTPApp::Run(const core::ContextPtr& ctx) {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    if (s.shutting_down) return {};
  }
  TRY(Listen());
  {
    std::lock_guard lock(s.mu);
    if (s.shutting_down) return {};
    s.serving = true;
  }
  core::Status result;
  pollfd fds[2] = {{s.listen_fd, POLLIN, 0}, {s.stop_fd, POLLIN, 0}};
  for (;;) {
    int n = poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = core::Fail(core::ErrnoError("accept", s.addr, errno));
      break;
    }
    if (fds[1].revents) break;
    if (!fds[0].revents) continue;
    int fd = accept4(s.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
      // Out of descriptors and the like: wait a little, as a busy server does.
      core::Logf("http: Accept error: {}; retrying in 50ms", std::strerror(errno));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    {
      std::lock_guard lock(s.mu);
      uint64_t id = s.next_conn++;
      auto& info = s.conns[id];
      info.fd = fd;
      info.thread = std::thread([&s, id, fd] {
        internal::ServeConnection(s, id, fd);
        s.ConnDone(id);
      });
    }
    s.JoinFinished();
  }
  {
    std::lock_guard lock(s.mu);
    close(s.listen_fd);
    s.listen_fd = -1;
    s.serving = false;
  }
  s.cv.notify_all();
  s.JoinFinished();
  return result;
}

core::Status HTTPApp::Shutdown(const core::ContextPtr& ctx) {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    s.shutting_down = true;
  }
  s.Signal();
  uint64_t hook = ctx->AfterDone([&s] {
    std::lock_guard lock(s.mu);
    s.cv.notify_all();
  });
  bool clean;
  {
    std::unique_lock lock(s.mu);
    s.cv.wait(lock, [&] { return (!s.serving && s.AllHijackedLocked()) || ctx->Done(); });
    clean = !s.serving && s.AllHijackedLocked();
  }
  ctx->RemoveAfterDone(hook);
  s.JoinFinished();
  if (clean) return {};
  s.ForceClose();
  return core::Fail(ctx->Err().value_or(core::Error(core::kDeadlineExceeded)));
}

}  // namespace httpserver
