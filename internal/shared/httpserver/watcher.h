// Notices clients that hang up while their request is being handled: one
// epoll thread per server watches the sockets of requests whose body has been
// read, and reports a socket whose peer closed it.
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

  // Calls on_gone (on the watcher's thread) when the peer of fd closes or
  // resets the connection. Data arriving from the client ends the watch
  // without a call. Returns 0 when watching is not possible.
  uint64_t Watch(int fd, std::function<void()> on_gone);
  // Ends a watch; afterwards the fd may be closed.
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
