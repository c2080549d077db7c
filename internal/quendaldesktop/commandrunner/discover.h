// Discovery of one-click commands: a rule-based scan of the workspace's build
// files, and an AI pass that suggests more commands from a short manifest and
// keeps only those passing the same safety filter. Every command found is one
// allowlisted executable plus an explicit argument list.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/shared/core/context.h"
#include "internal/shared/core/error.h"
#include "internal/shared/jsonutil/json.h"

namespace agents {
class Agent;
}

namespace commandrunner {

class ScanTree;  // fswalk.h

struct QuickCommand {
  std::string id;
  std::string label;
  std::string command;
  std::vector<std::string> args;
  std::string cwd;  // relative to the workspace, "/" separators; "" is the root
  std::string description;

  bool operator==(const QuickCommand&) const = default;
};

jsonutil::Json ToJson(const QuickCommand& c);
core::Status FromJson(const jsonutil::Json& j, QuickCommand& c);

// Folder names the scans never enter.
inline constexpr std::string_view scanSkipDirs[] = {
    ".git", "node_modules", "vendor", "dist", "build", ".quendal", "target", "__pycache__",
};
bool isScanSkipDir(std::string_view name);
inline constexpr int maxScanDepth = 4;
inline constexpr size_t maxScriptCommands = 24;
inline constexpr size_t maxMakeTargets = 20;

// The one-click commands of the workspace: the root's, then those of each
// project root found up to four levels down, sorted by cwd then label.
std::vector<QuickCommand> ScanRunnableCommands(const std::string& workspace);
// The same, ended early (with what was found so far) once `ctx` ends.
std::vector<QuickCommand> ScanRunnableCommands(const core::ContextPtr& ctx,
                                               const std::string& workspace);
// The same over a tree a caller scans for more (its ignore files read once).
std::vector<QuickCommand> ScanRunnableCommands(ScanTree& tree);
inline std::vector<QuickCommand> DetectQuickCommands(const std::string& workspace) {
  return ScanRunnableCommands(workspace);
}

// The manifest of build files shown to the model.
std::string RepoManifest(const std::string& workspace);

// Asks the model for more commands and keeps the safe, new ones in reply
// order. Errors: "agent and workspace required", the agent's own error,
// "parse AI commands: ...".
core::Result<std::vector<QuickCommand>> DiscoverWithAI(const core::ContextPtr& ctx,
                                                       agents::Agent* agent,
                                                       const std::string& workspace);

// Static then extra, keeping the first entry of each non-empty id.
std::vector<QuickCommand> MergeCommands(const std::vector<QuickCommand>& static_list,
                                        const std::vector<QuickCommand>& extra);

// ---- Pieces with a fixed meaning, exposed for the test discovery and tests.

// The JSON array inside a model reply, or "[]" when there is none.
std::string extractJSONArray(std::string_view reply);
// The folder holds go.mod, package.json, pyproject.toml, Cargo.toml or
// Makefile.
bool isProjectMarkerDir(const std::string& dir);
// "pnpm", "yarn" or "npm" by the lock file present.
std::string detectPackageManager(const std::string& dir);
// Script names of a package.json in byte order; none when the file cannot be
// read or parsed or a script is not text.
std::vector<std::string> packageScripts(const std::string& path);
// Target names of a Makefile in byte order; none when unreadable.
std::vector<std::string> sortedMakeTargets(const std::string& path);
// Calls fn(absolute, relative) for each project root below the workspace,
// without descending into it.
void walkProjectRoots(const std::string& workspace,
                      const std::function<void(const std::string&, const std::string&)>& fn);
// No argument holds ";", "&", "|", "`" or "$".
bool argsAreSafe(const std::vector<std::string>& args);
// Parses a model's JSON list of commands (case-insensitive member names,
// unknown members ignored, a wrongly typed member fails the whole list).
core::Result<std::vector<QuickCommand>> parseQuickCommands(std::string_view text);
// The command, a blank and the arguments joined by blanks.
std::string defaultLabel(const QuickCommand& c);

}  // namespace commandrunner
