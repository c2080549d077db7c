#include "internal/shared/httpserver/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include "internal/shared/core/log.h"
#include "internal/shared/core/timefmt.h"
#include "internal/shared/httpserver/allocator.h"
#include "internal/shared/httpserver/listen.h"
#include "internal/shared/httpserver/peercred.h"
#include "internal/shared/httpserver/server_impl.h"

namespace httpserver {

using Impl = HTTPApp::Impl;
using internal::ConnState;
using Phase = ConnState::Phase;

namespace {

// Accept errors that concern one connection only: go on at once.
bool TransientAcceptError(int err) {
  switch (err) {
    case EINTR:
    case EAGAIN:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

// Out of descriptors or memory: wait before the next accept, longer each
// time, as a busy server does.
constexpr auto kAcceptBackoffFirst = std::chrono::milliseconds(5);
constexpr auto kAcceptBackoffMax = std::chrono::seconds(1);
constexpr auto kAcceptLogInterval = std::chrono::seconds(1);
// Memory given back to the system this long after the last connection ended.
constexpr auto kTrimDelay = std::chrono::seconds(1);

constexpr std::string_view kBusyReply =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\nContent-Length: 20\r\n\r\ntoo many connections";

// Answers 503 on a connection the server does not take, without waiting.
void Refuse(int fd) {
  (void)!send(fd, kBusyReply.data(), kBusyReply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  shutdown(fd, SHUT_WR);
  // What the client sent already is read, so that closing sends no reset
  // that could destroy the reply.
  char scratch[4096];
  while (recv(fd, scratch, sizeof(scratch), MSG_DONTWAIT) > 0) {
  }
  close(fd);
}

Limits& DefaultLimitsRef() {
  static Limits limits;
  return limits;
}

}  // namespace

Limits DefaultLimits() { return DefaultLimitsRef(); }
void SetDefaultLimits(const Limits& limits) { DefaultLimitsRef() = limits; }

uint64_t RaiseOpenFileLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  if (rl.rlim_cur < rl.rlim_max) {
    rlimit want = rl;
    want.rlim_cur = rl.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &want) == 0) rl = want;
  }
  return rl.rlim_cur;
}

namespace internal {

std::atomic<int>& ThreadStartFailuresForTest() {
  static std::atomic<int> n{0};
  return n;
}

core::CancelFunc ConnState::GoneLocked() {
  if (!armed || !cancel || fd < 0) return nullptr;
  // Bytes still waiting are a pipelined request, which is no hang-up.
  char b;
  ssize_t r = recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
  if (r > 0 || (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))) {
    return nullptr;
  }
  return cancel;
}

}  // namespace internal

void Impl::MarkHijacked(uint64_t id) {
  {
    std::lock_guard lock(mu);
    auto it = conns.find(id);
    if (it != conns.end() && !it->second.hijacked) {
      it->second.hijacked = true;
      --served;
    }
  }
  cv.notify_all();
}

void Impl::ConnDone(uint64_t id) {
  bool first;
  {
    std::lock_guard lock(mu);
    auto it = conns.find(id);
    // The accept loop joins the thread at once (see Run), so that its stack
    // goes back to the system; it is woken when the first one waits.
    first = finished.empty();
    finished.push_back(std::move(it->second.thread));
    if (!it->second.hijacked) --served;
    --(it->second.own ? own_conns : foreign_conns);
    conns.erase(it);
    trim_pending = true;
    last_end = std::chrono::steady_clock::now();
  }
  cv.notify_all();
  if (first) {
    uint64_t one = 1;
    (void)!write(reap_fd, &one, sizeof(one));
  }
}

void Impl::Signal() {
  uint64_t one = 1;
  (void)!write(stop_fd, &one, sizeof(one));
}

void Impl::StartConnection(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  auto state = std::make_shared<ConnState>(fd);
  // Who the client is decides which room it takes, before it has sent a
  // byte: a client that never finishes its request must not hold the
  // owner's room either.
  sockaddr_storage peer{}, local{};
  socklen_t peer_len = sizeof(peer), local_len = sizeof(local);
  bool own = false;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) == 0 && IsLoopback(peer)) {
    state->peer_uid = LookupPeerUID(local, peer);
    own = *state->peer_uid == owner_uid;
  }
  std::unique_lock lock(mu);
  size_t& count = own ? own_conns : foreign_conns;
  int cap = own ? std::max(limits.max_connections, 1) : std::max(limits.max_foreign_connections, 0);
  if (count >= static_cast<size_t>(cap)) {
    lock.unlock();
    Refuse(fd);
    return;
  }
  uint64_t id = next_conn++;
  Entry& entry = conns[id];
  entry.state = state;
  entry.own = own;
  try {
    auto& fail = internal::ThreadStartFailuresForTest();
    if (fail.load(std::memory_order_relaxed) > 0 && fail.fetch_sub(1) > 0) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                              "thread");
    }
    entry.thread = std::thread([this, id, state] {
      internal::ServeConnection(*this, id, state);
      ConnDone(id);
    });
  } catch (const std::system_error& e) {
    conns.erase(id);
    lock.unlock();
    core::Logf("http: cannot start a connection thread: {}", e.what());
    Refuse(fd);
    return;
  }
  ++count;
  ++served;
}

void Impl::CloseIdle() {
  std::lock_guard lock(mu);
  for (auto& [id, e] : conns) {
    std::lock_guard conn_lock(e.state->mu);
    if (e.state->phase == Phase::kIdle && e.state->fd >= 0) {
      e.state->phase = Phase::kClosing;
      shutdown(e.state->fd, SHUT_RDWR);
    }
  }
}

void Impl::ForceClose(bool hijacked) {
  forced = true;
  std::vector<core::CancelFunc> cancels;
  {
    std::lock_guard lock(mu);
    for (auto& [id, e] : conns) {
      std::lock_guard conn_lock(e.state->mu);
      if (e.state->phase == Phase::kHijacked) {
        if (hijacked && e.state->cancel) cancels.push_back(e.state->cancel);
        continue;
      }
      if (e.state->cancel) cancels.push_back(e.state->cancel);
      if (e.state->fd >= 0) shutdown(e.state->fd, SHUT_RDWR);
      if (e.state->phase == Phase::kIdle) e.state->phase = Phase::kClosing;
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
  return NewServer(std::move(addr), std::move(handler), DefaultLimits());
}

std::unique_ptr<HTTPApp> NewServer(std::string addr, Handler handler, Limits limits) {
  auto impl = std::make_unique<Impl>();
  impl->addr = std::move(addr);
  impl->handler = std::move(handler);
  impl->limits = limits;
  impl->owner_uid = static_cast<uint32_t>(geteuid());
  impl->stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  impl->reap_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return std::unique_ptr<HTTPApp>(new HTTPApp(std::move(impl)));
}

HTTPApp::~HTTPApp() {
  Impl& s = *impl_;
  s.shutting_down = true;
  s.Signal();
  // Taken-over connections end with their handlers, which watch ctx().
  s.ForceClose(/*hijacked=*/true);
  std::vector<std::thread> threads;
  {
    std::unique_lock lock(s.mu);
    s.cv.wait(lock, [&] { return !s.serving; });
  }
  // A connection accepted just before the loop ended.
  s.ForceClose(/*hijacked=*/true);
  {
    std::unique_lock lock(s.mu);
    s.cv.wait(lock, [&] { return s.conns.empty(); });
    threads.swap(s.finished);
  }
  for (auto& t : threads) t.join();
  s.watcher.reset();
  if (s.listen_fd >= 0) close(s.listen_fd);
  if (s.stop_fd >= 0) close(s.stop_fd);
  if (s.reap_fd >= 0) close(s.reap_fd);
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
  if (s.shutting_down) return {};
  TRY(Listen());
  {
    std::lock_guard lock(s.mu);
    if (s.shutting_down) return {};
    s.serving = true;
  }
  core::Status result;
  pollfd fds[3] = {{s.listen_fd, POLLIN, 0}, {s.stop_fd, POLLIN, 0}, {s.reap_fd, POLLIN, 0}};
  std::chrono::milliseconds backoff{0};
  auto last_log = std::chrono::steady_clock::time_point{};
  int unlogged = 0;
  for (;;) {
    // Ended connection threads are joined here, woken by reap_fd.
    s.JoinFinished();
    int timeout = -1;
    {
      std::lock_guard lock(s.mu);
      if (s.trim_pending) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            s.last_end + kTrimDelay - std::chrono::steady_clock::now());
        timeout = static_cast<int>(std::max<int64_t>(left.count(), 0));
      }
    }
    int n = poll(fds, 3, timeout);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = core::Fail(core::ErrnoError("accept", s.addr, errno));
      break;
    }
    // Readable once shutdown began. A descriptor that fails instead was
    // taken from the server (closed elsewhere in the process by mistake):
    // serving ends saying so, never as quietly as a shutdown.
    if (fds[1].revents) {
      if (!(fds[1].revents & POLLIN)) {
        result = core::Fail("the server's stop signal was lost (its descriptor failed)");
      }
      break;
    }
    if (fds[2].revents & (POLLNVAL | POLLERR)) {
      result = core::Fail("the server's reaper signal was lost (its descriptor failed)");
      break;
    }
    if (fds[2].revents) {
      uint64_t count;
      (void)!read(s.reap_fd, &count, sizeof(count));
      if (!fds[0].revents) continue;
    }
    if (n == 0) {
      bool trim = false;
      {
        std::lock_guard lock(s.mu);
        if (s.trim_pending && std::chrono::steady_clock::now() - s.last_end >= kTrimDelay) {
          s.trim_pending = false;
          trim = true;
        }
      }
      if (trim) GiveBackMemory();
      continue;
    }
    if (!fds[0].revents) continue;
    int fd = accept4(s.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (TransientAcceptError(err)) continue;
      // The listening socket itself is gone or broken: no retry serves again.
      if (err == EBADF || err == ENOTSOCK || err == EINVAL) {
        result = core::Fail(core::ErrnoError("accept", s.addr, err));
        break;
      }
      backoff = backoff.count() == 0
                    ? kAcceptBackoffFirst
                    : std::min<std::chrono::milliseconds>(backoff * 2, kAcceptBackoffMax);
      auto now = std::chrono::steady_clock::now();
      if (now - last_log >= kAcceptLogInterval) {
        std::string more = unlogged > 0 ? fmt::format(" ({} more since the last report)", unlogged)
                                        : std::string();
        core::Logf("http: Accept error: {}; retrying in {}{}", std::strerror(err),
                   core::FormatDuration(backoff), more);
        last_log = now;
        unlogged = 0;
      } else {
        ++unlogged;
      }
      // Waits for the back-off, or for shutdown.
      pollfd stop = {s.stop_fd, POLLIN, 0};
      if (poll(&stop, 1, static_cast<int>(backoff.count())) > 0) break;
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    s.StartConnection(fd);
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
  s.shutting_down = true;
  s.Signal();
  uint64_t hook = ctx->AfterDone([&s] {
    std::lock_guard lock(s.mu);
    s.cv.notify_all();
  });
  bool clean;
  {
    std::unique_lock lock(s.mu);
    s.cv.wait(lock, [&] { return !s.serving || ctx->Done(); });
  }
  // Accepting has stopped: idle connections close now, running requests
  // finish with "Connection: close".
  s.CloseIdle();
  {
    std::unique_lock lock(s.mu);
    s.cv.wait(lock, [&] { return (!s.serving && s.served == 0) || ctx->Done(); });
    clean = !s.serving && s.served == 0;
  }
  ctx->RemoveAfterDone(hook);
  s.JoinFinished();
  if (clean) return {};
  s.ForceClose(/*hijacked=*/false);
  return core::Fail(ctx->Err().value_or(core::Error(core::kDeadlineExceeded)));
}

}  // namespace httpserver
