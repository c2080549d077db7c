// Live events of threads: a hub through which every visible change of a
// thread is published as a fresh snapshot to the open event streams of that
// thread. Publishing never waits: each subscriber has a bounded queue, and a
// full queue loses the event for that subscriber only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/quendaldesktop/commandapproval/commandapproval.h"
#include "internal/quendaldesktop/docs/session.h"

namespace sessionevents {

// The state of one thread as the live view shows it.
struct Snapshot {
  docs::Session session;
  bool loop_running = false;
  bool loop_stale = false;
  std::string agent_label;
  bool agent_running = false;
  // The commands of the thread's turns that wait for an answer ("approvals",
  // left out when none): a page that shows one drops it once it is gone.
  std::vector<commandapproval::Pending> approvals;
  // The active jobs that came with the folder ("folderJobs", left out when
  // none): shown for what they are, run only after the user's answer.
  std::vector<docs::FolderJob> folder_jobs;
  // The whole activity log; absent (null) when it could not be read.
  std::optional<std::vector<docs::ActivityEvent>> events;
  std::string at;

  // No loop runs and the record is at rest: stale, or a terminal status.
  bool Terminal() const;
};

jsonutil::Json ToJson(const Snapshot& v);

// One published event: the frame's name and its snapshot.
struct Event {
  std::string type;
  Snapshot snapshot;
  // Who published it where several may (the threads folder of the store a
  // thread-list change came from); empty otherwise.
  std::string source;
};

// The hub's channel of the workspace's thread list (threads made, changed
// and deleted), beside the threads' own: no thread has an empty id.
inline constexpr std::string_view kThreadListChannel = "";

// A subscriber's bounded first-in-first-out queue.
class Queue {
 public:
  explicit Queue(size_t capacity) : capacity_(capacity) {}

  // Puts the event when there is room; never waits. False when full or
  // closed.
  bool TryPut(Event event);
  void Close();
  // Makes every later Wait return kWoken at once (the stream's request
  // ended).
  void Wake();

  enum class Got { kEvent, kClosed, kTimeout, kWoken };
  // Waits until an event is there, the queue is closed or woken, or the
  // time comes. Events still queued are handed out before kClosed.
  Got Wait(std::chrono::steady_clock::time_point until, Event& out);

  size_t capacity() const { return capacity_; }
  // How many events a full queue turned away since the last call (a
  // follower that missed some reads the whole state again).
  size_t TakeLost();

 private:
  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Event> items_;
  bool closed_ = false;
  bool woken_ = false;
  size_t lost_ = 0;
};

class Hub : public std::enable_shared_from_this<Hub> {
 public:
  // A new queue (capacity 8 when 0 or less is asked) at the end of the
  // thread's list, and the function that removes and closes it: when the
  // list becomes empty the thread's entry goes too; a second call changes
  // nothing.
  std::pair<std::shared_ptr<Queue>, std::function<void()>> Subscribe(const std::string& id,
                                                                     int capacity);
  // Offers the event to every queue of the thread, in subscription order.
  void Publish(const std::string& id, const Event& event);
  // Number of open subscriptions of a thread (0 when it has no entry).
  size_t Subscribers(const std::string& id) const;

 private:
  friend  // An empty hub; the only way to make one.
      std::shared_ptr<Hub>
      NewHub();
  Hub() = default;
  void unsubscribe(const std::string& id, const std::shared_ptr<Queue>& q);

  mutable std::mutex mu_;
  std::map<std::string, std::vector<std::shared_ptr<Queue>>> subs_;
};

// An empty hub; the only way to make one.
std::shared_ptr<Hub> NewHub();

}  // namespace sessionevents
