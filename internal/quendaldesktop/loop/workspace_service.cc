/*
 * Runs loops as background tasks, at most one for each thread id, and joins them on shutdown. A
 * start trims the id, lists it in running_ and hands Execute to tasks_; the task takes the id off
 * the list once Execute returns. Execute loads the thread record, turns away a fresh loop on
 * battery, marks the record running, tries for a keep-awake hold and then calls autonomous_.
 * start_mu_ orders starts against Shutdown, while run_mu_ covers only the list of ids.
 */
#include "internal/quendaldesktop/loop/workspace_service.h"

#include "internal/quendaldesktop/agentrun/run.h"
#include "internal/quendaldesktop/docs/store.h"
#include "internal/quendaldesktop/harness/harness.h"
#include "internal/shared/core/strings.h"

namespace loop {
namespace {

// The result of the append is dropped, so an event that cannot be stored never stops a loop.
void emitEvent(const core::ContextPtr& ctx, docs::Store& store, const std::string& id,
               std::string_view title, std::string_view status, std::string_view detail) {
  docs::ActivityEvent ev;
  ev.kind = "message";
  ev.title = std::string(title);
  ev.status = std::string(status);
  ev.detail = std::string(detail);
  (void)store.AppendActivityEvent(ctx, id, std::move(ev));
}

}  // namespace

WorkspaceService::WorkspaceService(std::shared_ptr<docs::Store> store, AgentResolver resolve,
                                   Runner test_runner, std::shared_ptr<changes::Recorder> changes,
                                   std::string workspace, std::function<std::string()> test_command)
    : store_(std::move(store)),
      resolve_(std::move(resolve)),
      test_runner_(std::move(test_runner)),
      changes_(std::move(changes)),
      workspace_(std::move(workspace)),
      test_command_(std::move(test_command)) {}

WorkspaceService::~WorkspaceService() { Shutdown(); }

std::shared_ptr<WorkspaceService> New(std::shared_ptr<docs::Store> store, AgentResolver resolve,
                                      Runner test_runner,
                                      std::shared_ptr<changes::Recorder> changes,
                                      std::string workspace,
                                      std::function<std::string()> test_command) {
  return std::make_shared<WorkspaceService>(std::move(store), std::move(resolve),
                                            std::move(test_runner), std::move(changes),
                                            std::move(workspace), std::move(test_command));
}

// Either pointer may be null: without power Execute skips the battery check, without awake it
// takes no hold. The members are set without a lock, though loop tasks read them.
WorkspaceService& WorkspaceService::WithPowerGuard(std::shared_ptr<PowerGuard> power,
                                                   std::shared_ptr<AwakeController> awake) {
  power_ = std::move(power);
  awake_ = std::move(awake);
  return *this;
}

WorkspaceService& WorkspaceService::WithAutonomous(AutonomousFn fn) {
  autonomous_ = std::move(fn);
  return *this;
}

WorkspaceService& WorkspaceService::WithLoopChange(LoopChangeFn fn) {
  on_loop_change_ = std::move(fn);
  return *this;
}

WorkspaceService& WorkspaceService::WithTestRoot(std::string root) {
  test_root_ = std::move(root);
  return *this;
}

bool WorkspaceService::StartRun(const std::string& id, const std::string& goal,
                                const std::string& agent_id) {
  return start(id, goal, agent_id, false);
}

bool WorkspaceService::StartResumeRun(const std::string& id, const std::string& goal,
                                      const std::string& agent_id) {
  return start(id, goal, agent_id, true);
}

bool WorkspaceService::IsRunning(const std::string& id) const {
  std::lock_guard lock(run_mu_);
  return running_.contains(id);
}

bool WorkspaceService::start(const std::string& raw_id, const std::string& goal,
                             const std::string& agent_id, bool resume) {
  std::string id = core::TrimSpaceCopy(raw_id);
  if (id.empty()) return false;
  // Held until the task is handed over, so Shutdown cannot begin between the stopping_ check and
  // Go.
  std::lock_guard start_lock(start_mu_);
  if (stopping_) return false;
  {
    std::lock_guard lock(run_mu_);
    // Listed before the task exists: a quick task could otherwise erase its id first, and a later
    // insert would leave the thread listed for good.
    if (!running_.insert(id).second) return false;
  }
  bool started = tasks_.Go([this, id, goal, agent_id, resume](const core::ContextPtr& ctx) {
    // Called without run_mu_ held, so the callback may ask IsRunning, which takes that lock.
    if (on_loop_change_) on_loop_change_(id);
    // The outcome is on the thread record; the error is dropped.
    (void)Execute(ctx, id, goal, agent_id, ExecuteOpts{.resume = resume});
    {
      std::lock_guard lock(run_mu_);
      // Erased before the second callback, so a listener that asks then finds the loop gone.
      running_.erase(id);
    }
    if (on_loop_change_) on_loop_change_(id);
  });
  if (!started) {
    std::lock_guard lock(run_mu_);
    // No task will run to take the id off, so it is done here; otherwise later starts for this
    // thread would be refused.
    running_.erase(id);
  }
  return started;
}

// May run twice, as the destructor calls it again after an explicit call. The lock is let go
// before the wait, so a start arriving meanwhile returns false instead of blocking until the loops
// end.
void WorkspaceService::Shutdown() {
  {
    std::lock_guard start_lock(start_mu_);
    stopping_ = true;
  }
  tasks_.Stop();
  tasks_.Wait();
}

core::Status WorkspaceService::Execute(const core::ContextPtr& ctx, const std::string& id,
                                       const std::string& /*goal*/, const std::string& agent_id,
                                       ExecuteOpts opts) {
  if (!store_) return core::Fail("no thread store");
  docs::Session record = TRY(store_->GetSession(ctx, id));
  docs::EnsureUserMessage(record);
  agentrun::RecordSaver save(store_, record, /*ensure_user_message=*/true);
  (void)save(ctx, record);

  bool resume = opts.resume;
  // A plain start with saved progress turns into a resume here, which also exempts it from the
  // power check.
  if (!resume) resume = agentrun::HasSavedProgress(ctx, store_.get(), id);

  std::string source;
  if (!resume && power_) {
    auto [plugged, src] = power_->Plugged(ctx);
    source = src;
    if (!plugged) {
      harness::SetFailure(&record, harness::kOnBattery, {});
      record.status = "blocked";
      docs::MarkStep(record, "complete", "blocked", "Mac is on battery");
      (void)save(ctx, record);
      harness::EmitTerminalFailure(
          ctx, store_.get(), id, "error", std::nullopt, "Loop blocked: Mac is on battery",
          "blocked",
          "Power source: " + source + ". Plug into power before starting an automatic loop.",
          harness::kOnBattery);
      return core::Fail(ErrOnBattery);
    }
  }

  // Saved before the run function is called, so the record shows running while it works.
  record.status = "running";
  (void)save(ctx, record);
  emitEvent(ctx, *store_, id, "Autonomous agent started", "running",
            "Exploring workspace with tools until the goal is done");
  if (!resume && power_) {
    emitEvent(ctx, *store_, id, "Power check: plugged in", "success", "Power source: " + source);
  }

  bool awake_held = false;
  if (awake_) {
    if (auto held = awake_->EnableForLoop(ctx); held) {
      awake_held = true;
      emitEvent(ctx, *store_, id, "Awake enabled", "success",
                "Keeping the machine awake for this loop");
    } else {
      // Said once; the loop runs on without a hold.
      emitEvent(ctx, *store_, id, "Awake unavailable", "skipped",
                "The machine is not kept awake for this loop: " + held.error().message());
    }
  }
  core::Status result = autonomous_ ? autonomous_(ctx, id, agent_id)
                                    : core::Status(core::Fail("no autonomous run configured"));
  if (awake_held) {
    // Reached whether the run succeeded or failed, but only for a hold that EnableForLoop reported
    // as in place.
    awake_->DisableForLoop();
    emitEvent(ctx, *store_, id, "Awake disabled", "success", "Loop finished");
  }
  return result;
}

}  // namespace loop
