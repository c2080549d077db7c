/*
 * Fans published events out to separate subscriber queues. Publish offers a copy to each queue
 * filed under an id, and readers take them out with Wait until the function returned by Subscribe
 * closes their queue. The hub's lock guards the subscriber map and may be held while a queue's
 * lock is taken, never the reverse. Once a queue is closed or woken, it stays so.
 */
#include "internal/quendaldesktop/sessionevents/sessionevents.h"

#include <algorithm>
#include <utility>

#include "internal/shared/jsonutil/json.h"

namespace sessionevents {

bool Snapshot::Terminal() const {
  // A running loop outranks both other conditions, so a finished status still gives false while
  // loop_running is set.
  return !loop_running && (loop_stale || docs::IsTerminal(session.status));
}

jsonutil::Json ToJson(const Snapshot& v) {
  return jsonutil::Object()
      .Put("session", v.session)
      .Put("loopRunning", v.loop_running)
      .Put("loopStale", v.loop_stale)
      .Put("agentLabel", v.agent_label)
      .Put("agentRunning", v.agent_running)
      .PutOmitEmpty("approvals", v.approvals)
      .PutOmitEmpty("folderJobs", v.folder_jobs)
      .Put("events", v.events)
      .Put("at", v.at);
}

bool Queue::TryPut(Event event) {
  {
    std::lock_guard lock(mu_);
    // Tested before the capacity, so puts refused by a closed queue do not add to lost_.
    if (closed_) return false;
    if (items_.size() >= capacity_) {
      ++lost_;
      return false;
    }
    items_.push_back(std::move(event));
  }
  cv_.notify_one();
  return true;
}

size_t Queue::TakeLost() {
  std::lock_guard lock(mu_);
  return std::exchange(lost_, 0);
}

void Queue::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

void Queue::Wake() {
  {
    std::lock_guard lock(mu_);
    woken_ = true;
  }
  cv_.notify_all();
}

Queue::Got Queue::Wait(std::chrono::steady_clock::time_point until, Event& out) {
  std::unique_lock lock(mu_);
  // The predicate is tested before any sleep, so a time already past turns the call into a poll.
  bool ready = cv_.wait_until(lock, until, [&] { return woken_ || closed_ || !items_.empty(); });
  // Waking outranks queued events: they stay in items_, and out is left untouched.
  if (woken_) return Got::kWoken;
  if (!items_.empty()) {
    out = std::move(items_.front());
    items_.pop_front();
    return Got::kEvent;
  }
  if (closed_) return Got::kClosed;
  (void)ready;
  return Got::kTimeout;
}

std::pair<std::shared_ptr<Queue>, std::function<void()>> Hub::Subscribe(const std::string& id,
                                                                        int capacity) {
  auto q = std::make_shared<Queue>(capacity <= 0 ? 8 : static_cast<size_t>(capacity));
  {
    std::lock_guard lock(mu_);
    subs_[id].push_back(q);
  }
  std::weak_ptr<Hub> weak = weak_from_this();
  // The function holds the queue strongly but the hub weakly, so keeping it does not keep the hub
  // alive.
  return {q, [weak, id, q] {
            if (auto hub = weak.lock()) {
              hub->unsubscribe(id, q);
            } else {
              q->Close();
            }
          }};
}

void Hub::unsubscribe(const std::string& id, const std::shared_ptr<Queue>& q) {
  std::lock_guard lock(mu_);
  auto it = subs_.find(id);
  if (it == subs_.end()) return;
  auto& list = it->second;
  auto pos = std::find(list.begin(), list.end(), q);
  if (pos == list.end()) return;
  list.erase(pos);
  q->Close();
  if (list.empty()) subs_.erase(it);
}

void Hub::Publish(const std::string& id, const Event& event) {
  // Held for the whole publish: an unsubscribe never closes a queue in the
  // middle of it, and puts never wait, so the hold is short.
  std::lock_guard lock(mu_);
  auto it = subs_.find(id);
  if (it == subs_.end()) return;
  for (const auto& q : it->second) (void)q->TryPut(event);
}

size_t Hub::Subscribers(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = subs_.find(id);
  return it == subs_.end() ? 0 : it->second.size();
}

std::shared_ptr<Hub> NewHub() { return std::shared_ptr<Hub>(new Hub()); }

}  // namespace sessionevents
