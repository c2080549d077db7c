#include "internal/quendaldesktop/workspacescope/scope.h"

#include <set>
#include <thread>
#include <utility>

#include "internal/quendaldesktop/appstate/store.h"
#include "internal/quendaldesktop/changes/store.h"
#include "internal/quendaldesktop/commandrunner/commandrunner.h"
#include "internal/quendaldesktop/config/file_store.h"
#include "internal/quendaldesktop/deployments/provisioner.h"
#include "internal/quendaldesktop/deployments/store.h"
#include "internal/quendaldesktop/docs/presets.h"
#include "internal/quendaldesktop/docs/store.h"
#include "internal/quendaldesktop/files/browser.h"
#include "internal/quendaldesktop/gitfacts/gitfacts.h"
#include "internal/quendaldesktop/localenv/localenv.h"
#include "internal/quendaldesktop/loop/service.h"
#include "internal/quendaldesktop/packages/registry.h"
#include "internal/quendaldesktop/provenance/provenance.h"
#include "internal/quendaldesktop/repogist/repogist.h"
#include "internal/quendaldesktop/workspace/gitignore.h"
#include "internal/quendaldesktop/workspacescope/command_env.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/log.h"
#include "internal/shared/core/removal.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/process/process.h"

namespace quendaldesktop::workspacescope {
namespace {

constexpr const char* kWorkspaceGitTask = "workspace-git";

void stopLoopService(const std::shared_ptr<loop::Service>& service) {
  if (service) service->Shutdown();
}

void stopDeployments(const std::shared_ptr<deployments::Store>& store) {
  if (store) store->Shutdown();
}

}  // namespace

// The question whose answer trusts a folder's git configuration and
// variables, as provenance::Answers keeps it.
constexpr std::string_view kRepoConfigTrust = "repoConfigTrust";

WorkspaceScope::WorkspaceScope(Deps deps)
    : deps_(std::move(deps)), answers_(std::make_unique<provenance::Answers>(deps_.app_dir)) {}

WorkspaceScope::~WorkspaceScope() { Shutdown(); }

void WorkspaceScope::SetHooks(Hooks hooks) { hooks_ = std::move(hooks); }

void WorkspaceScope::SetOnTitleChange(std::function<void(const std::string&)> fn) {
  std::lock_guard lock(callbacks_mu_);
  on_title_change_ = std::move(fn);
}

void WorkspaceScope::SetPersistOpenWindows(std::function<void()> fn) {
  std::lock_guard lock(callbacks_mu_);
  persist_open_windows_ = std::move(fn);
}

void WorkspaceScope::notifyWindow(const std::string& title) {
  std::function<void(const std::string&)> on_title;
  std::function<void()> persist;
  {
    std::lock_guard lock(callbacks_mu_);
    on_title = on_title_change_;
    persist = persist_open_windows_;
  }
  if (on_title) on_title(title);
  if (persist) persist();
}

void WorkspaceScope::Build(const std::string& ws, bool broad_confirmed,
                           std::optional<bool> trust_repo_config) {
  auto ctx = core::Context::Background();
  // Every way of opening a workspace (selection, --workspace, the restored
  // one) keeps the app's own files out of git; a failure does not stop it.
  (void)workspace::EnsureZorvakArtifactsIgnored(ws);
  (void)workspace::EnsureAppFolderIgnored(ws);
  // Before any store names its records by the folder's identity: where the
  // file system keeps no birth time, the mark makes that identity tell
  // this folder from one made later at its place.
  if (auto marked = provenance::MarkFolder(ws); !marked) {
    core::Logf(
        "quendal: {}: the folder cannot be told from one made later at its place ({}): no "
        "answer about it is kept, and nothing left unfinished in it is replayed without "
        "your word",
        ws, marked.error().message());
  }
  // The new scope is built whole before the lock is taken: the lock is held
  // only for the swap.
  Scoped next;
  next.workspace = ws;
  next.broad_confirmed = broad_confirmed;
  next.doc_store = std::make_shared<docs::FileStore>(core::JoinPath(ws, ".quendal/sessions"));
  next.doc_store->SetWorkspaceRoot(ws);
  if (deps_.proof_key) next.doc_store->SetProofKey(deps_.proof_key);
  if (!deps_.app_dir.empty())
    next.doc_store->SetLedger(provenance::Ledger::Open(deps_.app_dir, ws));
  // Every activity append reaches the thread's open event streams.
  if (hooks_.on_activity) next.doc_store->SetActivityNotify(hooks_.on_activity);
  // Every thread made, saved or deleted reaches every window's thread list.
  if (hooks_.on_thread_change) {
    next.doc_store->SetThreadNotify([fn = hooks_.on_thread_change, source = next.doc_store->root()](
                                        const docs::ThreadChange& change) { fn(source, change); });
  }
  if (auto cfg = deps_.cfg->Load(ctx)) next.doc_store->SetKeepLoopDocs(cfg->docs.keep_loop_docs);
  // git, also when a command of the runner starts it, runs what the
  // folder's own configuration names only when the user trusted it.
  const bool trusted =
      trust_repo_config ? *trust_repo_config : repoConfigAnswer(ctx, ws).value_or(false);
  next.repo_config_trusted = trusted;
  next.git = std::make_shared<gitstore::Store>(ws, trusted);
  next.git_facts = std::make_shared<gitfacts::Cache>(
      *next.git,
      gitfacts::Options{.keep_fresh = gitfacts::kStatusKeptFresh, .watch_work_tree = true});
  // The server's own writes to the work tree (a keep, undo or discard, a
  // command it ran), from a request or from an agent's loop, make the kept
  // status stale where they happen; git's own writes (stage, commit, pull)
  // change the files the facts watch.
  auto mark_stale = [facts = std::weak_ptr<gitfacts::Cache>(next.git_facts)] {
    if (auto f = facts.lock()) f->MarkStatusStale();
  };
  next.changes = changes::NewStore(core::JoinPath(ws, ".quendal/sessions"), ws, deps_.app_dir);
  next.changes->SetOnWrite(mark_stale);
  // Whatever records, keeps or undoes a thread's changes (a chat turn, a
  // run, another page), the thread's open event streams hear of it.
  if (hooks_.on_changes) next.changes->SetOnSaved(hooks_.on_changes);
  // A keep or undo that a killed process left unfinished is finished or
  // rolled back before anything reads the threads' changes (each failure is
  // logged; that thread's change operations refuse until it recovers).
  // Journals that came with the folder are looked for a little later (see
  // below): that looks into every thread's folder.
  (void)next.changes->Recover(ctx, /*log_workspace_journals=*/false);
  const std::shared_ptr<changes::Store> pending = next.changes;
  // Autonomous runs: the loop service of this workspace.
  if (hooks_.make_loop) next.loop = hooks_.make_loop(ws, next.doc_store, next.changes);
  auto runner = std::make_shared<commandrunner::Runner>(ws);
  GuardCommands(*runner, trusted);
  runner->SetOnRan(mark_stale);
  next.commands = std::move(runner);
  next.local_env = localEnv(ws, trusted);
  next.files = std::make_shared<files::Browser>(ws);
  next.packages = packages::NewLocal(core::JoinPath(ws, ".quendal/packages"), ws);

  const std::shared_ptr<loop::Service> loop_service = next.loop;
  std::shared_ptr<deployments::Store> deployments_store;
  Scoped old;
  {
    std::unique_lock lock(mu_);
    // The same folder opened again keeps its deployments and their pipelines.
    deployments_store = scoped_.workspace == ws && scoped_.deployments
                            ? scoped_.deployments
                            : deployments::NewStore(ws, deps_.app_dir);
    next.deployments = deployments_store;
    old = std::exchange(scoped_, std::move(next));
  }
  if (hooks_.on_opened) hooks_.on_opened(ws);
  // The opening does not wait for the look for journals that came with the
  // folder; nor is it made for a folder another opening replaced meanwhile.
  threads_task_.Go([this, pending, delay = threadWorkDelay()](const core::ContextPtr& task) {
    if (task->WaitFor(delay) || Read(&Scoped::changes) != pending) return;
    pending->LogWorkspaceJournals();
  });
  if (old.deployments != deployments_store) {
    stopDeployments(old.deployments);
    // Deployments a stopped or killed program left unfinished are settled
    // on the new store's tasks.
    deployments::NewLocalProvisioner(ws, deployments_store).Recover(ctx);
  }
  // The previous workspace's loops stop here, outside the lock their tasks
  // may still need.
  if (old.loop != loop_service) stopLoopService(old.loop);
  // The same folder opened again keeps its MCP servers running.
  if (old.workspace != ws && hooks_.on_left) hooks_.on_left();
}

void WorkspaceScope::Clear() {
  Scoped old;
  {
    std::unique_lock lock(mu_);
    old = std::exchange(scoped_, Scoped{});
  }
  stopDeployments(old.deployments);
  stopLoopService(old.loop);
  if (hooks_.on_left) hooks_.on_left();
  notifyWindow("");
}

std::string WorkspaceScope::Current() const {
  std::shared_lock lock(mu_);
  return scoped_.workspace;
}

Scoped WorkspaceScope::Get() const {
  std::shared_lock lock(mu_);
  return scoped_;
}

SelectOutcome WorkspaceScope::Select(const core::ContextPtr& ctx, const std::string& path,
                                     bool allow_broad, std::optional<bool> trust_repo_config) {
  SelectOutcome out;
  out.validation = workspace::Validate(path);
  const auto& v = out.validation;
  if (!v.ok) {
    out.status = core::Fail(v.reason);
    return out;
  }
  if (v.requires_confirmation && !allow_broad) {
    out.status = core::Fail("workspace requires confirmation");
    return out;
  }
  // Programs the folder's git configuration names wait for the user's word
  // before the folder opens (nothing has run yet: reading runs nothing).
  // So do the folder's own variables: they would reach every command.
  if (!trust_repo_config && !repoConfigAnswer(ctx, v.path)) {
    out.repo_programs = repoConfigPrograms(ctx, v.path);
    out.write_refusals = repoWriteRefusals(ctx, v.path);
    // (A file that cannot be read applies to nothing until it is mended.)
    auto unapplied = localEnv(v.path, false)->Lock().Unapplied();
    for (const auto& var : unapplied.value_or(std::vector<localenv::Var>{})) {
      out.env_vars.push_back(localenv::MaskedView(var));
    }
    if (!out.repo_programs.empty() || !out.write_refusals.empty() || !out.env_vars.empty()) {
      out.status = core::Fail(kErrRepoConfigConfirmation);
      return out;
    }
  }
  if (trust_repo_config) {
    // Kept for this folder (not for its path); one that cannot be told
    // apart is opened with the answer and asked again next time.
    if (auto kept = answers_->Set(v.path, kRepoConfigTrust, *trust_repo_config); !kept) {
      core::Logf("quendal: {}", kept.error().message());
    }
  }
  // The git folders reachable from it, by identity, before anything is
  // written there: no write of the program lands in one
  // (core::RefuseInGitFolder).
  if (auto known = gitstore::Store(v.path).KnowGitFolders(ctx); !known) {
    core::Logf("quendal: {}: {}", v.path, known.error().message());
  }
  // Never through a link: a repository that committed .quendal as a link
  // cannot have the program keep its threads elsewhere.
  if (auto made = core::MakeDirBelow(v.path, ".quendal/sessions"); !made) {
    out.status = core::Fail(made.error().Wrap("the workspace's .quendal folder"));
    return out;
  }
  Build(v.path, allow_broad && v.is_broad, trust_repo_config);
  RefreshGit(ctx);
  // The loop mirrors of threads that are gone go a little later, on a
  // task: the opening answers first, and the list reads the records once.
  if (auto docs_store = Read(&Scoped::doc_store)) {
    threads_task_.Go([this, docs_store, delay = threadWorkDelay()](const core::ContextPtr& task) {
      if (task->WaitFor(delay) || Read(&Scoped::doc_store) != docs_store) return;
      (void)docs_store->PruneLoopMirrors(task);
    });
  }
  if (auto st = deps_.app_state->Select(ctx, v.path, allow_broad && v.is_broad); !st) {
    out.status = core::Fail(st.error());
    return out;
  }
  notifyWindow(v.path);
  out.info = Info();
  return out;
}

workspace::Info WorkspaceScope::Info() const {
  std::string ws;
  bool confirmed = false;
  {
    std::shared_lock lock(mu_);
    ws = scoped_.workspace;
    confirmed = scoped_.broad_confirmed;
  }
  return workspace::InfoFor(ws, confirmed);
}

WorkspaceGitInfo WorkspaceScope::GitInfo(const core::ContextPtr& ctx) const {
  Scoped s = Get();
  WorkspaceGitInfo out;
  if (s.workspace.empty()) return out;
  out.path = s.workspace;
  if (!s.git_facts) return out;
  gitfacts::Facts facts = s.git_facts->Get(ctx, gitfacts::kHeadFacts);
  if (!facts.available) return out;
  out.branch = std::move(facts.branch);
  out.head = std::move(facts.head);
  return out;
}

bool WorkspaceScope::GistLocks::Lock(const core::ContextPtr& ctx, const std::string& folder) {
  // Registered before the lock is taken: it runs at once on a context
  // that has ended.
  const uint64_t hook = ctx->AfterDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  bool locked = false;
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !busy_.contains(folder) || ctx->Done(); });
    if (!ctx->Done()) locked = busy_.insert(folder).second;
  }
  ctx->RemoveAfterDone(hook);
  return locked;
}

void WorkspaceScope::GistLocks::Unlock(const std::string& folder) {
  {
    std::lock_guard lock(mu_);
    busy_.erase(folder);
  }
  cv_.notify_all();
}

core::Result<std::string> WorkspaceScope::ensureGist(const core::ContextPtr& ctx,
                                                     const WorkspaceGitInfo& info) const {
  if (!gist_locks_.Lock(ctx, info.path)) {
    return core::Fail(ctx->Err().value_or(core::Error(core::kCanceled)));
  }
  auto gist = repogist::Ensure(ctx, info.path, {.branch = info.branch, .head = info.head});
  gist_locks_.Unlock(info.path);
  if (!gist) return std::unexpected(gist.error());
  return std::move(gist->text);
}

std::string WorkspaceScope::EnsureRepoGist(const core::ContextPtr& ctx) const {
  WorkspaceGitInfo info = GitInfo(ctx);
  if (info.path.empty()) return "";
  auto gist = ensureGist(ctx, info);
  if (!gist) return repogist::LoadCached(info.path);
  return std::move(*gist);
}

void WorkspaceScope::RefreshGit(const core::ContextPtr& ctx) {
  Scoped s = Get();
  if (!s.git_facts) return;
  // The git folders the writes stay out of, from the answer git's guard
  // reads too (off the start: a folder opens before git answers).
  if (auto known = s.git->KnowGitFolders(ctx); !known) {
    core::Logf("quendal: {}: {}", s.workspace, known.error().message());
  }
  {
    // The configuration listing that every guarded git run reads first is
    // read now, beside the facts, and not by the first status of a chat
    // turn; it is kept until its files change.
    std::jthread config([&] { (void)s.git->RepoConfigGuardFor(ctx); });
    (void)s.git_facts->Get(ctx, gitfacts::kHeadFacts | gitfacts::kMerge);
  }
  // The status a chat turn reads is read in the background once start-up
  // (or the switch to this workspace) has settled, and kept fresh while the
  // workspace is in use.
  s.git_facts->KeepStatusFresh(std::chrono::seconds(1));
  if (ctx->Done()) return;
  WorkspaceGitInfo info = GitInfo(ctx);
  if (info.path.empty()) return;
  if (auto gist = ensureGist(ctx, info); !gist && !ctx->Done()) {
    core::Logf("quendal: repo gist: {}", gist.error().message());
  }
}

void WorkspaceScope::WarmGit() {
  // One key: a call while a pass runs only asks for another pass.
  git_task_.Start(kWorkspaceGitTask, [this](const core::ContextPtr& ctx) { RefreshGit(ctx); });
}

void WorkspaceScope::MarkGitStatusStale() const {
  if (auto facts = Read(&Scoped::git_facts)) facts->MarkStatusStale();
}

void WorkspaceScope::AwaitGit() const {
  while (git_task_.Alive(kWorkspaceGitTask)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void WorkspaceScope::ApplyLocalEnv(const core::ContextPtr& ctx, commandrunner::Request& req) const {
  std::shared_ptr<localenv::Store> env = Read(&Scoped::local_env);
  if (!env) return;
  if (auto pairs = env->EffectivePairs(ctx)) req.env = std::move(*pairs);
  if (auto secrets = env->SecretValues(ctx)) req.redact = std::move(*secrets);
}

std::string WorkspaceScope::PresetKind(const std::string& id) const {
  std::string ws = Current();
  std::string_view trimmed = core::TrimSpace(id);
  if (ws.empty() || trimmed.empty()) return "";
  return docs::PresetThreadKindForSession(ws, trimmed);
}

core::Result<std::string> WorkspaceScope::SessionRel(const std::string& id) const {
  Scoped s = Get();
  if (!s.doc_store) return core::Fail("no workspace selected");
  std::string dir = core::CleanPath(s.doc_store->SessionDir(id));
  std::string ws = core::CleanPath(s.workspace);
  if (dir == ws) return std::string(".");
  if (!dir.starts_with(ws + "/")) return core::Fail("thread folder is outside the workspace");
  return dir.substr(ws.size() + 1);
}

std::optional<bool> WorkspaceScope::repoConfigAnswer(const core::ContextPtr& ctx,
                                                     const std::string& ws) const {
  if (auto answer = answers_->Get(ws, kRepoConfigTrust)) return answer;
  // An earlier version kept the answer by the path alone, which cannot
  // show that the folder there now is the one it was given for: asked
  // again (app.json keeps it as it was, for that version).
  if (auto st = deps_.app_state->Load(ctx); st && st->repo_config_trust.contains(ws)) {
    static std::mutex mu;
    static std::set<std::string> said;
    std::lock_guard lock(mu);
    if (said.insert(ws).second) {
      core::Logf(
          "quendal: {}: the answer an earlier version kept by its path about its git "
          "configuration and variables is not taken (a path cannot show that the folder there "
          "now is the one it was given for): asked again",
          ws);
    }
  }
  return std::nullopt;
}

std::vector<gitstore::RepoProgram> WorkspaceScope::repoConfigPrograms(const core::ContextPtr& ctx,
                                                                      const std::string& ws) const {
  // Without git nothing can run.
  if (!process::LookPath("git")) return {};
  // Every repository git may enter from the folder, whatever its kind.
  auto programs = gitstore::Store(ws).RepoPrograms(ctx);
  if (!programs) {
    // A configuration git cannot read is named as it is: nothing of it runs.
    return {{"(unreadable git configuration)", programs.error().message(), ""}};
  }
  return std::move(*programs);
}

std::shared_ptr<localenv::Store> WorkspaceScope::localEnv(const std::string& ws,
                                                          bool trusted) const {
  return localenv::New(ws, localenv::Provenance{.trusted = trusted, .records = deps_.env_records});
}

std::vector<gitstore::WriteRefusal> WorkspaceScope::repoWriteRefusals(const core::ContextPtr& ctx,
                                                                      const std::string& ws) const {
  if (!process::LookPath("git")) return {};
  // A reach that cannot be read is named among the programs already.
  return gitstore::Store(ws).WriteRefusals(ctx).value_or(std::vector<gitstore::WriteRefusal>{});
}

std::chrono::milliseconds WorkspaceScope::threadWorkDelay() const {
  return deps_.thread_work_delay.value_or(
      std::chrono::duration_cast<std::chrono::milliseconds>(docs::kThreadWorkAfterOpening));
}

void WorkspaceScope::StopLoops() { stopLoopService(Read(&Scoped::loop)); }

void WorkspaceScope::Shutdown() {
  StopLoops();
  git_task_.Shutdown();
  threads_task_.Shutdown();
  if (auto facts = Read(&Scoped::git_facts)) facts->Stop();
  stopDeployments(Read(&Scoped::deployments));
}

}  // namespace quendaldesktop::workspacescope
