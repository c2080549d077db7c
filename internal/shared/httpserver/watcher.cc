/*
 * Runs an epoll thread that calls back when a watched socket's peer hangs up. Watch stores the
 * callback under a fresh id and hands that id to epoll; Loop turns reported ids back into
 * callbacks, and Unwatch removes both sides. The mutex guards the id counter and the map. An
 * eventfd under a reserved id wakes the thread for the destructor.
 */
#include "internal/shared/httpserver/watcher.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace httpserver::internal {
namespace {
constexpr uint64_t kStopId = 0;
}

DisconnectWatcher::DisconnectWatcher() {
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  stop_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (epoll_fd_ >= 0 && stop_fd_ >= 0) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kStopId;
    epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, stop_fd_, &ev);
    thread_ = std::thread([this] { Loop(); });
  }
}

DisconnectWatcher::~DisconnectWatcher() {
  if (thread_.joinable()) {
    uint64_t one = 1;
    (void)!write(stop_fd_, &one, sizeof(one));
    // Join before closing, or the thread could still be waiting on a closed descriptor.
    thread_.join();
  }
  if (epoll_fd_ >= 0) close(epoll_fd_);
  if (stop_fd_ >= 0) close(stop_fd_);
}

uint64_t DisconnectWatcher::Watch(int fd, std::function<void()> on_gone) {
  if (!thread_.joinable()) return 0;
  std::lock_guard lock(mu_);
  uint64_t id = next_id_++;
  epoll_event ev{};
  // Edge-triggered and without EPOLLIN: requests arriving on a keep-alive
  // connection never wake the watcher; a hang-up does, once.
  ev.events = EPOLLRDHUP | EPOLLET;
  ev.data.u64 = id;
  // A hang-up may be reported at once; Loop then waits for mu_ and finds the entry stored.
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) return 0;
  entries_.emplace(id, Entry{fd, std::move(on_gone)});
  return id;
}

void DisconnectWatcher::Unwatch(uint64_t id) {
  if (id == 0) return;
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, it->second.fd, nullptr);
  entries_.erase(it);
}

void DisconnectWatcher::Loop() {
  epoll_event events[64];
  for (;;) {
    int n = epoll_wait(epoll_fd_, events, 64, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    std::vector<std::function<void()>> gone;
    {
      std::lock_guard lock(mu_);
      for (int i = 0; i < n; ++i) {
        uint64_t id = events[i].data.u64;
        if (id == kStopId) return;
        auto it = entries_.find(id);
        if (it != entries_.end()) gone.push_back(it->second.on_gone);
      }
    }
    // Run without the lock, so a callback may call Watch or Unwatch without deadlocking.
    for (auto& fn : gone) fn();
  }
}

}  // namespace httpserver::internal
