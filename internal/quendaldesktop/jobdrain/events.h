// Live events of the threads: the live agent label a run sets, and the
// snapshot every visible change of a thread publishes to its open streams.
#pragma once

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
#include "internal/quendaldesktop/jobdrain/thread_services.h"
#include "internal/shared/core/context.h"

namespace docs {
struct ThreadChange;
}  // namespace docs

namespace sessionevents {
class Hub;
class Queue;
struct Snapshot;
}  // namespace sessionevents

namespace quendaldesktop::jobdrain {

// The live agent label of one thread (written by runs, read by threads).
struct AgentLiveStatus {
  std::string label;
  bool running = false;
};

// The questions that wait in one thread (see commandapproval::Manager).
using WaitingApprovalsFn = std::function<std::vector<commandapproval::Pending>(const std::string&)>;

class ThreadEvents {
 public:
  // Without `approvals` a snapshot lists no waiting questions.
  explicit ThreadEvents(ThreadServicesFn threads, WaitingApprovalsFn approvals = {});
  ~ThreadEvents();
  ThreadEvents(const ThreadEvents&) = delete;
  ThreadEvents& operator=(const ThreadEvents&) = delete;

  AgentLiveStatus Live(const std::string& id) const;
  // Sets the label ("" clears it) and publishes the thread's snapshot.
  void SetLive(const std::string& id, const std::string& label);
  // Drops the label of a thread that is gone (nothing is published).
  void Forget(const std::string& id);
  // The thread's state for its event stream; nothing without a workspace or
  // a readable thread.
  std::optional<sessionevents::Snapshot> Snapshot(const core::ContextPtr& ctx,
                                                  const std::string& id) const;
  // Publishes the thread's snapshot to its open streams (none: nothing is
  // read). A change may be published from several tasks at once: the
  // snapshots of one thread reach its streams in the order they were read,
  // so the last one a stream gets is never older than the last change.
  // `type` names the frames ("status"; "changes" when the thread's pending
  // changes changed, so that a page reads them again).
  void Publish(const std::string& id, std::string_view type = "status") const;

  // A stream's start: subscribes a queue of `capacity` to the thread and
  // reads its first snapshot in one step, so every change after that
  // snapshot reaches the queue. Without a snapshot nothing is subscribed.
  std::optional<sessionevents::Snapshot> Follow(const core::ContextPtr& ctx, const std::string& id,
                                                int capacity,
                                                std::shared_ptr<sessionevents::Queue>& queue,
                                                std::function<void()>& unsubscribe) const;
  // Reads the thread's snapshot afresh into one stream's queue, in order
  // with what is published to it (the stream's own periodic refresh). False
  // without a snapshot.
  bool Refresh(const core::ContextPtr& ctx, const std::string& id,
               sessionevents::Queue& queue) const;
  const std::shared_ptr<sessionevents::Hub>& hub() const { return hub_; }

  // Tells the workspace's thread-list streams that a thread was made, saved
  // or deleted through the store of the threads folder `source` ("made",
  // "changed" or "deleted", with the record's listing fields). Reads
  // nothing, never waits, and does nothing while no stream follows.
  void PublishThreadChange(const std::string& source, const docs::ThreadChange& change) const;
  // A thread-list stream's start: a queue of `capacity` that gets every
  // change published from now on.
  std::pair<std::shared_ptr<sessionevents::Queue>, std::function<void()>> FollowThreadList(
      int capacity) const;

 private:
  const ThreadServicesFn threads_;
  const WaitingApprovalsFn approvals_;
  const std::shared_ptr<sessionevents::Hub> hub_;
  struct Publishing;
  // Runs fn while no other publisher, follower or refresh of the thread
  // runs.
  void inTurn(const std::string& id, const std::function<void()>& fn) const;

  mutable std::mutex mu_;
  std::map<std::string, AgentLiveStatus> live_;
  // One per thread that is being published now, held from reading its
  // snapshot until the hub has it.
  mutable std::map<std::string, std::shared_ptr<Publishing>> publishing_;
};

}  // namespace quendaldesktop::jobdrain
