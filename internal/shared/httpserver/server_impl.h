// Shared state of one HTTPApp (internal to the server).
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/shared/core/context.h"
#include "internal/shared/httpserver/server.h"
#include "internal/shared/httpserver/watcher.h"

namespace httpserver {
namespace internal {

// What other threads (shutdown, the hang-up watcher) need of one connection.
// Its lock belongs to this connection alone, so taking it per request costs
// no contention.
struct ConnState {
  enum class Phase { kIdle, kActive, kHijacked, kClosing, kClosed };

  explicit ConnState(int fd) : fd(fd) {}

  // The user owning a loopback client's socket, asked as the connection was
  // accepted; unset for other hosts (nobody was asked).
  std::optional<std::optional<uint32_t>> peer_uid;

  std::mutex mu;
  Phase phase = Phase::kIdle;
  int fd;                    // -1 once closed or taken over
  core::CancelFunc cancel;   // of the request in progress
  bool armed = false;        // the request's body is read: a hang-up cancels it
  bool peer_closed = false;  // the watcher saw the client hang up

  // Cancels the request when the client is gone (called with mu held);
  // returns the cancel function to call outside the lock, or null.
  core::CancelFunc GoneLocked();
};

}  // namespace internal

struct HTTPApp::Impl {
  struct Entry {
    std::shared_ptr<internal::ConnState> state;
    std::thread thread;
    bool hijacked = false;
    bool own = false;  // counts toward the owner's cap, else toward the foreign quota
  };

  std::string addr;
  Handler handler;
  Limits limits;
  uint32_t owner_uid = 0;  // our effective user id
  int listen_fd = -1;
  int port = 0;
  int stop_fd = -1;  // eventfd, readable once shutdown began (the accept loop waits on it)
  int reap_fd = -1;  // eventfd, readable when ended threads wait to be joined
  std::unique_ptr<internal::DisconnectWatcher> watcher;

  std::atomic<bool> shutting_down{false};
  std::atomic<bool> forced{false};  // running requests were told to stop

  // The registry of connections: taken when a connection opens, is taken
  // over or ends, never per request.
  std::mutex mu;
  std::condition_variable cv;
  bool serving = false;
  uint64_t next_conn = 1;
  std::unordered_map<uint64_t, Entry> conns;
  size_t own_conns = 0;      // of our own user
  size_t foreign_conns = 0;  // of anyone else
  size_t served = 0;         // connections not taken over
  std::vector<std::thread> finished;
  // Memory freed by ended connections goes back to the system once the
  // connections have been quiet for a moment.
  bool trim_pending = false;
  std::chrono::steady_clock::time_point last_end;

  // Called by connection threads.
  bool ShuttingDown() const { return shutting_down.load(std::memory_order_relaxed); }
  void MarkHijacked(uint64_t id);
  // Runs at the end of a connection thread.
  void ConnDone(uint64_t id);

  void Signal();
  // Starts serving an accepted connection, or refuses it when the cap or
  // quota it counts toward is full.
  void StartConnection(int fd);
  // Closes the connections that wait for a request.
  void CloseIdle();
  // Cancels the running requests and closes their connections; with
  // `hijacked` also cancels the contexts of taken-over ones.
  void ForceClose(bool hijacked);
  void JoinFinished();
};

namespace internal {
// Tests: this many of the next connection threads fail to start, as they
// would when the system is out of threads or memory.
std::atomic<int>& ThreadStartFailuresForTest();

// Serves the requests of one accepted connection until it closes or is taken
// over. Never throws.
void ServeConnection(HTTPApp::Impl& server, uint64_t id, const std::shared_ptr<ConnState>& state);
}  // namespace internal

}  // namespace httpserver
