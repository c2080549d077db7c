// The loop service of one workspace: at most one loop task per thread, the
// power check before a fresh loop, keep-awake while a loop runs, and the
// manual steps plan, build, review, tests and complete. The tasks run on a
// task group the service owns; Shutdown (or the destructor) cancels and
// joins them.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "internal/quendaldesktop/agents/agent.h"
#include "internal/quendaldesktop/changes/recorder.h"
#include "internal/quendaldesktop/loop/service.h"
#include "internal/quendaldesktop/runner/runner.h"
#include "internal/shared/core/task_group.h"

namespace docs {
class Store;
struct Session;
}  // namespace docs

namespace loop {

using AgentResolver = std::function<core::Result<std::shared_ptr<agents::Agent>>(
    const core::ContextPtr&, const std::string& agent_id)>;
// Runs the test command at a site (a folder, maybe seen through an
// overlay); an error when it could not run (a failing test is a result).
using Runner = std::function<core::Result<runner::Result>(
    const core::ContextPtr&, const runner::Site& site, const std::string& command)>;
using AutonomousFn = std::function<core::Status(const core::ContextPtr&, const std::string& id,
                                                const std::string& agent_id)>;
using LoopChangeFn = std::function<void(const std::string& id)>;

// Whether the machine runs on external power, and the source as display text.
class PowerGuard {
 public:
  virtual ~PowerGuard() = default;
  virtual std::pair<bool, std::string> Plugged(const core::ContextPtr& ctx) = 0;
};

// Keep-awake held for a loop: enabling starts it when it is off and
// remembers that the loop did; disabling stops only what the loop started.
class AwakeController {
 public:
  virtual ~AwakeController() = default;
  // Success means a hold is really in place (the loop's, or one that was on
  // already); otherwise the error says why the machine is not held awake
  // (keep-awake unsupported, or the hold could not start).
  virtual core::Status EnableForLoop(const core::ContextPtr& ctx) = 0;
  virtual void DisableForLoop() = 0;
};

struct ExecuteOpts {
  bool resume = false;
};

inline const core::ErrorKind ErrOnBattery{"plug into power before starting an automatic loop"};

class WorkspaceService : public Service {
 public:
  WorkspaceService(std::shared_ptr<docs::Store> store, AgentResolver resolve, Runner test_runner,
                   std::shared_ptr<changes::Recorder> changes, std::string workspace,
                   std::function<std::string()> test_command);
  ~WorkspaceService() override;
  WorkspaceService(const WorkspaceService&) = delete;
  WorkspaceService& operator=(const WorkspaceService&) = delete;

  // Set before the first start.
  WorkspaceService& WithPowerGuard(std::shared_ptr<PowerGuard> power,
                                   std::shared_ptr<AwakeController> awake);
  WorkspaceService& WithAutonomous(AutonomousFn fn);
  WorkspaceService& WithLoopChange(LoopChangeFn fn);
  // Where the tests step's overlay layers or scratch copies go (outside the
  // workspace); blank: a per-user temp folder.
  WorkspaceService& WithTestRoot(std::string root);

  bool StartRun(const std::string& id, const std::string& goal,
                const std::string& agent_id) override;
  bool StartResumeRun(const std::string& id, const std::string& goal,
                      const std::string& agent_id) override;
  bool IsRunning(const std::string& id) const override;
  core::Result<StepResult> RunStep(const core::ContextPtr& ctx, const std::string& id,
                                   const std::string& agent_id, const std::string& step) override;
  void Shutdown() override;

  // The body of a loop task: the power check of a fresh loop, keep-awake,
  // then the autonomous run function.
  core::Status Execute(const core::ContextPtr& ctx, const std::string& id, const std::string& goal,
                       const std::string& agent_id, ExecuteOpts opts);

  const std::string& workspace() const { return workspace_; }

 private:
  bool start(const std::string& id, const std::string& goal, const std::string& agent_id,
             bool resume);

  // The manual steps (steps.cc).
  struct StepCtx;
  core::Result<std::string> ask(const core::ContextPtr& ctx, const std::string& agent_id,
                                std::string_view mode, std::string_view step_system,
                                std::string_view user);
  core::Result<StepResult> stepPlan(StepCtx& s);
  core::Result<StepResult> stepBuild(StepCtx& s);
  core::Result<StepResult> stepReview(StepCtx& s);
  core::Result<StepResult> stepTests(StepCtx& s);
  core::Result<StepResult> stepComplete(StepCtx& s);
  StepResult fail(StepCtx& s, std::string_view step, const core::Error& err);
  void appendActivity(StepCtx& s, std::string_view line);
  void emit(StepCtx& s, std::string_view kind, std::string_view title, std::string_view status,
            std::string_view detail, const std::vector<std::string>& files);
  void appendLoopMessage(StepCtx& s, std::string_view text);

  const std::shared_ptr<docs::Store> store_;
  const AgentResolver resolve_;
  const Runner test_runner_;
  const std::shared_ptr<changes::Recorder> changes_;
  std::shared_ptr<PowerGuard> power_;
  std::shared_ptr<AwakeController> awake_;
  const std::string workspace_;
  const std::function<std::string()> test_command_;

  mutable std::mutex run_mu_;  // guards running_ only
  std::set<std::string> running_;
  AutonomousFn autonomous_;
  LoopChangeFn on_loop_change_;
  std::string test_root_;

  std::mutex start_mu_;  // guards stopping_: no start once Shutdown began
  bool stopping_ = false;
  // The loop tasks. Declared last: they end before the members they use.
  core::TaskGroup tasks_{"loop task"};
};

std::shared_ptr<WorkspaceService> New(std::shared_ptr<docs::Store> store, AgentResolver resolve,
                                      Runner test_runner,
                                      std::shared_ptr<changes::Recorder> changes,
                                      std::string workspace,
                                      std::function<std::string()> test_command);

}  // namespace loop
