// Merges, pulls, file sides and the language ids of the git views.
#include "internal/quendaldesktop/gitstore/gitstore.h"
#include "internal/quendaldesktop/safepath/safepath.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/removal.h"
#include "internal/shared/core/strings.h"

namespace gitstore {

core::Result<std::string> readGitFile(const std::string& base, std::string_view rel) {
  return core::ReadFileBelow(base, rel);
}

std::string readMergeMessage(const std::string& repo_root) {
  // Only a .git folder at the root: a .git link reads as absent too.
  auto text = readGitFile(repo_root, ".git/MERGE_MSG");
  if (!text) return "";
  std::string_view t = *text;
  return core::TrimSpaceCopy(t.substr(0, t.find('\n')));
}

int ConflictMarkerCount(std::string_view content) {
  int n = 0;
  for (const auto& line : core::Split(content, "\n")) {
    if (core::TrimSpace(line).starts_with("<<<<<<<")) ++n;
  }
  return n;
}

std::string languageForPath(std::string_view path) {
  if (core::ToLowerASCII(core::BaseName(path)) == "makefile") return "makefile";
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "plaintext";
  }
  std::string ext = core::ToLowerASCII(path.substr(dot));
  static const std::pair<std::string_view, std::string_view> kTable[] = {
      {".go", "go"},          {".js", "javascript"}, {".jsx", "javascript"}, {".ts", "typescript"},
      {".tsx", "typescript"}, {".md", "markdown"},   {".sh", "shell"},       {".py", "python"},
      {".rs", "rust"},        {".yml", "yaml"},      {".yaml", "yaml"},      {".css", "css"},
      {".htm", "html"},       {".html", "html"},     {".json", "json"},
  };
  for (const auto& [e, id] : kTable) {
    if (ext == e) return std::string(id);
  }
  return "plaintext";
}

bool Store::InMerge(const core::ContextPtr& ctx) const {
  return run(ctx, {"rev-parse", "-q", "--verify", "MERGE_HEAD"}).status.has_value();
}

core::Result<std::vector<std::string>> Store::UnmergedPaths(const core::ContextPtr& ctx) const {
  Output out =
      runDiff(ctx, {"diff", "--no-color", "--no-ext-diff", "--name-only", "--diff-filter=U", "-z"});
  if (!out.status) return std::unexpected(out.status.error());
  std::vector<std::string> paths;
  for (auto& p : core::Split(out.text, std::string_view("\0", 1))) {
    if (!p.empty()) paths.push_back(std::move(p));
  }
  return paths;
}

std::pair<bool, std::string> Store::canCompleteMerge(
    const core::ContextPtr& ctx, const std::vector<std::string>& unmerged) const {
  if (!InMerge(ctx)) return {false, ""};
  if (!unmerged.empty()) {
    return {false,
            fmt::format("{} file(s) still have merge conflicts — resolve and stage them first",
                        unmerged.size())};
  }
  auto entries = StatusEntries(ctx);
  if (entries) {
    for (const auto& e : *entries) {
      if (e.category == kUnmerged) return {false, "unmerged index entries remain"};
    }
  }
  return {true, ""};
}

std::pair<gitstore::MergeState, core::Status> Store::MergeState(const core::ContextPtr& ctx) const {
  gitstore::MergeState st;
  if (!InMerge(ctx)) return {st, {}};
  st.in_progress = true;
  st.message = readMergeMessage(repo_root_);
  auto unmerged = UnmergedPaths(ctx);
  if (!unmerged) return {st, core::Fail(unmerged.error())};
  st.unmerged = std::move(*unmerged);
  std::tie(st.can_complete, st.complete_blocked) = canCompleteMerge(ctx, st.unmerged);
  return {st, {}};
}

core::Result<CommitResult> Store::CompleteMerge(const core::ContextPtr& ctx,
                                                std::string_view message) const {
  auto [st, status] = MergeState(ctx);
  if (!status) return std::unexpected(status.error());
  if (!st.in_progress) return core::Fail("no merge in progress");
  if (!st.can_complete) {
    return core::Fail(st.complete_blocked.empty() ? "merge cannot be completed yet"
                                                  : st.complete_blocked);
  }
  std::string msg = core::TrimSpaceCopy(message);
  Output out = msg.empty() ? run(ctx, {"commit", "--no-edit"}) : run(ctx, {"commit", "-m", msg});
  if (!out.status) return std::unexpected(out.status.error());
  return CommitResult{CurrentHEAD(ctx), std::move(out.text)};
}

core::Result<std::string> Store::AbortMerge(const core::ContextPtr& ctx) const {
  if (!InMerge(ctx)) return core::Fail("no merge in progress");
  Output out = run(ctx, {"merge", "--abort"});
  if (!out.status) return std::unexpected(out.status.error());
  return std::move(out.text);
}

core::Result<std::string> Store::StagePath(const core::ContextPtr& ctx,
                                           std::string_view rel_path) const {
  std::string rel = TRY(safeRel(rel_path));
  Output out = run(ctx, {"add", "--", rel});
  if (!out.status) return std::unexpected(out.status.error());
  return std::move(out.text);
}

core::Result<std::vector<std::string>> Store::StageCandidates(const core::ContextPtr& ctx,
                                                              std::string_view rel_path) const {
  std::string rel = TRY(safeRel(rel_path));
  // Changed, deleted and unmerged tracked files and untracked ones that are
  // not ignored: what `git add -- path` takes. Paths come relative to the
  // store's folder, like the path given.
  Output out = run(ctx, {"ls-files", "-z", "--modified", "--deleted", "--others",
                         "--exclude-standard", "--", rel});
  if (!out.status) return std::unexpected(out.status.error());
  std::set<std::string> unique;
  for (auto& p : core::Split(out.text, std::string_view("\0", 1))) {
    if (!p.empty()) unique.insert(std::move(p));
  }
  return std::vector<std::string>(unique.begin(), unique.end());
}

core::Result<std::string> Store::StagePaths(const core::ContextPtr& ctx,
                                            const std::vector<std::string>& rel_paths) const {
  return stageList(ctx, rel_paths, false);
}

core::Result<std::string> Store::stageList(const core::ContextPtr& ctx,
                                           const std::vector<std::string>& rel_paths,
                                           bool force) const {
  if (rel_paths.empty()) return std::string();
  // The list goes through standard input: no argument-length limit.
  std::string list;
  for (const auto& p : rel_paths) {
    std::string rel = TRY(safeRel(p));
    list += rel;
    list.push_back('\0');
  }
  std::vector<std::string> args = {"add", "--pathspec-from-file=-", "--pathspec-file-nul"};
  if (force) args.insert(args.begin() + 1, "--force");
  Output out = finish(exec(ctx, args, true, &list), args, 0);
  if (!out.status) return std::unexpected(out.status.error());
  return std::move(out.text);
}

core::Result<PullResult> Store::Pull(const core::ContextPtr& ctx) const {
  Output out = runWithExit(ctx, {"pull"});
  if (!out.status) return std::unexpected(out.status.error());
  return PullResult{out.exit_code, core::TrimSpaceCopy(out.text)};
}

core::Result<std::string> Store::readWorking(const std::string& clean_rel) const {
  std::string abs = TRY(safepath::Resolve(repo_root_, clean_rel));
  return core::ReadFile(abs);
}

core::Result<gitstore::MergeFileSides> Store::MergeFileSides(const core::ContextPtr& ctx,
                                                             std::string_view rel_path) const {
  std::string rel = TRY(safeRel(rel_path));
  gitstore::MergeFileSides sides;
  sides.language = languageForPath(rel);
  // A missing stage (a file added on one side has no base) leaves that side empty.
  sides.ours = showFile(ctx, ":2:" + rel).value_or("");
  sides.theirs = showFile(ctx, ":3:" + rel).value_or("");
  sides.base = showFile(ctx, ":1:" + rel).value_or("");
  auto working = readWorking(rel);
  sides.working = working ? std::move(*working) : sides.ours;
  return sides;
}

core::Result<gitstore::FileSides> Store::FileSides(const core::ContextPtr& ctx,
                                                   std::string_view rel_path,
                                                   std::string_view category) const {
  std::string rel = TRY(safeRel(rel_path));
  gitstore::FileSides sides;
  sides.language = languageForPath(rel);
  if (category == kStaged) {
    sides.before = showFile(ctx, "HEAD:" + rel).value_or("");
    sides.after = showFile(ctx, ":" + rel).value_or("");
  } else if (category == kUnstaged || category.empty()) {
    sides.before = showFile(ctx, "HEAD:" + rel).value_or("");
    sides.after = readWorking(rel).value_or("");
  } else if (category == kUntracked) {
    sides.after = readWorking(rel).value_or("");
  } else if (category == kUnmerged) {
    auto merge = TRY(MergeFileSides(ctx, rel));
    sides.before = std::move(merge.ours);
    sides.after = std::move(merge.theirs);
  } else {
    return core::Fail("invalid category " + std::string(category));
  }
  return sides;
}

}  // namespace gitstore
