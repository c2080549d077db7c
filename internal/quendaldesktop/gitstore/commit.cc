// Committing every changed file of a repository, and the message proposed
// for it.
#include <algorithm>

#include "internal/quendaldesktop/gitstore/gitstore.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/strings.h"

namespace gitstore {
namespace {

constexpr std::string_view kIgnoredPrefixes[] = {".quendal/sessions/", ".quendal/tmp/",
                                                 ".quendal/repo-gist"};
constexpr std::string_view kIgnoredExtensions[] = {".gif", ".jpg",  ".png",
                                                   ".zip", ".jpeg", ".webp"};
constexpr size_t kMaxTopsInSubject = 4;

}  // namespace

bool shouldIgnoreCommitPath(std::string_view path) {
  std::string_view p = core::TrimSpace(path);
  if (p.empty()) return true;
  for (auto prefix : kIgnoredPrefixes) {
    if (p.starts_with(prefix)) return true;
  }
  size_t slash = p.rfind('/');
  size_t dot = p.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return false;
  std::string ext = core::ToLowerASCII(p.substr(dot));
  return std::find(std::begin(kIgnoredExtensions), std::end(kIgnoredExtensions), ext) !=
         std::end(kIgnoredExtensions);
}

bool nothingToCommit(std::string_view output) {
  return core::Contains(output, "nothing to commit") ||
         core::Contains(output, "nothing added to commit") ||
         core::Contains(output, "no changes added to commit");
}

// The paths a workspace commit adds, in status order. An untracked folder is
// looked into: when anything inside it must stay out (the app's own state,
// images, archives, secret-looking files), its other files are added one by
// one instead of the folder as a whole.
core::Result<Store::CommitPlan> Store::commitPlan(const core::ContextPtr& ctx,
                                                  const BlockedFunc& blocked) const {
  auto entries = TRY(StatusEntries(ctx));
  CommitPlan plan;
  auto is_blocked = [&](const std::string& p) { return blocked && blocked(p); };
  for (const auto& e : entries) {
    if (shouldIgnoreCommitPath(e.path)) continue;
    if (e.category != kUntracked) {
      plan.paths.push_back(e.path);
      continue;
    }
    if (!e.path.ends_with("/")) {
      if (is_blocked(e.path)) {
        plan.blocked.push_back(e.path);
      } else {
        plan.paths.push_back(e.path);
      }
      continue;
    }
    Output listed = run(ctx, {"ls-files", "-z", "--others", "--exclude-standard", "--", e.path});
    if (!listed.status) return core::Fail(listed.status.error().Wrap("git ls-files " + e.path));
    std::vector<std::string> kept;
    bool left_out = false;
    for (auto& f : core::Split(listed.text, std::string_view("\0", 1))) {
      if (f.empty()) continue;
      if (shouldIgnoreCommitPath(f)) {
        left_out = true;
      } else if (is_blocked(f)) {
        left_out = true;
        plan.blocked.push_back(f);
      } else {
        kept.push_back(std::move(f));
      }
    }
    if (!left_out) {
      plan.paths.push_back(e.path);
    } else {
      plan.paths.insert(plan.paths.end(), kept.begin(), kept.end());
    }
  }
  return plan;
}

core::Result<WorkspaceCommitResult> Store::WorkspaceCommit(const core::ContextPtr& ctx,
                                                           std::string_view message,
                                                           const BlockedFunc& blocked) const {
  std::string msg = core::TrimSpaceCopy(message);
  if (msg.empty()) return core::Fail("commit message is required");
  CommitPlan plan = TRY(commitPlan(ctx, blocked));
  WorkspaceCommitResult res;
  res.blocked = std::move(plan.blocked);
  if (plan.paths.empty()) {
    res.output = "nothing to commit";
    return res;
  }
  bool committed = false;
  TRY(keepIndexOnFailure(ctx, [&]() -> core::Status {
    for (const auto& p : plan.paths) {
      Output add = run(ctx, {"add", "--", p});
      if (!add.status) return core::Fail(add.status.error().Wrap("git add " + p));
    }
    Output commit = run(ctx, {"commit", "-m", msg});
    res.output = std::move(commit.text);
    committed = commit.status.has_value();
    if (committed || nothingToCommit(res.output)) return {};
    return core::Fail(commit.status.error().Wrap("git commit"));
  }));
  if (committed) res.commit_sha = CurrentHEAD(ctx);
  return res;
}

core::Result<DiffSummaryResult> Store::DiffSummary(const core::ContextPtr& ctx,
                                                   const BlockedFunc& blocked) const {
  CommitPlan plan = TRY(commitPlan(ctx, blocked));
  DiffSummaryResult res;
  res.paths = std::move(plan.paths);
  res.blocked = std::move(plan.blocked);
  res.stat = DiffStat(ctx).value_or("");
  return res;
}

std::string FallbackCommitMessage(const std::vector<std::string>& paths) {
  bool all_docs = true, all_tests = true;
  std::vector<std::string> tops;
  for (const auto& raw : paths) {
    std::string p = core::TrimSpaceCopy(raw);
    if (p.empty() || shouldIgnoreCommitPath(p)) continue;
    std::string top = p.substr(0, p.find('/'));
    if (std::find(tops.begin(), tops.end(), top) == tops.end()) tops.push_back(top);
    std::string lower = core::ToLowerASCII(p);
    if (!(lower.starts_with("docs/") || lower.ends_with(".md"))) all_docs = false;
    if (!(core::Contains(lower, "_test.go") || core::Contains(lower, "/test/"))) all_tests = false;
  }
  if (tops.empty()) return "chore: update";
  std::string subject;
  if (tops.size() == 1) {
    subject = "update " + tops[0];
  } else {
    size_t shown = std::min(tops.size(), kMaxTopsInSubject);
    std::string list =
        core::Join(std::vector<std::string>(tops.begin(), tops.begin() + shown), ", ");
    subject = tops.size() > kMaxTopsInSubject
                  ? fmt::format("update {} (+{} more)", list, tops.size() - kMaxTopsInSubject)
                  : "update " + list;
  }
  std::string type = all_docs ? "docs" : all_tests ? "test" : "chore";
  return type + ": " + subject;
}

}  // namespace gitstore
