// Live events of the threads: the live agent label a run sets, and the
// snapshot every visible change of a thread publishes to its open streams.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/quendaldesktop/commandapproval/commandapproval.h"
#include "internal/quendaldesktop/jobdrain/thread_services.h"
#include "internal/shared/core/context.h"

namespace sessionevents {
class Hub;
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
  // read).
  void Publish(const std::string& id) const;
  const std::shared_ptr<sessionevents::Hub>& hub() const { return hub_; }

 private:
  const ThreadServicesFn threads_;
  const WaitingApprovalsFn approvals_;
  const std::shared_ptr<sessionevents::Hub> hub_;
  mutable std::mutex mu_;
  std::map<std::string, AgentLiveStatus> live_;
};

}  // namespace quendaldesktop::jobdrain
