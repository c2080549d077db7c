/*
 * Builds one window's services, wires them to each other, opens the first folder and takes the
 * window down again. NewApp makes a service once those its constructor takes exist, installs the
 * scope's hooks after that, and opens a folder last. Links that run back to a later service are
 * lambdas with raw pointers or references into objects the App owns, so they hold only while the
 * App lives. For that reason the destructor stops loops, thread tasks and pipelines while the
 * services they call still exist. Opening a folder goes through the scope, whose hooks tell the
 * machine and the job drain.
 */
#include "internal/quendaldesktop/app.h"

#include "internal/quendaldesktop/accountlink/account_link.h"
#include "internal/quendaldesktop/app_options.h"
#include "internal/quendaldesktop/appstate/store.h"
#include "internal/quendaldesktop/auth/service.h"
#include "internal/quendaldesktop/catalogview/catalog_view.h"
#include "internal/quendaldesktop/chatturns/agent_tools.h"
#include "internal/quendaldesktop/chatturns/chat_turns.h"
#include "internal/quendaldesktop/chatturns/command_gate.h"
#include "internal/quendaldesktop/config/file_store.h"
#include "internal/quendaldesktop/jobdrain/drain.h"
#include "internal/quendaldesktop/jobdrain/events.h"
#include "internal/quendaldesktop/localenv/localenv.h"
#include "internal/quendaldesktop/machine/machine.h"
#include "internal/quendaldesktop/mcpservers/mcp_servers.h"
#include "internal/quendaldesktop/models/manager.h"
#include "internal/quendaldesktop/runsetup/agents.h"
#include "internal/quendaldesktop/runsetup/run_setup.h"
#include "internal/quendaldesktop/telemetry/telemetry.h"
#include "internal/quendaldesktop/testsite/testsite.h"
#include "internal/quendaldesktop/workspacescope/scope.h"
#include "internal/shared/agentloop/registry.h"
#include "internal/shared/core/log.h"
#include "internal/shared/core/strings.h"

namespace quendaldesktop {
namespace {

// A folder opened at start whose variables wait for the user's word says
// so, with the reasons that hold: no command gets them until the question
// the page shows is answered.
void logWaitingVariables(const workspacescope::WorkspaceScope& scope, const core::ContextPtr& ctx) {
  // Null when the scope has no variables store, so there is nothing to report.
  auto env = scope.Read(&workspacescope::Scoped::local_env);
  if (!env) return;
  // A failure here is logged and goes no further: the folder stays open.
  auto waiting = env->Waiting(ctx);
  if (!waiting) {
    core::Logf("quendal: variables of {}: {}", scope.Current(), waiting.error().message());
    return;
  }
  if (waiting->vars.empty()) return;
  // Marked only when something waits, and before the log line is put together.
  env->MarkReopenedAtStart();
  std::vector<std::string> names;
  // Just the keys go into the log line; the values stay out of it.
  for (const auto& v : waiting->vars) names.push_back(v.key);
  core::Logf(
      "quendal: variables of {} wait for the user's word before any command gets them: {}. {} "
      "The page asks about them.",
      scope.Current(), localenv::JoinNames(names), core::Join(waiting->reasons, " "));
}

}  // namespace

std::shared_ptr<App> App::NewApp(const std::string& app_dir, const std::string& workspace,
                                 bool restore,
                                 std::shared_ptr<processservices::ProcessServices> process) {
  // Default options mean no replaced parts: the installed models, the loop gate and the timings
  // are the usual ones.
  return NewApp(app_dir, workspace, restore, std::move(process), AppOptions{});
}

std::shared_ptr<App> App::NewApp(const std::string& app_dir, const std::string& initial_workspace,
                                 bool restore,
                                 std::shared_ptr<processservices::ProcessServices> process,
                                 const AppOptions& options) {
  // The constructor is private, so make_shared can't reach it. The shared_ptr has to exist from
  // the start, since Bind later calls shared_from_this.
  std::shared_ptr<App> app(new App());
  app->app_dir_ = app_dir;
  // A caller with several windows passes one set to all of them; without it this App gets its own
  // over the same app_dir.
  if (!process) process = processservices::ProcessServices::New(app_dir);
  app->process_ = std::move(process);
  app->events_heartbeat_ = options.session_timings.events_heartbeat;
  app->approval_heartbeat_ = options.session_timings.approval_heartbeat;
  // A reference into process_, so it is taken after process_ is set and holds as long as that set
  // does.
  const processservices::ProcessStores& stores = app->processStores();
  auto ctx = core::Context::Background();

  // The window's services, each given what it needs.
  app->scope_ =
      std::make_unique<workspacescope::WorkspaceScope>(workspacescope::WorkspaceScope::Deps{
          stores.cfg_store, stores.app_state, app_dir, stores.env_records, stores.proof_key,
          options.session_timings.thread_work_after_opening});
  // The lambdas below capture this reference. It names the object scope_ owns, not a local, so
  // they stay usable after NewApp returns.
  workspacescope::WorkspaceScope& scope = *app->scope_;
  // Keep-awake, and the resource monitor with the limits from the settings.
  app->machine_ = std::make_unique<machine::Machine>(machine::Machine::Deps{
      .app_dir = app_dir,
      .cfg = stores.cfg_store,
      .models = stores.models,
      .workspace = [&scope] { return scope.Current(); },
  });
  app->awake_ = app->machine_->Awake();
  app->resource_mon_ = app->machine_->Monitor();
  // Asks the scope anew on every call, so events and drain follow the folder that is open then.
  // Store and loop come from one Get, so they belong together.
  auto threads = [&scope] {
    workspacescope::Scoped s = scope.Get();
    return jobdrain::ThreadServices{std::move(s.doc_store), std::move(s.loop)};
  };
  // Made before the events, whose callback asks this gate's approvals which questions wait.
  app->gate_ = std::make_unique<chatturns::CommandGate>(stores.cfg_store, stores.app_state);
  // A thread's snapshot lists the questions that wait in it, and a question
  // that starts or stops waiting publishes its thread's snapshot: every page
  // following the thread shows it, or drops it once it was answered
  // elsewhere or its turn ended.
  app->events_ = std::make_unique<jobdrain::ThreadEvents>(
      threads, [approvals = app->gate_->approvals()](const std::string& id) {
        return approvals->WaitingIn(id);
      });
  // The other half of the circle: events ask the approvals, and the approvals notify the events.
  // It can be tied only now that both exist.
  app->gate_->approvals()->SetOnChange(
      [events = app->events_.get()](const commandapproval::Pending& p) {
        // A question asked outside any thread has an empty session id, and so no snapshot to
        // publish.
        if (!p.session_id.empty()) events->Publish(p.session_id);
      });
  app->agents_ = std::make_unique<runsetup::AgentResolver>(runsetup::AgentResolver::Deps{
      .cfg = stores.cfg_store,
      .agents = stores.agent_store,
      .runtime = stores.runtime,
      .installed = options.installed_models ? options.installed_models
                                            : runsetup::ManagerInstalledModels(stores.models),
      .resources = app->resource_mon_,
  });
  // Shares the gate with the MCP servers made below, so both work with one set of approvals.
  app->tools_ = std::make_unique<chatturns::AgentTools>(scope, *app->gate_);
  app->runs_ = std::make_unique<runsetup::RunSetup>(
      *app->agents_, scope, *app->events_,
      runsetup::RunSetup::Deps{
          .cfg = stores.cfg_store,
          .awake = app->awake_,
          .resources = app->resource_mon_,
          // The workspace tools, writing into the run's own thread.
          .workspace_tools =
              [tools = app->tools_.get()](const runsetup::LoopToolsScope& s) {
                // Called with the run's own session id and goal, so two runs get separate
                // sessions. The context is a background one, not tied to the request that began
                // the run.
                return tools->Build(
                    tools->Session(core::Context::Background(), s.session_id, s.goal));
              },
          .loop_tools = options.loop_tools,
          .loop_service = options.loop_service,
          .power_root = options.power_root,
          .test_root = testsite::RootIn(app_dir),
      });
  app->chat_ = std::make_unique<chatturns::ChatTurns>(
      *app->agents_, *app->runs_, scope, *app->tools_,
      chatturns::ChatTurns::Deps{.forge = stores.model_forge,
                                 .cfg = stores.cfg_store,
                                 .token_usage = stores.token_usage,
                                 .tools_for_testing = options.chat_tools});
  // Comes after the run setup because the default loop gate is asked of it. A loop_gate set in the
  // options is taken as it is and the default isn't built. The recovery delay is the same timing
  // the scope was given for thread work after opening.
  app->drain_ = std::make_unique<jobdrain::JobDrain>(jobdrain::JobDrain::Deps{
      .threads = threads,
      .runners = app->process_->jobRunners(),
      .gate = options.loop_gate ? *options.loop_gate : app->runs_->DefaultLoopGate(),
      .loop_poll = options.session_timings.loop_poll,
      .recovery_delay = options.session_timings.thread_work_after_opening,
  });
  app->account_ = std::make_unique<accountlink::AccountLink>(accountlink::AccountLink::Deps{
      .cfg = stores.cfg_store,
      .agents = stores.agent_store,
      .runtime = stores.runtime,
      .app_dir = app_dir,
  });
  app->mcp_ = std::make_unique<mcpservers::MCPServers>(stores.cfg_store, *app->gate_);
  // The refresher is a plain address inside process_, which therefore has to outlive the catalog.
  app->catalog_ = std::make_unique<catalogview::CatalogView>(catalogview::CatalogView::Deps{
      .models = stores.models,
      .registry = stores.model_catalog,
      .refresher = &app->process_->catalogRefresher(),
      .read_limit = options.catalog_timings.registry_read,
      .refresh_limit = options.catalog_timings.background_refresh,
  });
  // Set here because the hooks point at services made after the scope, and before Build below, so
  // that a folder opened at start already finds them in place.
  scope.SetHooks(workspacescope::WorkspaceScope::Hooks{
      .make_loop =
          [runs = app->runs_.get()](const std::string& ws,
                                    const std::shared_ptr<docs::FileStore>& store,
                                    const std::shared_ptr<changes::Store>& pending) {
            return runs->MakeLoopService(ws, store, pending);
          },
      .on_activity = [events = app->events_.get()](const std::string& id) { events->Publish(id); },
      .on_thread_change =
          [events = app->events_.get()](const std::string& source,
                                        const docs::ThreadChange& change) {
            events->PublishThreadChange(source, change);
          },
      .on_changes =
          [events = app->events_.get()](const std::string& id) { events->Publish(id, "changes"); },
      .on_opened =
          [drain = app->drain_.get(), machine = app->machine_.get()](const std::string& ws) {
            // The machine is told of the folder first, so queue recovery begins with the machine
            // already switched to it.
            machine->SetWorkspace(ws);
            drain->RecoverQueues();
          },
      // The account's MCP servers belong to the folder that was open.
      .on_left = [mcp = app->mcp_.get()] { mcp->Reset(); },
  });

  // Each App records its start.
  if (stores.telemetry_client) {
    // Sent even when no folder gets opened below; three windows in one process send three of
    // these.
    stores.telemetry_client->Track(
        "app_start",
        jsonutil::Object().Put("requiredLogin", stores.auth_service->config().required).Build());
  }

  // A folder given by the caller wins over the saved state. Trimming makes "  " count as none, so
  // that restore can still apply.
  std::string candidate(core::TrimSpace(initial_workspace));
  bool broad_confirmed = false;
  // If the state can't be loaded, nothing is restored and no broad folder counts as confirmed. A
  // folder given by the caller is still tried.
  if (auto st = stores.app_state->Load(ctx)) {
    if (candidate.empty() && restore) {
      // With saved windows "/a" and "/b" and "/c" selected, "/a" is taken; "/c" is taken only when
      // the window list is empty.
      candidate = !st->open_windows.empty() ? st->open_windows.front() : st->selected_workspace;
    }
    // Compared as exact text, before Validate sees the candidate: a stored "/srv" doesn't confirm
    // "/srv/".
    for (const auto& p : st->broad_confirmed) {
      if (!candidate.empty() && p == candidate) broad_confirmed = true;
    }
  }
  if (!candidate.empty()) {
    workspace::Validation v = workspace::Validate(candidate);
    // A folder that needs confirmation and has none on record is left closed, as is an invalid
    // one. The App is returned either way, without a folder.
    if (v.ok && (!v.requires_confirmation || broad_confirmed)) {
      // Builds from the path Validate gave back, not from the candidate text.
      scope.Build(v.path, broad_confirmed);
      // Has to follow Build, which sets up the variables it reads through the scope.
      logWaitingVariables(scope, ctx);
    }
  }

  // The monitor samples until Shutdown or the App's end.
  app->machine_->Start();
  return app;
}

// Returns the window interface, so the caller needn't include app.h or know App.
std::shared_ptr<AppWindow> NewAppWindow(const std::string& app_dir, const std::string& workspace,
                                        bool restore,
                                        std::shared_ptr<processservices::ProcessServices> process) {
  return App::NewApp(app_dir, workspace, restore, std::move(process));
}

// The null checks allow for an App dropped before NewApp filled it. After an explicit Shutdown
// these calls run a second time, so each must bear being repeated. Members are destroyed after
// this body, in reverse order of declaration.
App::~App() {
  // Loop tasks and the thread tasks use the other services: they end first.
  if (scope_) scope_->StopLoops();
  if (mcp_) mcp_->Close();
  if (drain_) drain_->Shutdown();
  // Deployment pipelines call back into the window's services (agent
  // resolution).
  if (scope_) scope_->Shutdown();
  if (machine_) machine_->Stop();
}

// Stops the App's own holds and tasks: running loops (their threads stay
// "running" and resume later), the MCP servers, keep-awake, the resource
// monitor's task, the thread tasks and the deployment pipelines. The
// process's services (the local runtime, downloads, telemetry) are stopped
// by their owner once every window has ended.
void App::Shutdown() {
  // Unlike the destructor this has no null checks, so it needs an App that NewApp finished. Loops
  // go first here too, since they use the services stopped after them.
  scope_->StopLoops();
  mcp_->Close();
  machine_->Stop();
  drain_->Shutdown();
  scope_->Shutdown();
}

void App::SetOnTitleChange(std::function<void(const std::string&)> fn) {
  scope_->SetOnTitleChange(std::move(fn));
}

void App::SetPersistOpenWindows(std::function<void()> fn) {
  scope_->SetPersistOpenWindows(std::move(fn));
}

std::string App::currentWorkspace() const { return scope_->Current(); }

void App::warmWorkspaceGit() { scope_->WarmGit(); }

httpserver::Handler App::Bind(void (App::*fn)(W&, R&)) {
  // Throws std::bad_weak_ptr unless a shared_ptr already owns the App. The handler's copy keeps
  // the App alive while a request runs, so a handler stored inside the App itself would keep it
  // from ever being freed.
  std::shared_ptr<App> self = shared_from_this();
  return [self, fn](W& w, R& r) { ((*self).*fn)(w, r); };
}

}  // namespace quendaldesktop
