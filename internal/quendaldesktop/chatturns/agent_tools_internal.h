// What the workspace tools of one registry share: the services captured when
// the registry was built, the write session, the two skill runners, and the
// helpers several tools use. Only the agent_tools*.cc files include this.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/quendaldesktop/changes/types.h"
#include "internal/quendaldesktop/chatturns/agent_tools.h"
#include "internal/quendaldesktop/files/blocklist.h"
#include "internal/quendaldesktop/skills/skills.h"
#include "internal/shared/agentloop/registry.h"

namespace changes {
class Store;
}
namespace commandrunner {
class Runner;
}
namespace files {
class Browser;
}
namespace gitstore {
class Store;
}
namespace localenv {
class Store;
}

namespace quendaldesktop::chatturns {

// The services a skill reads at call time (the workspace may have been
// switched since the registry was built).
struct SkillServices {
  std::shared_ptr<gitstore::Store> git;
  std::shared_ptr<commandrunner::Runner> commands;
  std::string workspace;
};

struct AgentToolKit {
  const CommandGate* gate = nullptr;
  std::shared_ptr<files::Browser> files;
  std::shared_ptr<gitstore::Store> git;
  std::shared_ptr<commandrunner::Runner> commands;
  std::shared_ptr<localenv::Store> local_env;
  std::shared_ptr<changes::Store> changes;
  std::shared_ptr<chatWriteSession> session;  // may be null
  std::shared_ptr<skills::Runner> skills;     // explore, find, calc, count, list, run_skill
  std::shared_ptr<skills::Runner> bulk;       // bulk_search_replace only
  std::function<SkillServices()> current;

  // Edits can be recorded: a pending-changes store and a write session.
  bool canWrite() const { return changes && session; }
};
using ToolKit = std::shared_ptr<const AgentToolKit>;

// ---- Arguments --------------------------------------------------------------
// A text argument: only a JSON string counts, trimmed; anything else is "".
std::string textArg(const ::agentloop::Args& args, std::string_view key);

// ---- Paths ------------------------------------------------------------------
// AgentBlocked of the path and, when it exists, of the file it really is
// (a link inside the workspace must not lead the agent to a secret).
files::BlockResult agentRefusal(const files::Browser& b, std::string_view rel);
// Existing workspace paths whose base name matches `name`: every exact match
// (any letter case), else the first 5 partial ones.
std::vector<std::string> findByBaseName(const core::ContextPtr& ctx, const files::Browser& b,
                                        std::string_view name);
// The PATH_LOOKUP observation.
std::string formatPathLookup(std::string_view requested, std::string_view name,
                             const std::vector<std::string>& matches);
// The last element of a slash path.
std::string_view baseNameOf(std::string_view path);

// ---- Pending changes of the write session's thread ---------------------------
std::optional<changes::PendingFileChange> pendingProposal(const core::ContextPtr& ctx,
                                                          const AgentToolKit& kit,
                                                          std::string_view path);
std::set<std::string> pendingChildNames(const core::ContextPtr& ctx, const AgentToolKit& kit,
                                        std::string_view dir, const std::set<std::string>& on_disk);

// ---- Skills -----------------------------------------------------------------
skills::Env baseSkillEnv(const core::ContextPtr& ctx, const AgentToolKit& kit,
                         const ::agentloop::Args& args);
core::Result<std::string> runReadOnlySkill(const core::ContextPtr& ctx, const AgentToolKit& kit,
                                           skills::Runner& runner, std::string_view name,
                                           const ::agentloop::Args& args);
core::Result<std::string> runAgentSkill(const core::ContextPtr& ctx, const AgentToolKit& kit,
                                        skills::Runner& runner, std::string_view name,
                                        const ::agentloop::Args& args);

// A tool whose run function gets the kit.
using KitRun = core::Result<std::string> (*)(const core::ContextPtr&, const AgentToolKit&,
                                             const ::agentloop::Args&);
::agentloop::Tool kitTool(std::string name, std::string description, std::string hint, ToolKit kit,
                          KitRun run);

// ---- The tools, one function each, in registration order ---------------------
::agentloop::Tool readFileTool(ToolKit kit);
::agentloop::Tool listFilesTool(ToolKit kit);
::agentloop::Tool searchWorkspaceTool(ToolKit kit);
::agentloop::Tool gitPullTool(ToolKit kit);
::agentloop::Tool gitStatusTool(ToolKit kit);
::agentloop::Tool gitStageTool(ToolKit kit);
::agentloop::Tool gitCompleteMergeTool(ToolKit kit);
::agentloop::Tool gitAbortMergeTool(ToolKit kit);
::agentloop::Tool runCommandTool(ToolKit kit);
::agentloop::Tool proposeChangeTool(ToolKit kit);
::agentloop::Tool deleteFileTool(ToolKit kit);
// explore_path, find_files, calc and count_matches.
std::vector<::agentloop::Tool> readOnlySkillTools(ToolKit kit);
::agentloop::Tool listSkillsTool(ToolKit kit);
::agentloop::Tool runSkillTool(ToolKit kit);
::agentloop::Tool bulkSearchReplaceTool(ToolKit kit);

// The approval gate for a program run on the agent's behalf: empty when it
// may run, the "User rejected command: %s" observation when the user or the
// gate refused it, or the gate's other error.
core::Result<std::optional<std::string>> gateCommand(const core::ContextPtr& ctx,
                                                     const AgentToolKit& kit,
                                                     std::string_view command,
                                                     const std::vector<std::string>& args);

}  // namespace quendaldesktop::chatturns
