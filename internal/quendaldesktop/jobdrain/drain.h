// The server side of a thread's job queue: per thread at most one drain task
// takes the "loop" and "step" jobs one after the other and runs them through
// the workspace's loop service (chat jobs are left to clients), and the
// queue recovery when a workspace opens. The tasks are owned here and joined
// by Shutdown.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/quendaldesktop/docs/session.h"
#include "internal/quendaldesktop/docs/store.h"
#include "internal/quendaldesktop/jobdrain/session_tasks.h"
#include "internal/quendaldesktop/jobdrain/thread_services.h"
#include "internal/shared/core/context.h"
#include "internal/shared/core/error.h"

namespace quendaldesktop::jobdrain {

class JobRunners;

// What the run engine says before a loop starts, and the block of the
// thread it asks for (called under the thread lock with a fresh record).
// Without a gate no loop is held back.
struct LoopPreflight {
  bool blocked = false;
  std::string warning;
};
struct LoopGate {
  std::function<core::Result<LoopPreflight>(const core::ContextPtr&, const std::string& id,
                                            const std::string& agent_id,
                                            const docs::Session& record)>
      preflight;
  std::function<core::Status(const core::ContextPtr&, docs::Session& record,
                             const std::string& warning)>
      block;
};

class JobDrain {
 public:
  struct Deps {
    ThreadServicesFn threads;
    // The process's table of job runners.
    std::shared_ptr<JobRunners> runners;
    LoopGate gate;
    // How often a loop job looks whether its loop has ended.
    std::chrono::milliseconds loop_poll = std::chrono::milliseconds(500);
    // How long after the opening the queue recovery reads the threads.
    std::chrono::milliseconds recovery_delay = docs::kThreadWorkAfterOpening;
  };
  explicit JobDrain(Deps deps);
  ~JobDrain();
  JobDrain(const JobDrain&) = delete;
  JobDrain& operator=(const JobDrain&) = delete;

  // Runs fn under the thread's job lock with the open workspace's store;
  // fails without a workspace or for an id that can never name a thread.
  core::Status WithJobLock(const std::string& id,
                           const std::function<core::Status(docs::FileStore&)>& fn);
  // Starts or re-arms the thread's drain task.
  void Ensure(const std::string& id);
  // Job recovery, on a task, of every thread the open workspace lists
  // (Deps::recovery_delay from now) with a job queued or running, but
  // those it made since it opened.
  void RecoverQueues();
  // Queues one loop or step job for the run routes and starts the drain.
  // ErrJobBusy while any job of the thread runs.
  core::Result<std::pair<docs::Job, docs::Session>> EnqueueLoopStep(
      const core::ContextPtr& ctx, const std::string& id, const docs::EnqueueJobInput& input);
  // A client's job as it ended, with the thread's active jobs after it.
  struct JobEnd {
    docs::Job job;
    std::vector<docs::Job> active;
    bool ended = false;  // false: nothing was changed
  };
  // Ends a running job for its client (the complete route): completes it
  // with status and error, prunes and saves; the client's hold ends whatever
  // happened, and the drain restarts when server jobs wait behind it.
  core::Result<JobEnd> CompleteClientJob(const core::ContextPtr& ctx, const std::string& id,
                                         const std::string& job_id, const std::string& status,
                                         const std::string& error);
  // The client that claimed the job begins its turn (the chat routes, given
  // the job): true once, while its claim holds; false when the job is not
  // that client's to run now (never claimed, ended, taken back after
  // kClientTurnStart, or begun by another request). An error when the
  // thread cannot be locked (no workspace, an invalid id).
  core::Result<bool> BeginClientTurn(const std::string& id, const std::string& job_id);
  // The same for a job whose client has gone away while running it (a chat
  // stream that ended with its connection): only while a client still holds
  // the job, so that nothing else's job is ended. False when it did nothing.
  bool EndAbandonedClientJob(const std::string& id, const std::string& job_id,
                             const std::string& status, const std::string& error);
  // True while the thread's drain task is alive (for tests).
  bool Alive(const std::string& id);
  JobRunners& runners() { return *runners_; }
  // Cancels and joins every task; later starts are refused.
  void Shutdown();

 private:
  void drain(const core::ContextPtr& ctx, const std::string& id);
  core::Result<JobEnd> endClientJob(const core::ContextPtr& ctx, const std::string& id,
                                    const std::string& job_id, const std::string& status,
                                    const std::string& error, bool only_held);
  void recoverAll(const std::vector<std::string>& ids);
  core::Status execute(const core::ContextPtr& ctx, const std::string& id, const docs::Job& job);
  core::Status runLoopJob(const core::ContextPtr& ctx, const std::string& id, const docs::Job& job);
  core::Status runStepJob(const core::ContextPtr& ctx, const std::string& id, const docs::Job& job);
  bool shouldResumeLoop(loop::Service& service, docs::Store& store, const std::string& id,
                        const docs::Session& record);
  core::Status waitLoopDone(const core::ContextPtr& ctx, loop::Service& service,
                            const std::string& id);

  const ThreadServicesFn threads_;
  const std::shared_ptr<JobRunners> runners_;
  const LoopGate gate_;
  const std::chrono::milliseconds loop_poll_;
  const std::chrono::milliseconds recovery_delay_;
  // Last member: its tasks use the members above and are joined first.
  SessionTasks tasks_{"job drain"};
};

}  // namespace quendaldesktop::jobdrain
