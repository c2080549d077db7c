#include "internal/quendaldesktop/app.h"

#include <thread>

#include "internal/quendaldesktop/agents/profile.h"
#include "internal/quendaldesktop/appstate/store.h"
#include "internal/quendaldesktop/auth/service.h"
#include "internal/quendaldesktop/changes/store.h"
#include "internal/quendaldesktop/commandapproval/commandapproval.h"
#include "internal/quendaldesktop/commandrunner/commandrunner.h"
#include "internal/quendaldesktop/config/file_store.h"
#include "internal/quendaldesktop/deployments/store.h"
#include "internal/quendaldesktop/docs/store.h"
#include "internal/quendaldesktop/files/browser.h"
#include "internal/quendaldesktop/gitfacts/gitfacts.h"
#include "internal/quendaldesktop/gitstore/gitstore.h"
#include "internal/quendaldesktop/llama/llama.h"
#include "internal/quendaldesktop/localenv/localenv.h"
#include "internal/quendaldesktop/loop/service.h"
#include "internal/quendaldesktop/mcp/pool.h"
#include "internal/quendaldesktop/modelcatalog/modelcatalog.h"
#include "internal/quendaldesktop/modelforge/store.h"
#include "internal/quendaldesktop/models/manager.h"
#include "internal/quendaldesktop/packages/registry.h"
#include "internal/quendaldesktop/reply.h"
#include "internal/quendaldesktop/repogist/repogist.h"
#include "internal/quendaldesktop/resources/monitor.h"
#include "internal/quendaldesktop/session_tasks.h"
#include "internal/quendaldesktop/sessionevents/sessionevents.h"
#include "internal/quendaldesktop/telemetry/telemetry.h"
#include "internal/quendaldesktop/tokenusage/store.h"
#include "internal/quendaldesktop/workspace/gitignore.h"
#include "internal/shared/awake/awake.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/log.h"
#include "internal/shared/core/strings.h"

namespace quendaldesktop {
namespace {

constexpr const char* kWorkspaceGitTask = "workspace-git";

}  // namespace

std::shared_ptr<App> App::NewApp(const std::string& app_dir, const std::string& initial_workspace,
                                 bool restore, const ProcessStores* shared) {
  std::shared_ptr<App> app(new App());
  app->app_dir_ = app_dir;
  app->restore_workspace_ = restore;
  // Threads: the live-events hub and the owner of the drain tasks.
  app->session_hub_ = sessionevents::NewHub();
  app->session_tasks_ = std::make_unique<SessionTasks>();
  if (shared) app->stores_ = *shared;
  ProcessStores& stores = app->stores_;
  if (!stores.cfg_store) {
    stores.cfg_store = config::NewFileStore(core::JoinPath(app_dir, "config.json"));
  }
  if (!stores.app_state) {
    stores.app_state = appstate::NewStore(core::JoinPath(app_dir, "app.json"));
  }
  // Agent profiles and the local runtime.
  if (!stores.agent_store) {
    stores.agent_store = std::make_shared<agents::Store>(
        core::JoinPath(app_dir, "agents.json"), agents::OpenSecretStoreOnFirstUse(app_dir));
  }
  if (!stores.runtime) {
    llama::Options opts;
    opts.configured_binary = [cfg = stores.cfg_store] {
      auto c = cfg->Load(core::Context::Background());
      return c ? c->llama.binary_path : std::string();
    };
    stores.runtime = std::make_shared<llama::Manager>(std::move(opts));
    app->owns_runtime_ = true;
  }
  // Daily token usage.
  if (!stores.token_usage) {
    stores.token_usage =
        std::make_shared<tokenusage::Store>(core::JoinPath(app_dir, tokenusage::kFileName));
  }
  // Model forge.
  if (!stores.model_forge) {
    stores.model_forge = modelforge::New(core::JoinPath(app_dir, "model-forge"));
  }
  app->awake_ = std::make_shared<awake::Manager>();
  app->cmd_approval_ = commandapproval::New();
  // Autonomous runs: the job drain's preflight and block.
  app->SetLoopGate(app->defaultLoopGate());
  auto ctx = core::Context::Background();

  // Sign-in with its session.json, and telemetry when the product service
  // and sign-in are configured; each App records its start.
  if (!stores.auth_service) {
    auth::Config auth_cfg = auth::LoadConfig();
    stores.auth_service = auth::NewService(app_dir, auth_cfg);
    // Asked for but unable to complete: said once here, and the page says it
    // before any sign-in starts.
    if (std::string why = stores.auth_service->NotConfiguredReason();
        !why.empty() && (auth_cfg.required || auth_cfg.preview || !auth_cfg.project_id.empty())) {
      core::Logf("sign-in is not configured on this machine: {}", why);
    }
    if (!auth_cfg.ventrel_url.empty() && stores.auth_service->Configured()) {
      std::string visitor = "desktop-anonymous";
      if (auto s = stores.auth_service->LoadSession(ctx); s && *s) visitor = (*s)->user_id;
      stores.telemetry_client = telemetry::NewClient(
          auth_cfg.ventrel_url,
          [svc = stores.auth_service](const core::ContextPtr& c) { return svc->BearerToken(c); },
          visitor);
      app->owns_telemetry_ = true;
    }
  }
  if (stores.telemetry_client) {
    stores.telemetry_client->Track(
        "app_start",
        jsonutil::Object().Put("requiredLogin", stores.auth_service->config().required).Build());
  }

  std::string candidate(core::TrimSpace(initial_workspace));
  bool broad_confirmed = false;
  if (auto st = app->stores_.app_state->Load(ctx)) {
    if (candidate.empty() && restore) {
      candidate = !st->open_windows.empty() ? st->open_windows.front() : st->selected_workspace;
    }
    for (const auto& p : st->broad_confirmed) {
      if (!candidate.empty() && p == candidate) broad_confirmed = true;
    }
    if (!core::TrimSpace(st->models_dir).empty()) app->models_dir_ = st->models_dir;
  }
  if (app->models_dir_.empty()) app->models_dir_ = core::JoinPath(app_dir, "models");

  // Models: one installed-models manager and one catalog per process.
  if (!shared) {
    app->stores_.model_catalog =
        modelcatalog::NewDefaultRegistry(core::JoinPath(app_dir, "model-catalog.json"));
  }
  if (!app->stores_.models) {
    app->stores_.models =
        models::NewManager(app->models_dir_, core::JoinPath(app_dir, "installed-models.json"));
    app->owns_models_ = true;
  }
  app->SetInstalledModels(ManagerInstalledModels(app->stores_.models));
  app->catalog_refresher_ = std::make_unique<modelcatalog::BackgroundRefresher>();

  // Resource monitor with the limits from the settings. It measures the
  // workspace only once one is open (buildScoped tells it), never a
  // candidate that was refused.
  app->resource_mon_ = std::make_shared<resources::Monitor>(app_dir);
  app->resource_mon_->SetPaths(app->modelsDir(), "");
  if (auto cfg = app->stores_.cfg_store->Load(ctx)) {
    app->resource_mon_->SetLimits(resources::LimitsFromConfig(cfg->resources));
  }

  if (!candidate.empty()) {
    workspace::Validation v = workspace::Validate(candidate);
    if (v.ok && (!v.requires_confirmation || broad_confirmed)) {
      app->buildScoped(v.path, broad_confirmed);
    }
  }

  // The monitor samples until Shutdown or the App's end.
  auto [task_ctx, stop] = core::WithCancel(core::Context::Background());
  app->stop_resource_task_ = stop;
  app->resource_task_ = std::thread([mon = app->resource_mon_, task_ctx = task_ctx] {
    mon->Run(task_ctx, resources::kSampleEvery);
  });
  return app;
}

App::~App() {
  // Loop tasks and the thread tasks use the other members: they end first.
  stopLoopService(scoped().loop);
  stopMCPServers(/*final=*/true);
  if (session_tasks_) session_tasks_->Shutdown();
  // Deployment pipelines call back into this App (agent resolution).
  stopDeployments(scoped_.deployments);
  stopResourceMonitor();
  if (awake_) awake_->Stop();
  if (catalog_refresher_) catalog_refresher_->Shutdown();
  if (owns_telemetry_ && stores_.telemetry_client) stores_.telemetry_client->Shutdown();
}

// Stops the App's own holds and tasks in the process's shutdown order (the
// local runtime, then keep-awake; the HTTP server's owner stops it
// afterwards), the resource monitor's task and the thread tasks.
void App::Shutdown() {
  // Autonomous runs: running loops stop and are joined first (their threads
  // stay "running" and resume later).
  stopLoopService(scoped().loop);
  stopMCPServers(/*final=*/true);
  // Extra windows share the runtime and leave it running.
  if (owns_runtime_) stores_.runtime->Stop(core::Context::Background());
  if (awake_) awake_->Stop();
  stopResourceMonitor();
  if (session_tasks_) session_tasks_->Shutdown();
  stopDeployments(scoped().deployments);
  if (catalog_refresher_) catalog_refresher_->Shutdown();
  // Downloads belong to the process: the App that made the manager ends them.
  if (owns_models_ && stores_.models) stores_.models->Shutdown();
  // The telemetry flush task belongs to the App that made the client.
  if (owns_telemetry_ && stores_.telemetry_client) stores_.telemetry_client->Shutdown();
}

void App::stopResourceMonitor() {
  std::lock_guard lock(resource_task_mu_);
  if (stop_resource_task_) stop_resource_task_();
  if (resource_task_.joinable()) resource_task_.join();
}

std::string App::modelsDir() const { return stores_.models ? stores_.models->Dir() : models_dir_; }

void App::syncResourceMonitorPaths() {
  if (resource_mon_) resource_mon_->SetPaths(modelsDir(), currentWorkspace());
}

void App::SetOnTitleChange(std::function<void(const std::string&)> fn) {
  std::lock_guard lock(callbacks_mu_);
  on_title_change_ = std::move(fn);
}

void App::SetPersistOpenWindows(std::function<void()> fn) {
  std::lock_guard lock(callbacks_mu_);
  persist_open_windows_ = std::move(fn);
}

void App::buildScoped(const std::string& ws, bool broad_confirmed) {
  auto ctx = core::Context::Background();
  // Every way of opening a workspace (selection, --workspace, the restored
  // one) keeps the app's own files out of git; a failure does not stop it.
  (void)workspace::EnsureZorvakArtifactsIgnored(ws);
  auto docs_store = std::make_shared<docs::FileStore>(core::JoinPath(ws, ".quendal/sessions"));
  docs_store->SetWorkspaceRoot(ws);
  // Every activity append reaches the thread's open event streams. The
  // store is dropped with the App, and the App joins its tasks first.
  docs_store->SetActivityNotify([this](const std::string& id) { publishLoopSnapshot(id); });
  if (auto cfg = stores_.cfg_store->Load(ctx))
    docs_store->SetKeepLoopDocs(cfg->docs.keep_loop_docs);
  auto pending = changes::NewStore(core::JoinPath(ws, ".quendal/sessions"), ws);
  // Autonomous runs: the loop service of this workspace.
  std::shared_ptr<loop::Service> loop_service = makeLoopService(ws, docs_store, pending);
  // git, also when a command of the runner starts it, runs what the
  // folder's own configuration names only when the user trusted it.
  bool trusted = repoConfigAnswer(ctx, ws).value_or(false);
  auto runner = std::make_shared<commandrunner::Runner>(ws);
  runner->SetGitEnv([trusted](const core::ContextPtr& c,
                              const std::string& cwd) -> core::Result<std::vector<std::string>> {
    gitstore::RepoConfigGuard guard = TRY(gitstore::Store(cwd, trusted).RepoConfigGuardFor(c));
    return guard.Environment();
  });

  std::shared_ptr<loop::Service> old_loop;
  std::shared_ptr<deployments::Store> old_deployments;
  std::shared_ptr<deployments::Store> deployments_store;
  bool switched = false;
  {
    std::unique_lock lock(mu_);
    switched = scoped_.workspace != ws;
    // The same folder opened again keeps its deployments and their pipelines.
    old_deployments = scoped_.deployments;
    deployments_store =
        scoped_.workspace == ws && old_deployments ? old_deployments : deployments::NewStore(ws);
    old_loop = std::move(scoped_.loop);
    scoped_ = Scoped{};
    scoped_.workspace = ws;
    scoped_.broad_confirmed = broad_confirmed;
    scoped_.repo_config_trusted = trusted;
    scoped_.doc_store = docs_store;
    scoped_.commands = std::move(runner);
    scoped_.git = std::make_shared<gitstore::Store>(ws, trusted);
    scoped_.git_facts = std::make_shared<gitfacts::Cache>(*scoped_.git);
    scoped_.local_env = localenv::New(ws);
    scoped_.changes = pending;
    scoped_.files = std::make_shared<files::Browser>(ws);
    scoped_.loop = std::move(loop_service);
    scoped_.packages = packages::NewLocal(core::JoinPath(ws, ".quendal/packages"), ws);
    scoped_.deployments = deployments_store;
    if (resource_mon_) resource_mon_->SetPaths(modelsDir(), ws);
    // Started inside the write lock: its first read waits for the new services.
    session_tasks_->Go([this](const core::ContextPtr&) { recoverSessionJobQueues(); });
  }
  if (old_deployments != deployments_store) stopDeployments(old_deployments);
  // The previous workspace's loops stop here, outside the lock their tasks
  // may still need.
  if (old_loop != scoped().loop) stopLoopService(old_loop);
  // The same folder opened again keeps its MCP servers running.
  if (switched) stopMCPServers(/*final=*/false);
}

void App::stopLoopService(const std::shared_ptr<loop::Service>& service) {
  if (service) service->Shutdown();
}

void App::clearWorkspace() {
  std::shared_ptr<deployments::Store> old_deployments;
  std::shared_ptr<loop::Service> old_loop;
  {
    std::unique_lock lock(mu_);
    old_deployments = scoped_.deployments;
    old_loop = std::move(scoped_.loop);
    scoped_ = Scoped{};
  }
  stopDeployments(old_deployments);
  stopLoopService(old_loop);
  stopMCPServers(/*final=*/false);
  std::function<void(const std::string&)> title;
  std::function<void()> persist;
  {
    std::lock_guard lock(callbacks_mu_);
    title = on_title_change_;
    persist = persist_open_windows_;
  }
  if (title) title("");
  if (persist) persist();
}

std::string App::currentWorkspace() const {
  std::shared_lock lock(mu_);
  return scoped_.workspace;
}

App::Scoped App::scoped() const {
  std::shared_lock lock(mu_);
  return scoped_;
}

App::SelectOutcome App::selectWorkspace(const core::ContextPtr& ctx, const std::string& path,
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
  if (!trust_repo_config && !repoConfigAnswer(ctx, v.path)) {
    out.repo_programs = repoConfigPrograms(ctx, v.path);
    if (!out.repo_programs.empty()) {
      out.status = core::Fail(kErrRepoConfigConfirmation);
      return out;
    }
  }
  if (trust_repo_config) {
    auto saved = stores_.app_state->Update(ctx, [&](appstate::State& st) -> core::Status {
      st.repo_config_trust[v.path] = *trust_repo_config;
      return {};
    });
    if (!saved) {
      out.status = core::Fail(saved.error());
      return out;
    }
  }
  if (auto st = core::MkdirAll(core::JoinPath(v.path, ".quendal/sessions"), 0755); !st) {
    out.status = st;
    return out;
  }
  buildScoped(v.path, allow_broad && v.is_broad);
  refreshWorkspaceGit(ctx);
  if (auto docs_store = scoped().doc_store) (void)docs_store->PruneLoopMirrors(ctx);
  if (auto st = stores_.app_state->Select(ctx, v.path, allow_broad && v.is_broad); !st) {
    out.status = core::Fail(st.error());
    return out;
  }
  std::function<void(const std::string&)> title;
  std::function<void()> persist;
  {
    std::lock_guard lock(callbacks_mu_);
    title = on_title_change_;
    persist = persist_open_windows_;
  }
  if (title) title(v.path);
  if (persist) persist();
  out.info = workspaceInfo();
  return out;
}

workspace::Info App::workspaceInfo() const {
  std::string ws;
  bool confirmed = false;
  {
    std::shared_lock lock(mu_);
    ws = scoped_.workspace;
    confirmed = scoped_.broad_confirmed;
  }
  return workspace::InfoFor(ws, confirmed);
}

WorkspaceGitInfo App::workspaceGitInfo(const core::ContextPtr& ctx) const {
  Scoped s = scoped();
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

std::string App::ensureRepoGist(const core::ContextPtr& ctx) const {
  WorkspaceGitInfo info = workspaceGitInfo(ctx);
  if (info.path.empty()) return "";
  std::lock_guard lock(gist_mu_);
  auto gist = repogist::Ensure(info.path, {.branch = info.branch, .head = info.head});
  if (!gist) return repogist::LoadCached(info.path);
  return std::move(gist->text);
}

void App::refreshWorkspaceGit(const core::ContextPtr& ctx) {
  Scoped s = scoped();
  if (!s.git_facts) return;
  (void)s.git_facts->Get(ctx, gitfacts::kHeadFacts | gitfacts::kMerge);
  if (ctx->Done()) return;
  WorkspaceGitInfo info = workspaceGitInfo(ctx);
  if (info.path.empty()) return;
  std::lock_guard lock(gist_mu_);
  if (auto gist = repogist::Ensure(info.path, {.branch = info.branch, .head = info.head}); !gist) {
    core::Logf("quendal: repo gist: {}", gist.error().message());
  }
}

void App::warmWorkspaceGit() {
  // One key: a call while a pass runs only asks for another pass.
  session_tasks_->Start(kWorkspaceGitTask,
                        [this](const core::ContextPtr& ctx) { refreshWorkspaceGit(ctx); });
}

void App::awaitWorkspaceGit() const {
  while (session_tasks_->Alive(kWorkspaceGitTask)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

std::shared_ptr<docs::FileStore> App::docsOr(W& w) const {
  std::shared_ptr<docs::FileStore> s;
  {
    std::shared_lock lock(mu_);
    s = scoped_.doc_store;
  }
  if (!s) writeNoWorkspace(w);
  return s;
}

std::shared_ptr<commandrunner::Runner> App::commandsOr(W& w) const {
  std::shared_ptr<commandrunner::Runner> s;
  {
    std::shared_lock lock(mu_);
    s = scoped_.commands;
  }
  if (!s) writeNoWorkspace(w);
  return s;
}

std::shared_ptr<localenv::Store> App::localEnvOr(W& w) const {
  std::shared_ptr<localenv::Store> s;
  {
    std::shared_lock lock(mu_);
    s = scoped_.local_env;
  }
  if (!s) writeNoWorkspace(w);
  return s;
}

std::shared_ptr<changes::Store> App::changesOr(W& w) const {
  std::shared_ptr<changes::Store> s;
  {
    std::shared_lock lock(mu_);
    s = scoped_.changes;
  }
  if (!s) writeNoWorkspace(w);
  return s;
}

std::shared_ptr<packages::LocalRegistry> App::packagesOr(W& w) const {
  std::shared_ptr<packages::LocalRegistry> s;
  {
    std::shared_lock lock(mu_);
    s = scoped_.packages;
  }
  if (!s) writeNoWorkspace(w);
  return s;
}

App::DeploymentDeps App::deploymentDeps(W& w) const {
  DeploymentDeps deps;
  {
    std::shared_lock lock(mu_);
    deps.workspace = scoped_.workspace;
    deps.store = scoped_.deployments;
  }
  if (deps.workspace.empty() || !deps.store) {
    deps.store.reset();
    writeErr(w, 400, "open a workspace folder before using deployments");
  }
  return deps;
}

void App::stopDeployments(const std::shared_ptr<deployments::Store>& store) {
  if (store) store->Shutdown();
}

std::optional<gitstore::Store> App::gitForRepo(W& w, std::string_view repo) const {
  Scoped s = scoped();
  if (s.workspace.empty()) {
    writeNoWorkspace(w);
    return std::nullopt;
  }
  auto abs = gitstore::AbsPath(s.workspace, core::TrimSpace(repo));
  if (!abs) {
    writeErr(w, 400, abs.error());
    return std::nullopt;
  }
  return gitstore::New(*abs, s.repo_config_trusted);
}

std::optional<bool> App::repoConfigAnswer(const core::ContextPtr& ctx,
                                          const std::string& ws) const {
  auto st = stores_.app_state->Load(ctx);
  if (!st) return std::nullopt;
  auto it = st->repo_config_trust.find(ws);
  if (it == st->repo_config_trust.end()) return std::nullopt;
  return it->second;
}

std::vector<gitstore::RepoProgram> App::repoConfigPrograms(const core::ContextPtr& ctx,
                                                           const std::string& ws) const {
  std::vector<gitstore::RepoProgram> out;
  std::vector<std::string> roots = {""};
  for (const auto& repo : gitstore::DiscoverRepos(ws)) {
    if (!repo.path.empty()) roots.push_back(repo.path);
  }
  for (const auto& rel : roots) {
    gitstore::Store store(rel.empty() ? ws : core::JoinPath(ws, rel));
    if (!store.Available(ctx)) continue;
    auto programs = store.RepoPrograms(ctx);
    if (!programs) {
      // A configuration git cannot read is named as it is: nothing of it runs.
      out.push_back({"(unreadable git configuration)", programs.error().message(), rel});
      continue;
    }
    for (auto& p : *programs) {
      if (!rel.empty()) p.origin = core::JoinPath(rel, p.origin);
      out.push_back(std::move(p));
    }
  }
  return out;
}

httpserver::Handler App::Bind(void (App::*fn)(W&, R&)) {
  std::shared_ptr<App> self = shared_from_this();
  return [self, fn](W& w, R& r) { ((*self).*fn)(w, r); };
}

}  // namespace quendaldesktop
