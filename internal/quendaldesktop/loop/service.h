// The loop service of one opened workspace, as the job queue and the live
// events reach it: starting and resuming a thread's autonomous loop, asking
// whether it runs, and running one manual step. WorkspaceService
// (workspace_service.h) is the implementation; the application holds at most
// one per workspace.
#pragma once

#include <string>
#include <string_view>

#include "internal/shared/core/context.h"
#include "internal/shared/core/error.h"

namespace loop {

// What a manual step reports; the job drain reads only the error.
struct StepResult {
  std::string step;
  std::string status;  // "complete", "blocked" or "failed"
  std::string summary;
  std::string output;
  bool operator==(const StepResult&) const = default;
};

class Service {
 public:
  virtual ~Service();

  // Start a loop task for the thread (afresh, or resuming its saved
  // progress); false when the id is blank or a loop already runs for it.
  // The loop's outcome goes into the thread record, not to the caller.
  virtual bool StartRun(const std::string& id, const std::string& goal,
                        const std::string& agent_id) = 0;
  virtual bool StartResumeRun(const std::string& id, const std::string& goal,
                              const std::string& agent_id) = 0;
  // Whether a loop task of the thread is alive.
  virtual bool IsRunning(const std::string& id) const = 0;
  // Runs the manual step "plan", "build", "review", "tests" or "complete"
  // to its end; any other step fails with "unknown step: %q".
  virtual core::Result<StepResult> RunStep(const core::ContextPtr& ctx, const std::string& id,
                                           const std::string& agent_id,
                                           const std::string& step) = 0;

  // Stops the loop tasks and waits for them (shutdown, workspace switch);
  // starts are refused afterwards. Never call it from a loop task.
  virtual void Shutdown() {}

  // A record left "running" by a loop task that no longer exists.
  bool IsStaleRunning(const std::string& id, std::string_view status) const {
    return status == "running" && !IsRunning(id);
  }
};

}  // namespace loop
