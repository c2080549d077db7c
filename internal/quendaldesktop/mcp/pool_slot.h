// The pool of the open workspace's servers: made on first use, replaced by a
// fresh one when the workspace changes, and shut for good at the end.
#pragma once

#include <memory>
#include <mutex>

namespace mcp {

class Pool;

class PoolSlot {
 public:
  // The current pool; one made after Close starts nothing.
  std::shared_ptr<Pool> Get();
  // Stops the current pool's servers; the next Get makes a fresh pool.
  void Reset();
  // Stops the servers for good.
  void Close();

 private:
  std::mutex mu_;
  std::shared_ptr<Pool> pool_;
  bool closed_ = false;
};

}  // namespace mcp
