// The thread that fires context deadlines (internal to contexts; a header of
// its own so that its start and end can be tested).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "internal/shared/core/context.h"

namespace core::internal {

// One thread that cancels contexts at their deadlines, earliest first. Its
// destruction stops and joins the thread, whatever it was waiting for.
class DeadlineTimer {
 public:
  DeadlineTimer();
  ~DeadlineTimer();
  DeadlineTimer(const DeadlineTimer&) = delete;
  DeadlineTimer& operator=(const DeadlineTimer&) = delete;

  uint64_t Add(SteadyTime at, std::weak_ptr<Context> ctx);
  void Remove(SteadyTime at, uint64_t id);

 private:
  void Loop(std::stop_token st);

  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t next_id_ = 1;
  std::map<std::pair<SteadyTime, uint64_t>, std::weak_ptr<Context>> entries_;
  std::jthread thread_;
};

}  // namespace core::internal
