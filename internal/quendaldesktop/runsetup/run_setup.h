// What autonomous runs need: the context budget of an agent, the run
// configuration of a thread, the test command and its runner, the preflight
// check, the loop service of a workspace with its power guard and
// keep-awake, and the default loop gate of the job drain.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "internal/quendaldesktop/jobdrain/drain.h"
#include "internal/shared/core/context.h"
#include "internal/shared/core/error.h"

namespace agents {
struct Config;
}
namespace agentloop {
class Registry;
}
namespace agentrun {
struct Budget;
struct Config;
struct PreflightResult;
}  // namespace agentrun
namespace awake {
class Manager;
}
namespace changes {
class Store;
}
namespace config {
class FileStore;
}
namespace docs {
class FileStore;
struct Session;
}  // namespace docs
namespace loop {
class Service;
}
namespace resources {
class Monitor;
}
namespace runner {
struct Result;
struct Site;
}  // namespace runner

namespace quendaldesktop {
namespace jobdrain {
class ThreadEvents;
}
namespace workspacescope {
class WorkspaceScope;
}

namespace runsetup {

class AgentResolver;

// The time limit of a run's test step; tests shorten it with
// SetTestStepTimeout.
inline constexpr std::chrono::seconds kTestStepTimeout{180};
void SetTestStepTimeout(std::chrono::seconds limit);

// What the tool registry of one run round is built for.
struct LoopToolsScope {
  std::string workspace;
  std::string session_id;
  std::string goal;
};
using LoopToolsFactory =
    std::function<void(const core::ContextPtr&, const LoopToolsScope&, ::agentloop::Registry&)>;
// Makes the loop service of each workspace as it opens.
using LoopServiceFactory = std::function<std::shared_ptr<loop::Service>(
    const std::string& ws, const std::shared_ptr<docs::FileStore>& store)>;

class RunSetup {
 public:
  struct Deps {
    std::shared_ptr<config::FileStore> cfg;
    std::shared_ptr<awake::Manager> awake;
    // The resource limits (none: no cap on the context).
    std::shared_ptr<resources::Monitor> resources;
    // The workspace tools of one run round, writing into its thread.
    std::function<::agentloop::Registry(const LoopToolsScope&)> workspace_tools;
    // Test seams: tools in place of the workspace tools, the loop service
    // of every workspace, and the power-supply tree ("" the system's).
    LoopToolsFactory loop_tools;
    LoopServiceFactory loop_service;
    std::string power_root;
    // Where verifications put their overlay layers and scratch copies
    // (outside every workspace); blank: a per-user temp folder.
    std::string test_root;
  };
  // The resolver, the scope and the events outlive the RunSetup.
  RunSetup(const AgentResolver& agents, const workspacescope::WorkspaceScope& scope,
           jobdrain::ThreadEvents& events, Deps deps);

  // The context budget of an agent's loops, and the agent's profile.
  core::Result<std::pair<agentrun::Budget, agents::Config>> LoopContextBudget(
      const core::ContextPtr& ctx, std::string_view agent_id) const;
  // The run configuration of a thread, for the thread's own agent.
  core::Result<agentrun::Config> AgentrunConfig(const core::ContextPtr& ctx,
                                                const std::string& id) const;
  // The preflight check of a thread's loop (the agent id trimmed, else the
  // thread's), with the agent's display name.
  core::Result<agentrun::PreflightResult> LoopPreflight(const core::ContextPtr& ctx,
                                                        const std::string& id,
                                                        const std::string& agent_id,
                                                        const docs::Session& record) const;
  // Runs a test command line (split at white space, no shell) in the site's
  // folder (through its overlay, when it has one) with the workspace's
  // variables and masking; a command that cannot run is an error, a failing
  // one a result.
  core::Result<runner::Result> RunTest(const core::ContextPtr& ctx, const runner::Site& site,
                                       const std::string& command) const;
  // The settings' test command; "" when they cannot be read.
  std::string TestCommand() const;
  // The loop service's autonomous run function.
  core::Status RunAutonomousSession(const core::ContextPtr& ctx, const std::string& id,
                                    const std::string& agent_id) const;
  // The loop service of a workspace as it opens.
  std::shared_ptr<loop::Service> MakeLoopService(
      const std::string& ws, const std::shared_ptr<docs::FileStore>& store,
      const std::shared_ptr<changes::Store>& pending) const;
  // The job drain's preflight: the real check, and a block that keeps the
  // thread's progress.
  jobdrain::LoopGate DefaultLoopGate() const;
  // The power-supply tree the loop service and the step route read.
  std::string PowerSupplyRoot() const;

 private:
  agentrun::Config runConfigFor(const std::string& ws,
                                const std::shared_ptr<docs::FileStore>& store,
                                const std::string& id, const std::string& goal,
                                agentrun::Budget budget) const;

  const AgentResolver& agents_;
  const workspacescope::WorkspaceScope& scope_;
  jobdrain::ThreadEvents& events_;
  const Deps deps_;
};

}  // namespace runsetup
}  // namespace quendaldesktop
