// Shared state of one HTTPApp (internal to the server).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/shared/core/context.h"
#include "internal/shared/httpserver/server.h"
#include "internal/shared/httpserver/watcher.h"

namespace httpserver {

struct HTTPApp::Impl {
  enum class ConnState { kIdle, kActive, kHijacked };
  struct ConnInfo {
    int fd = -1;
    ConnState state = ConnState::kIdle;
    core::CancelFunc cancel;  // of the request in progress
    std::thread thread;
  };

  std::string addr;
  Handler handler;
  int listen_fd = -1;
  int port = 0;
  int stop_fd = -1;  // eventfd, readable once shutdown began
  std::unique_ptr<internal::DisconnectWatcher> watcher;

  std::mutex mu;
  std::condition_variable cv;
  bool shutting_down = false;
  bool forced = false;  // running requests were told to stop
  bool serving = false;
  uint64_t next_conn = 1;
  std::map<uint64_t, ConnInfo> conns;
  std::vector<std::thread> finished;

  // Called by connection threads.
  // Blocks until fd has data (true) or the server stops (false).
  bool WaitReadable(int fd);
  // Marks the connection busy; false when the server is stopping.
  bool BeginRequest(uint64_t id);
  void SetRequestCancel(uint64_t id, core::CancelFunc cancel);
  void EndRequest(uint64_t id);
  void MarkHijacked(uint64_t id);
  bool ShuttingDown();
  // Closes fd under the lock, so that Shutdown never touches a reused fd.
  void CloseConn(uint64_t id, int fd);
  // Runs at the end of a connection thread.
  void ConnDone(uint64_t id);

  void Signal();
  bool AllHijackedLocked() const;
  void ForceClose();
  void JoinFinished();
};

namespace internal {
// Serves the requests of one accepted connection until it closes or is taken
// over.
void ServeConnection(HTTPApp::Impl& server, uint64_t id, int fd);
}  // namespace internal

}  // namespace httpserver
