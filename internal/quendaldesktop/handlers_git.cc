// The git panel's routes: status of every repository with the review
// fingerprint and a merge summary, merges, pull, staging, diffs and sides, the
// suggested commit message, release tags, the workspace commit and the
// source-tree review mark. Every git call runs under the request's context.
#include <map>
#include <optional>

#include "internal/quendaldesktop/app.h"
#include "internal/quendaldesktop/chatturns/chat_turns.h"
#include "internal/quendaldesktop/docs/store.h"
#include "internal/quendaldesktop/files/blocklist.h"
#include "internal/quendaldesktop/gitfacts/gitfacts.h"
#include "internal/quendaldesktop/gitstore/gitstore.h"
#include "internal/quendaldesktop/gitstore/json.h"
#include "internal/quendaldesktop/gitstore/nested.h"
#include "internal/quendaldesktop/handler_bodies.h"
#include "internal/quendaldesktop/reply/reply.h"
#include "internal/quendaldesktop/workspacescope/scope.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/core/unicase.h"
#include "internal/shared/process/process.h"

namespace quendaldesktop {
namespace {

// Replies built from dictionaries list their members in key order.
using Dict = std::map<std::string, jsonutil::Json>;

jsonutil::Json dict(const Dict& d) { return jsonutil::Encode(d); }

constexpr std::string_view kNotARepo = "not a git repository";
constexpr std::string_view kNoDiff = "(no diff — file may be unchanged for this view)";

// Untracked files the agent may not read (keys, secret-looking names,
// environment and credential files) and files that hold a private key stay
// out of workspace commits.
gitstore::BlockedFunc BlockedForCommit(const gitstore::Store& git) {
  return [root = git.repoRoot()](std::string_view rel) {
    return files::HeldBackFromCommit(root, rel);
  };
}

jsonutil::Json NullWhenEmpty(const std::vector<std::string>& v) {
  return v.empty() ? jsonutil::Json(nullptr) : jsonutil::Encode(v);
}

jsonutil::Json ReleaseTags(const core::ContextPtr& ctx, const gitstore::Store& git) {
  Dict tags;
  for (std::string_view bump : {"patch", "minor", "major"}) {
    tags[std::string(bump)] = git.NextReleaseTag(ctx, bump).value_or("");
  }
  return jsonutil::Encode(tags);
}

// One discovered repository with its uncommitted state.
struct RepoState {
  gitstore::RepoInfo info;
  gitstore::Store store;
  std::vector<gitstore::StatusEntry> entries;
  std::string head;
  std::optional<std::pair<gitstore::MergeState, core::Status>> merge;  // asked when needed
};

// Every repository of the workspace whose folder stays inside it, with its
// status entries (none when status fails) and HEAD. The workspace's own
// repository is read through its git facts: the status afresh, HEAD and
// the merge state while git would see them unchanged.
std::vector<RepoState> scanRepos(const core::ContextPtr& ctx, const std::string& ws,
                                 bool repo_config_trusted, gitfacts::Cache* ws_facts) {
  std::vector<RepoState> out;
  std::vector<gitstore::RepoInfo> repos;
  std::optional<gitfacts::Facts> top;
  if (ws_facts) {
    // The workspace's own repository from its facts: whether git works
    // there and the branch while git would see them unchanged, the status
    // afresh.
    if (gitstore::isGitDir(ws)) {
      top = ws_facts->Get(ctx,
                          gitfacts::kAvailable | gitfacts::kBranch | gitfacts::kEntries |
                              gitfacts::kHead | gitfacts::kMerge,
                          /*fresh_status=*/true);
      if (top->available) repos.push_back({"", core::BaseName(ws), top->branch, true});
    }
    for (auto& nested : gitstore::DiscoverNestedRepos(ctx, ws)) repos.push_back(std::move(nested));
  } else {
    repos = gitstore::DiscoverRepos(ws);
  }
  for (auto& info : repos) {
    auto abs = gitstore::AbsPath(ws, info.path);
    if (!abs) continue;
    RepoState repo{
        std::move(info), gitstore::Store(*abs, repo_config_trusted), {}, {}, std::nullopt};
    if (repo.info.path.empty() && top) {
      if (top->entries) repo.entries = std::move(*top->entries);
      repo.head = std::move(top->head);
      repo.merge.emplace(std::move(top->merge),
                         top->merge_ok ? core::Status{} : core::Fail("merge state unavailable"));
    } else {
      if (auto entries = repo.store.StatusEntries(ctx)) repo.entries = std::move(*entries);
      repo.head = repo.store.CurrentHEAD(ctx);
    }
    out.push_back(std::move(repo));
  }
  return out;
}

std::string fingerprintOf(const std::vector<RepoState>& repos) {
  std::vector<gitstore::RepoChanges> changes;
  for (const auto& r : repos) changes.push_back({r.info.path, r.entries});
  return gitstore::ChangeFingerprint(changes);
}

jsonutil::Json repoStatusJSON(const RepoState& r, const std::string& head) {
  return jsonutil::Object()
      .Put("path", r.info.path)
      .Put("name", r.info.name)
      .Put("branch", r.info.branch)
      .PutOmitEmpty("head", head)
      .Put("gitAvailable", true)
      .Put("entries", r.entries);
}

// The file and view of the diff and sides routes, after their shared
// checks; 400 when one fails.
struct FileView {
  std::string path;
  std::string category;
};
core::Result<FileView> fileView(httpserver::Request& r, const gitstore::Store& git) {
  if (!git.Available(r.ctx())) return FailWith(400, kNotARepo);
  FileView v{core::TrimSpaceCopy(r.Query("path")), core::TrimSpaceCopy(r.Query("category"))};
  if (v.path.empty()) return FailWith(400, "path is required");
  if (v.category.empty()) v.category = gitstore::kUnstaged;
  if (v.category != gitstore::kStaged && v.category != gitstore::kUnstaged &&
      v.category != gitstore::kUntracked && v.category != gitstore::kUnmerged) {
    return FailWith(400, "invalid category " + core::GoQuote(v.category));
  }
  return v;
}

}  // namespace

core::Result<App::Json> App::handleGitStatus(R& r) {
  workspacescope::Scoped s = scope_->Get();
  const std::string& ws = s.workspace;
  if (ws.empty()) return core::Fail(kErrNoWorkspace);
  const auto& ctx = r.ctx();
  auto repos = scanRepos(ctx, ws, s.repo_config_trusted, s.git_facts.get());
  if (repos.empty()) {
    // Whether there is a git to read repositories with at all: the page
    // says which of the two it is.
    return dict({{"gitAvailable", false},
                 {"gitFound", process::LookPath("git").has_value()},
                 {"entries", jsonutil::Json::array()},
                 {"repos", jsonutil::Json::array()}});
  }
  jsonutil::Json list = jsonutil::Json::array();
  jsonutil::Json top_entries = nullptr;
  for (const auto& repo : repos) {
    list.push_back(repoStatusJSON(repo, repo.head));
    if (repo.info.path.empty()) top_entries = jsonutil::Encode(repo.entries);
  }

  bool merging = false;
  gitstore::MergeState merge;
  for (auto& repo : repos) {
    if (!repo.merge) repo.merge = repo.store.MergeState(ctx);
    auto& [state, st] = *repo.merge;
    if (!st || !state.in_progress) continue;
    merging = true;
    merge = std::move(state);
    if (!repo.info.path.empty()) {
      merge.message = merge.message.empty() ? repo.info.name + " merge in progress"
                                            : repo.info.name + ": " + merge.message;
    }
    break;
  }

  return dict({{"gitAvailable", true},
               {"entries", top_entries},
               {"repos", list},
               {"head", s.git_facts ? s.git_facts->Get(ctx, gitfacts::kHead).head
                                    : gitstore::New(ws, s.repo_config_trusted).CurrentHEAD(ctx)},
               {"reviewFingerprint", fingerprintOf(repos)},
               {"mergeInProgress", merging},
               {"mergeMessage", merge.message},
               {"unmerged", NullWhenEmpty(merge.unmerged)},
               {"canCompleteMerge", merge.can_complete},
               {"completeBlocked", merge.complete_blocked}});
}

core::Result<App::Json> App::handleGitMerge(R& r) {
  auto git = TRY(scope_->GitForRepo(r.Query("repo")));
  auto [state, st] = git.MergeState(r.ctx());
  if (!st) return FailWith(400, st.error());
  return gitstore::ToJson(state);
}

core::Result<App::Json> App::handleGitMergeSides(R& r) {
  std::string repo = core::TrimSpaceCopy(r.Query("repo"));
  auto git = TRY(scope_->GitForRepo(repo));
  std::string path = core::TrimSpaceCopy(r.Query("path"));
  if (path.empty()) return FailWith(400, "path is required");
  auto sides = git.MergeFileSides(r.ctx(), path);
  if (!sides) return FailWith(400, sides.error());
  std::string working = core::TrimSpaceCopy(sides->working);
  return dict({{"path", path},
               {"repo", repo},
               {"base", sides->base},
               {"ours", sides->ours},
               {"theirs", sides->theirs},
               {"working", working},
               {"language", sides->language},
               {"conflictCount", gitstore::ConflictMarkerCount(working)}});
}

core::Result<App::Json> App::handleGitPull(R& r, const DeclaredBody<gitapi::GitBody>& declared) {
  const gitapi::GitBody& body = declared.value;
  auto git = TRY(scope_->GitForRepo(body.repo));
  auto pulled = git.Pull(r.ctx());
  if (!pulled)
    return FailWith(pulled.error().Is(gitstore::kErrWriteRefused) ? 400 : 502, pulled.error());
  auto [state, st] = git.MergeState(r.ctx());
  return dict({{"exitCode", pulled->exit_code},
               {"output", pulled->output},
               {"mergeInProgress", state.in_progress},
               {"unmerged", NullWhenEmpty(state.unmerged)},
               {"mergeMessage", state.message},
               {"canCompleteMerge", state.can_complete}});
}

core::Result<App::Json> App::handleGitStage(R& r, const gitapi::GitBody& body) {
  std::string path = core::TrimSpaceCopy(body.path);
  if (path.empty()) return FailWith(400, "path is required");
  auto git = TRY(scope_->GitForRepo(body.repo));
  auto out = git.StagePath(r.ctx(), path);
  if (!out) return FailWith(400, out.error());
  return dict({{"ok", true}, {"output", core::TrimSpaceCopy(*out)}});
}

core::Result<App::Json> App::handleGitCompleteMerge(R& r, const gitapi::GitBody& body) {
  auto git = TRY(scope_->GitForRepo(body.repo));
  auto done = git.CompleteMerge(r.ctx(), core::TrimSpace(body.message));
  if (!done) return FailWith(400, done.error());
  auto [state, st] = git.MergeState(r.ctx());
  return dict({{"ok", true},
               {"sha", done->sha},
               {"output", core::TrimSpaceCopy(done->output)},
               {"mergeInProgress", state.in_progress}});
}

core::Result<App::Json> App::handleGitAbortMerge(R& r,
                                                 const DeclaredBody<gitapi::GitBody>& declared) {
  const gitapi::GitBody& body = declared.value;
  auto git = TRY(scope_->GitForRepo(body.repo));
  auto out = git.AbortMerge(r.ctx());
  if (!out) return FailWith(400, out.error());
  return dict({{"ok", true}, {"output", core::TrimSpaceCopy(*out)}});
}

core::Result<App::Json> App::handleGitDiff(R& r) {
  auto git = TRY(scope_->GitForRepo(r.Query("repo")));
  auto view = fileView(r, git);
  if (!view) return FailWith(400, view.error());
  auto diff = git.FileDiff(r.ctx(), view->path, view->category);
  if (!diff) return FailWith(400, diff.error());
  std::string text = core::TrimSpace(*diff).empty() ? std::string(kNoDiff) : std::move(*diff);
  return dict({{"path", view->path}, {"category", view->category}, {"diff", text}});
}

core::Result<App::Json> App::handleGitFileSides(R& r) {
  std::string repo = core::TrimSpaceCopy(r.Query("repo"));
  auto git = TRY(scope_->GitForRepo(repo));
  auto view = fileView(r, git);
  if (!view) return FailWith(400, view.error());
  auto sides = git.FileSides(r.ctx(), view->path, view->category);
  if (!sides) return FailWith(400, sides.error());
  return dict({{"path", view->path},
               {"category", view->category},
               {"repo", repo},
               {"before", sides->before},
               {"after", sides->after},
               {"language", sides->language}});
}

core::Result<App::Json> App::handleSuggestCommit(R& r, const gitapi::GitBody& body) {
  auto git = TRY(scope_->GitForRepo(body.repo));
  const auto& ctx = r.ctx();
  if (!git.Available(ctx)) return FailWith(400, kNotARepo);
  std::string within;
  auto top = git.AtTop(ctx, &within);
  if (!top) return FailWith(400, top.error());
  auto summary = top->DiffSummary(ctx, BlockedForCommit(*top), within);
  if (!summary) return FailWith(400, summary.error());
  std::string message = gitstore::FallbackCommitMessage(summary->paths);
  if (!core::TrimSpace(body.agent_id).empty()) {
    std::string suggested = chat_->SuggestCommit(ctx, body.agent_id, summary->paths, summary->stat);
    if (!suggested.empty()) message = std::move(suggested);
  }
  return dict({{"message", message},
               {"paths", NullWhenEmpty(summary->paths)},
               {"stat", summary->stat},
               {"tags", ReleaseTags(ctx, git)}});
}

core::Result<App::Json> App::handleReleaseTagInfo(R& r) {
  auto git = TRY(scope_->GitForRepo(r.Query("repo")));
  const auto& ctx = r.ctx();
  if (!git.Available(ctx)) return FailWith(400, kNotARepo);
  std::string latest = git.LatestVersionTag(ctx).value_or("");
  bool has_tags = !core::TrimSpace(latest).empty();
  return dict({{"hasTags", has_tags},
               {"latest", latest},
               {"recommendedBump", has_tags ? "" : "minor"},
               {"tags", ReleaseTags(ctx, git)}});
}

core::Result<App::Json> App::handleWorkspaceGitCommit(R& r, const gitapi::GitBody& body) {
  auto git = TRY(scope_->GitForRepo(body.repo));
  const auto& ctx = r.ctx();
  if (!git.Available(ctx)) return FailWith(400, kNotARepo);
  // Status names paths from the top of the work tree: a folder below it
  // stages them, and judges what to hold back, from there, and commits
  // only what lies in it.
  std::string within;
  auto top = git.AtTop(ctx, &within);
  if (!top) return FailWith(400, top.error());
  if (body.preview) {
    // The files the commit would take and those it would hold back, as the
    // commit itself computes them; nothing is staged or committed.
    auto summary = top->DiffSummary(ctx, BlockedForCommit(*top), within);
    if (!summary) return FailWith(400, summary.error());
    return dict({{"paths", jsonutil::Encode(summary->paths)},
                 {"blocked", jsonutil::Encode(summary->blocked)}});
  }
  // The files the user confirmed, when the caller showed them: nothing that
  // appeared since goes in.
  const std::vector<std::string>* confirmed = body.paths ? &*body.paths : nullptr;
  auto commit = top->WorkspaceCommit(ctx, body.message, BlockedForCommit(*top), within, confirmed);
  if (!commit) return FailWith(400, commit.error());
  std::string tag;
  std::string bump = core::ToLower(core::TrimSpace(body.tag));
  if (!bump.empty()) {
    auto next = git.NextReleaseTag(ctx, bump);
    if (!next) return FailWith(400, next.error());
    if (auto made = git.CreateTagAtHEAD(ctx, *next, body.message); !made) {
      return FailWith(400, made.error());
    }
    tag = std::move(*next);
  }
  Dict reply{{"commit", commit->commit_sha}, {"output", commit->output}, {"tag", tag}};
  // Untracked files that were held back because they look like secrets.
  if (!commit->blocked.empty()) reply["blocked"] = jsonutil::Encode(commit->blocked);
  return dict(reply);
}

core::Result<App::Json> App::handleSourceTreeReviewed(R& r, docs::FileStore& store,
                                                      const Decoded<gitapi::GitBody>& decoded) {
  workspacescope::Scoped s = scope_->Get();
  const std::string& ws = s.workspace;
  // A bad body means no fingerprint.
  gitapi::GitBody body = decoded.status ? decoded.value : gitapi::GitBody{};
  std::string fingerprint = core::TrimSpaceCopy(body.fingerprint);
  std::string head;
  if (!fingerprint.empty()) {
    head = gitstore::New(ws, s.repo_config_trusted).CurrentHEAD(r.ctx());
  } else {
    auto repos = scanRepos(r.ctx(), ws, s.repo_config_trusted, s.git_facts.get());
    for (const auto& repo : repos) {
      if (repo.info.path.empty()) head = repo.head;
    }
    fingerprint = fingerprintOf(repos);
  }
  if (auto st = store.RecordSourceTreeReview(ws, head, fingerprint); !st) {
    return FailWith(500, st.error());
  }
  return dict({{"lastReviewHead", head}, {"lastReviewFingerprint", fingerprint}});
}

}  // namespace quendaldesktop
