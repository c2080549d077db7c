// Committing every changed file of a repository, and the message proposed
// for it.
#include <algorithm>
#include <map>
#include <optional>
#include <set>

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

namespace {

// The old path of every rename in `status --porcelain -z` output, by its
// new path: committing a rename takes both.
std::map<std::string, std::string> renamedFrom(std::string_view porcelain_z) {
  std::map<std::string, std::string> from;
  std::vector<std::string> records = core::Split(porcelain_z, std::string_view("\0", 1));
  for (size_t i = 0; i + 1 < records.size(); ++i) {
    const std::string& rec = records[i];
    if (rec.size() <= 3) continue;
    if (rec[0] == 'R' || rec[1] == 'R') {
      from[rec.substr(3)] = records[i + 1];
      ++i;
    } else if (rec[0] == 'C' || rec[1] == 'C') {
      ++i;
    }
  }
  return from;
}

// Paths for git's --pathspec-file-nul, exactly as status named them.
std::string nulList(std::initializer_list<const std::vector<std::string>*> lists) {
  std::string out;
  for (const auto* paths : lists) {
    for (const auto& p : *paths) {
      out += p;
      out.push_back('\0');
    }
  }
  return out;
}

// Whether a repository path lies in the folder `within` ("dir/", or "" for
// the whole repository).
bool inside(std::string_view path, std::string_view within) {
  return within.empty() || path.starts_with(within);
}

}  // namespace

// The files a workspace commit takes, in status order, each by name: an
// untracked folder is listed file by file, leaving out what must stay out
// (the app's own state, images, archives, secret-looking files). Only what
// lies in `within` is taken. `pathspec` is set when the commit must name
// its paths because something already staged is left out.
core::Result<Store::CommitPlan> Store::commitPlan(const core::ContextPtr& ctx,
                                                  const BlockedFunc& blocked,
                                                  std::string_view within) const {
  const std::string porcelain = TRY(StatusPorcelainZ(ctx));
  const auto entries = parsePorcelainZ(porcelain);
  const auto from = renamedFrom(porcelain);
  CommitPlan plan;
  auto is_blocked = [&](const std::string& p) { return blocked && blocked(p); };
  auto staged = [](const StatusEntry& e) { return e.x != " " && e.x != "?"; };
  std::optional<bool> merging;  // asked once, when it matters
  for (const auto& e : entries) {
    const bool in = inside(e.path, within);
    if (!in || shouldIgnoreCommitPath(e.path)) {
      if (!staged(e)) continue;
      // A merge is completed whole (git refuses a commit of some paths
      // then): what it staged goes in, and the preview says so.
      if (in && (merging ? *merging : *(merging = InMerge(ctx)))) {
        plan.paths.push_back(e.path);
      } else {
        plan.partial = true;
      }
      continue;
    }
    if (e.category != kUntracked) {
      plan.paths.push_back(e.path);
      if (auto old = from.find(e.path); old != from.end()) {
        if (inside(old->second, within)) {
          plan.renamed_from.push_back(old->second);
          plan.renames[e.path] = old->second;
        } else {
          plan.partial = true;
        }
      }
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
    for (auto& f : core::Split(listed.text, std::string_view("\0", 1))) {
      if (f.empty() || shouldIgnoreCommitPath(f)) continue;
      if (is_blocked(f)) {
        plan.blocked.push_back(f);
      } else {
        plan.paths.push_back(std::move(f));
      }
    }
  }
  return plan;
}

core::Result<WorkspaceCommitResult> Store::WorkspaceCommit(
    const core::ContextPtr& ctx, std::string_view message, const BlockedFunc& blocked,
    std::string_view within, const std::vector<std::string>* confirmed) const {
  std::string msg = core::TrimSpaceCopy(message);
  if (msg.empty()) return core::Fail("commit message is required");
  CommitPlan plan = TRY(commitPlan(ctx, blocked, within));
  if (confirmed != nullptr) {
    // Only what the user confirmed: anything else the plan holds now came
    // after the preview. What it leaves out that is staged stays staged and
    // out, as the pathspec commit below keeps it.
    const std::set<std::string> ok(confirmed->begin(), confirmed->end());
    std::vector<std::string> kept;
    std::vector<std::string> renamed_from;
    for (auto& p : plan.paths) {
      if (!ok.contains(p)) {
        plan.partial = true;
        continue;
      }
      if (auto old = plan.renames.find(p); old != plan.renames.end()) {
        renamed_from.push_back(old->second);
      }
      kept.push_back(std::move(p));
    }
    plan.paths = std::move(kept);
    plan.renamed_from = std::move(renamed_from);
  }
  WorkspaceCommitResult res;
  res.blocked = std::move(plan.blocked);
  if (plan.paths.empty()) {
    res.output = "nothing to commit";
    return res;
  }
  bool committed = false;
  TRY(keepIndexOnFailure(ctx, [&]() -> core::Status {
    // One run for all (through standard input: no argument-length limit).
    const std::vector<std::string> add = {"add", "--pathspec-from-file=-", "--pathspec-file-nul"};
    const std::string added = nulList({&plan.paths});
    if (Output out = finish(exec(ctx, add, true, &added), add, 0); !out.status) {
      return core::Fail(out.status.error().Wrap("git add"));
    }
    Output commit;
    if (plan.partial) {
      // What the index holds besides the plan stays staged and out of the
      // commit: the commit takes exactly the paths the preview listed.
      const std::string named = nulList({&plan.paths, &plan.renamed_from});
      const std::vector<std::string> args = {"commit", "-m", msg, "--pathspec-from-file=-",
                                             "--pathspec-file-nul"};
      commit = finish(exec(ctx, args, true, &named), args, 0);
    } else {
      commit = run(ctx, {"commit", "-m", msg});
    }
    res.output = std::move(commit.text);
    committed = commit.status.has_value();
    if (committed || nothingToCommit(res.output)) return {};
    return core::Fail(commit.status.error().Wrap("git commit"));
  }));
  if (committed) res.commit_sha = CurrentHEAD(ctx);
  return res;
}

core::Result<DiffSummaryResult> Store::DiffSummary(const core::ContextPtr& ctx,
                                                   const BlockedFunc& blocked,
                                                   std::string_view within) const {
  CommitPlan plan = TRY(commitPlan(ctx, blocked, within));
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
