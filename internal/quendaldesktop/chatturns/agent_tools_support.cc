// Helpers the workspace tools share: argument reading, the agent's path
// checks and look-ups, the thread's pending changes, and skill execution.
#include <fmt/core.h>

#include <climits>
#include <cstdlib>

#include "internal/quendaldesktop/changes/store.h"
#include "internal/quendaldesktop/chatturns/agent_tools_internal.h"
#include "internal/quendaldesktop/chatturns/command_gate.h"
#include "internal/quendaldesktop/commandrunner/commandrunner.h"
#include "internal/quendaldesktop/files/browser.h"
#include "internal/quendaldesktop/safepath/safepath.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/core/unicase.h"

namespace quendaldesktop::chatturns {
namespace {

constexpr int kLookupLimit = 25;
constexpr size_t kPartialMatches = 5;

}  // namespace

::agentloop::Tool kitTool(std::string name, std::string description, std::string hint, ToolKit kit,
                          KitRun run) {
  return {std::move(name), std::move(description), std::move(hint),
          [kit = std::move(kit), run](const core::ContextPtr& ctx, const ::agentloop::Args& args) {
            return run(ctx, *kit, args);
          }};
}

std::string textArg(const ::agentloop::Args& args, std::string_view key) {
  auto it = args.find(std::string(key));
  if (it == args.end() || !it->second.is_string()) return "";
  return core::TrimSpaceCopy(it->second.get<std::string>());
}

std::string_view baseNameOf(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

files::BlockResult agentRefusal(const files::Browser& b, std::string_view rel) {
  files::BlockResult direct = files::AgentBlocked(rel);
  if (direct.blocked || rel.empty()) return direct;
  auto abs = safepath::Join(b.root(), rel);
  if (!abs) return direct;
  auto real = core::RealPath(*abs);
  auto root = core::RealPath(b.root());
  if (!real || !root || *real == *root) return direct;
  std::string prefix = *root == "/" ? "/" : *root + "/";
  if (!real->starts_with(prefix)) return direct;  // the browser refuses it
  // The file it really is, by name and by what it begins with.
  return files::AgentBlockedFile(*root, std::string_view(*real).substr(prefix.size()));
}

std::vector<std::string> findByBaseName(const core::ContextPtr& ctx, const files::Browser& b,
                                        std::string_view name_in) {
  std::string_view name = core::TrimSpace(name_in);
  if (name.empty()) return {};
  auto found = b.FindFiles(ctx, name, kLookupLimit, "");
  if (!found || !found->has_value()) return {};
  std::string want = core::ToLower(name);
  std::vector<std::string> exact, partial;
  for (const auto& m : **found) {
    if (files::AgentBlocked(m.path).blocked) continue;
    (core::ToLower(baseNameOf(m.path)) == want ? exact : partial).push_back(m.path);
  }
  if (!exact.empty()) return exact;
  if (partial.size() > kPartialMatches) partial.resize(kPartialMatches);
  return partial;
}

std::string formatPathLookup(std::string_view requested, std::string_view name,
                             const std::vector<std::string>& matches) {
  std::vector<std::string> lines;
  lines.reserve(matches.size());
  for (const auto& m : matches) lines.push_back("- " + m);
  return fmt::format(
      "PATH_LOOKUP: {} was not an exact readable path. Existing workspace paths matching {}:\n{}"
      "\n\nNext step: use one of those exact paths verbatim in the next tool call; do not invent "
      "another path.",
      requested, core::GoQuote(name), core::Join(lines, "\n"));
}

namespace {

// The thread's pending files by path; none without a store, a session with
// a thread, or a readable change file. Never creates a thread.
std::map<std::string, changes::PendingFileChange> pendingFiles(const core::ContextPtr& ctx,
                                                               const AgentToolKit& kit) {
  if (!kit.changes || !kit.session) return {};
  std::string id = core::TrimSpaceCopy(kit.session->id);
  if (id.empty()) return {};
  auto pending = kit.changes->PendingByPath(ctx, id);
  if (!pending) return {};
  return std::move(*pending);
}

}  // namespace

std::optional<changes::PendingFileChange> pendingProposal(const core::ContextPtr& ctx,
                                                          const AgentToolKit& kit,
                                                          std::string_view path) {
  auto pending = pendingFiles(ctx, kit);
  auto it = pending.find(std::string(path));
  if (it == pending.end()) return std::nullopt;
  return it->second;
}

std::set<std::string> pendingChildNames(const core::ContextPtr& ctx, const AgentToolKit& kit,
                                        std::string_view dir,
                                        const std::set<std::string>& on_disk) {
  std::set<std::string> names;
  std::string prefix = dir.empty() ? "" : std::string(dir) + "/";
  for (const auto& [path, change] : pendingFiles(ctx, kit)) {
    if (change.change_type == "deleted" || !path.starts_with(prefix)) continue;
    std::string rest = path.substr(prefix.size());
    if (rest.empty() || rest.find('/') != std::string::npos || on_disk.contains(rest)) continue;
    names.insert(rest);
  }
  return names;
}

skills::Env baseSkillEnv(const core::ContextPtr& ctx, const AgentToolKit& kit,
                         const ::agentloop::Args& args) {
  SkillServices now = kit.current ? kit.current() : SkillServices{};
  skills::Env env;
  env.ctx = ctx;
  env.files = kit.files;
  env.git = now.git;
  env.commands = now.commands;
  if (const CommandGate* gate = kit.gate) {
    env.approve = [gate](const core::ContextPtr& c, const commandrunner::Request& req) {
      return gate->EnsureAllowed(c, req);
    };
  }
  env.workspace = now.workspace;
  env.args = skills::Args(args.begin(), args.end());
  return env;
}

namespace {

core::Result<std::string> executeSkill(skills::Runner& runner, skills::Env& env,
                                       std::string_view name) {
  auto [result, status] = runner.Execute(&env, name);
  if (!status) {
    if (!result.message.empty()) return result.message;
    return std::unexpected(status.error());
  }
  return result.message;
}

}  // namespace

core::Result<std::string> runReadOnlySkill(const core::ContextPtr& ctx, const AgentToolKit& kit,
                                           skills::Runner& runner, std::string_view name,
                                           const ::agentloop::Args& args) {
  skills::Env env = baseSkillEnv(ctx, kit, args);
  return executeSkill(runner, env, name);
}

core::Result<std::string> runAgentSkill(const core::ContextPtr& ctx, const AgentToolKit& kit,
                                        skills::Runner& runner, std::string_view name,
                                        const ::agentloop::Args& args) {
  std::string thread = TRY(kit.session->ensure());
  skills::Env env = baseSkillEnv(ctx, kit, args);
  env.changes = kit.changes;
  env.session_id = thread;
  return executeSkill(runner, env, name);
}

}  // namespace quendaldesktop::chatturns
