// Notices clients that hang up: one epoll thread per server holds every
// connection from its start to its end and reports a peer that closed or
// reset its side. Nothing is registered per request, and data arriving from
// a client does not wake the thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace httpserver::internal {

class DisconnectWatcher {
 public:
  DisconnectWatcher();
  ~DisconnectWatcher();
  DisconnectWatcher(const DisconnectWatcher&) = delete;
  DisconnectWatcher& operator=(const DisconnectWatcher&) = delete;

  // Calls on_gone (on the watcher's thread) when the peer of fd shuts down
  // its side or resets the connection. on_gone may still run once after
  // Unwatch returned, so it must own what it uses. Returns 0 when watching
  // is not possible.
  uint64_t Watch(int fd, std::function<void()> on_gone);
  // Ends a watch; afterwards the fd may be closed or handed on.
  void Unwatch(uint64_t id);

 private:
  void Loop();

  struct Entry {
    int fd;
    std::function<void()> on_gone;
  };
  int epoll_fd_ = -1;
  int stop_fd_ = -1;
  std::mutex mu_;
  uint64_t next_id_ = 1;
  std::map<uint64_t, Entry> entries_;
  std::thread thread_;
};

}  // namespace httpserver::internal
