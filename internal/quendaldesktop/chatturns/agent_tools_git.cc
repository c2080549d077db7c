// The git tools: pull, status, stage, complete and abort a merge. The three
// that change the repository pass the command approval gate first, like any
// command the agent runs.
#include <fmt/core.h>

#include "internal/quendaldesktop/chatturns/agent_tools_internal.h"
#include "internal/quendaldesktop/gitstore/gitstore.h"
#include "internal/shared/core/strings.h"

namespace quendaldesktop::chatturns {
namespace {

// Runs git operations for the agent and turns their outcomes into text it can act on. Pull, merge
// completion and merge abort share one shape: check that git is available, ask gateCommand(), then
// call the store. Status and stage do not ask the gate; stage filters paths through the agent's
// blocklist instead. The texts lead from one tool to the next: a conflicted pull points to
// git_status or git_stage, and a merge ends with git_complete_merge.
constexpr std::string_view kNoGit = "Git is not available in this workspace.";

core::Result<std::string> gitPull(const core::ContextPtr& ctx, const AgentToolKit& kit,
                                  const ::agentloop::Args&) {
  const gitstore::Store& git = *kit.git;
  if (!git.Available(ctx)) return std::string(kNoGit);
  // There are two ways out before Pull runs: TRY passes on a gate error, and a filled optional is
  // the rejection text, returned as a normal result.
  if (auto refused = TRY(gateCommand(ctx, kit, "git", {"pull"}))) return *refused;
  auto pulled = git.Pull(ctx);
  // An error here means Pull gave no result at all. A git that ran and failed arrives below as a
  // non-zero exit_code with its output.
  if (!pulled) return std::unexpected(pulled.error());
  const std::string& out = pulled->output;
  if (pulled->exit_code == 0) {
    return out.empty() ? std::string("Pull completed — already up to date.") : out;
  }
  // A non-zero exit may be a conflict rather than a failure, so the merge state decides. Exit 1
  // with one unmerged file gives a normal result with the next steps; exit 1 with no merge in
  // progress and nothing unmerged gives an error.
  auto [state, ignored] = git.MergeState(ctx);
  if (state.in_progress || !state.unmerged.empty()) {
    if (out.empty()) {
      return std::string(
          "Pull stopped with merge conflicts. Use git_status to list unmerged files.");
    }
    return out + "\n\nMerge conflicts — resolve each file, git_stage, then git_complete_merge.";
  }
  if (out.empty()) return core::Failf("git pull failed with exit code {}", pulled->exit_code);
  return core::Failf("git pull failed (exit {}): {}", pulled->exit_code, out);
}

core::Result<std::string> gitStatus(const core::ContextPtr& ctx, const AgentToolKit& kit,
                                    const ::agentloop::Args&) {
  const gitstore::Store& git = *kit.git;
  if (!git.Available(ctx)) return std::string(kNoGit);
  std::string text;
  // A failing merge-state read still gives what it found; it is not fatal.
  auto [state, ignored] = git.MergeState(ctx);
  if (state.in_progress) {
    text += "MERGE IN PROGRESS";
    if (!state.message.empty()) text += ": " + state.message;
    text += "\n";
    // A merge with no unmerged files that still cannot complete gets the heading line alone.
    if (!state.unmerged.empty()) {
      text += fmt::format("{} unmerged file(s):\n", state.unmerged.size());
      for (const auto& p : state.unmerged) text += "  conflict\t" + p + "\n";
      text +=
          "\nResolve conflicts (edit markers or propose_change), then git_stage each file before "
          "completing the merge.\n";
    } else if (state.can_complete) {
      text += "All conflicts resolved — use git_complete_merge to finish.\n";
    }
  }
  std::vector<gitstore::StatusEntry> entries = TRY(git.StatusEntries(ctx));
  // The text is filled so far only when a merge is in progress, so testing it keeps such a merge
  // from being reported as a clean tree when there are no changed entries.
  if (entries.empty() && text.empty()) return std::string("Working tree clean (no changes).");
  if (!entries.empty()) {
    text += fmt::format("{} changed file(s):\n", entries.size());
    for (const auto& e : entries) text += e.category + "\t" + e.path + "\n";
  }
  // The diff stat is an extra: a failed or blank one is left out, while a StatusEntries error
  // above ends the call.
  if (auto stat = git.DiffStat(ctx); stat && !core::TrimSpace(*stat).empty()) {
    text += "\n" + core::TrimSpaceCopy(*stat);
  }
  while (text.ends_with('\n')) text.pop_back();
  return text;
}

core::Result<std::string> gitStage(const core::ContextPtr& ctx, const AgentToolKit& kit,
                                   const ::agentloop::Args& args) {
  const gitstore::Store& git = *kit.git;
  if (!git.Available(ctx)) return std::string(kNoGit);
  std::string path = textArg(args, "path");
  if (path.empty()) return core::Fail("path is required");
  // Staging is a step towards a commit: secrets stay out of it, also when
  // they are reached through a link.
  auto refusal = [&](std::string_view rel) {
    return kit.files ? agentRefusal(*kit.files, rel) : files::AgentBlocked(rel);
  };
  // The path as given is judged before candidates are listed, so a blocked file named outright is
  // answered here.
  if (auto refused = refusal(path); refused.blocked) {
    return fmt::format("Cannot stage {}: {}", path, refused.reason);
  }
  // A folder, "." or any path that names more than one file is staged file
  // by file, leaving out each one the agent may not touch.
  std::vector<std::string> candidates = TRY(git.StageCandidates(ctx, path));
  // The single-file route needs either no candidates or one that equals the normalised path. For
  // "src" with the lone candidate "src/a.go" the two differ, so the file goes through the loop
  // below; only "src" has been judged so far, not the file inside it.
  auto clean = gitstore::safeRel(path);
  bool one_file =
      candidates.empty() || (candidates.size() == 1 && clean && candidates[0] == *clean);
  if (one_file) {
    std::string out = TRY(git.StagePath(ctx, path));
    if (!core::TrimSpace(out).empty()) return out;
    return "Staged " + path;
  }
  std::vector<std::string> kept;
  std::string refused_lines;
  for (const auto& f : candidates) {
    if (auto refused = refusal(f); refused.blocked) {
      refused_lines += fmt::format("\nCannot stage {}: {}", f, refused.reason);
    } else {
      kept.push_back(f);
    }
  }
  // The candidates are not empty here, so an empty kept list means each one was refused and
  // refused_lines holds at least one line. substr(1) drops the newline that starts the first.
  if (kept.empty()) return refused_lines.substr(1);
  std::string out = core::TrimSpaceCopy(TRY(git.StagePaths(ctx, kept)));
  // With three candidates under "src" and one refused, the answer is "Staged 2 file(s) from src",
  // then any git output, then the "Cannot stage" line, so a partial result is visible to the
  // agent.
  std::string text = fmt::format("Staged {} file(s) from {}", kept.size(), path);
  if (!out.empty()) text += "\n" + out;
  return text + refused_lines;
}

core::Result<std::string> gitCompleteMerge(const core::ContextPtr& ctx, const AgentToolKit& kit,
                                           const ::agentloop::Args& args) {
  const gitstore::Store& git = *kit.git;
  if (!git.Available(ctx)) return std::string(kNoGit);
  if (auto refused = TRY(gateCommand(ctx, kit, "git", {"merge", "--continue"}))) return *refused;
  // The message is optional: textArg gives "" when it is absent, and that is passed on rather than
  // treated as an error.
  gitstore::CommitResult done = TRY(git.CompleteMerge(ctx, textArg(args, "message")));
  std::string out = core::TrimSpaceCopy(done.output);
  if (out.empty()) return fmt::format("Merge complete ({})", done.sha);
  return fmt::format("Merge complete ({})\n{}", done.sha, out);
}

core::Result<std::string> gitAbortMerge(const core::ContextPtr& ctx, const AgentToolKit& kit,
                                        const ::agentloop::Args&) {
  const gitstore::Store& git = *kit.git;
  if (!git.Available(ctx)) return std::string(kNoGit);
  if (auto refused = TRY(gateCommand(ctx, kit, "git", {"merge", "--abort"}))) return *refused;
  std::string out = core::TrimSpaceCopy(TRY(git.AbortMerge(ctx)));
  return out.empty() ? std::string("Merge aborted.") : out;
}

}  // namespace

::agentloop::Tool gitPullTool(ToolKit kit) {
  return kitTool("git_pull",
                 "Fetch and merge remote changes (`git pull`). Fails with merge conflicts if the "
                 "remote diverged.",
                 "{}", std::move(kit), gitPull);
}

::agentloop::Tool gitStatusTool(ToolKit kit) {
  // The names git_status, git_stage and git_complete_merge are also written into the result texts
  // above, so renaming a tool means changing those texts too.
  return kitTool("git_status", "Show changed files in the workspace git repository.", "{}",
                 std::move(kit), gitStatus);
}

::agentloop::Tool gitStageTool(ToolKit kit) {
  return kitTool("git_stage",
                 "Stage a resolved file after fixing merge conflicts (`git add` one path).",
                 R"({"path": "relative/path.go"})", std::move(kit), gitStage);
}

::agentloop::Tool gitCompleteMergeTool(ToolKit kit) {
  return kitTool("git_complete_merge",
                 "Finish an in-progress merge after all conflicts are resolved and staged.",
                 R"({"message": "optional merge commit message"})", std::move(kit),
                 gitCompleteMerge);
}

::agentloop::Tool gitAbortMergeTool(ToolKit kit) {
  return kitTool("git_abort_merge", "Abort an in-progress merge and restore the pre-merge state.",
                 "{}", std::move(kit), gitAbortMerge);
}

}  // namespace quendaldesktop::chatturns
