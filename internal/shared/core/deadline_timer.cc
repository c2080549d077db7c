#include "internal/shared/core/deadline_timer.h"

namespace core::internal {

DeadlineTimer::DeadlineTimer() : thread_([this](std::stop_token st) { Loop(st); }) {}

DeadlineTimer::~DeadlineTimer() {
  // Asked under the lock: the thread is either before its check (and sees
  // the request) or waiting (and is woken). Asked outside it, the request
  // could fall between the check and the wait, and the join below would
  // wait for good (an exit that hung).
  {
    std::lock_guard lock(mu_);
    thread_.request_stop();
  }
  cv_.notify_all();
}

uint64_t DeadlineTimer::Add(SteadyTime at, std::weak_ptr<Context> ctx) {
  std::lock_guard lock(mu_);
  uint64_t id = next_id_++;
  entries_.emplace(std::make_pair(at, id), std::move(ctx));
  cv_.notify_all();
  return id;
}

void DeadlineTimer::Remove(SteadyTime at, uint64_t id) {
  std::lock_guard lock(mu_);
  entries_.erase(std::make_pair(at, id));
}

void DeadlineTimer::Loop(std::stop_token st) {
  std::unique_lock lock(mu_);
  while (!st.stop_requested()) {
    if (entries_.empty()) {
      cv_.wait(lock);
      continue;
    }
    auto first = entries_.begin();
    // Copied: the entry may be removed while the lock is released.
    SteadyTime at = first->first.first;
    if (at > std::chrono::steady_clock::now()) {
      cv_.wait_until(lock, at);
      continue;
    }
    std::weak_ptr<Context> weak = first->second;
    entries_.erase(first);
    lock.unlock();
    if (auto ctx = weak.lock()) ctx->CancelWith(Error(kDeadlineExceeded));
    lock.lock();
  }
}

}  // namespace core::internal
