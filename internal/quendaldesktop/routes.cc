/*
 * Builds the HTTP router of one App: a chain of middleware first, then the table that ties a
 * method and a path pattern to a member function, and last a catch-all that hands other GET paths
 * to the embedded front-end. Bind turns a member function into a handler that shares ownership of
 * the App, so the finished router keeps its App alive. Two of the middleware work with the table
 * below them: one marks the kept git status stale after state-changing requests, the other checks
 * the {id} of thread routes. Both go by the method, the path and the placeholder names, so a
 * change to a route can change what they do.
 */
#include "internal/quendaldesktop/agents/profile.h"
#include "internal/quendaldesktop/app.h"
#include "internal/quendaldesktop/appstate/state.h"
#include "internal/quendaldesktop/chatturns/chat_turn.h"
#include "internal/quendaldesktop/commandrunner/commandrunner.h"
#include "internal/quendaldesktop/config/config.h"
#include "internal/quendaldesktop/config/file_store.h"
#include "internal/quendaldesktop/deployments/provisioner.h"
#include "internal/quendaldesktop/docs/names.h"
#include "internal/quendaldesktop/docs/store.h"
#include "internal/quendaldesktop/files/json.h"
#include "internal/quendaldesktop/handler_bodies.h"
#include "internal/quendaldesktop/modelforge/records.h"
#include "internal/quendaldesktop/nodeapi.h"
#include "internal/quendaldesktop/reply/reply.h"
#include "internal/quendaldesktop/resources/limits.h"
#include "internal/quendaldesktop/typedhandler/typed.h"
#include "internal/quendaldesktop/workspacescope/scope.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/embedfs/embedfs.h"
#include "internal/shared/middleware/middleware.h"
#include "internal/shared/spa/spa.h"

namespace embedfs {
// The web front-end compiled into the program (see CMakeLists.txt).
FS WebFS();
}  // namespace embedfs

namespace quendaldesktop {

namespace {

// The routes on one thread start so.
constexpr std::string_view kThreadRoutes = "/api/sessions/";

// The routes of a chat turn.
bool isChatTurn(const httpserver::Request& r) {
  const std::string_view path = r.path();
  // The comparison is exact, so a longer path below /api/chat does not count as a chat turn unless
  // it is added here. GET /api/chat is not one either, as the method must be POST.
  return r.method() == "POST" && (path == "/api/chat" || path == "/api/chat/stream");
}

}  // namespace

// Deduces the return and parameter types from the member function pointer and leaves it to
// typedhandler::Serve to call it, so handlers of different signatures fit one table without a
// wrapper each. The template's body is in this source file, so another source file cannot
// instantiate it from the header alone.
template <typename Ret, typename... P>
httpserver::Handler App::Bind(Ret (App::*fn)(P...)) {
  // The App must already be owned by a shared_ptr here, else shared_from_this throws
  // std::bad_weak_ptr; for the same reason Router cannot be called from App's constructor. The
  // copy in the lambda keeps the App alive for as long as the handler exists.
  std::shared_ptr<App> self = shared_from_this();
  // The scope is dereferenced on each request and not while binding, so scope_ must be set by the
  // time the first request is served. The member pointer is captured by value, and one handler
  // object serves many requests.
  return [self, fn](W& w, R& r) { typedhandler::Serve(*self, *self->scope_, fn, w, r); };
}

// Assembles the whole router and returns it by value. It reads listen_host_ while building the
// guard, so SetListenHost has to be called before it, as Run does. The only error it returns
// itself is that of the front-end handler; Run then logs it and exits before a port is opened.
core::Result<httpserver::Router> App::Router() {
  // Made first, so that a front-end that cannot be served ends the call before any route is bound.
  // The handler is kept aside until the last registration, where it is moved into the router.
  auto spa_handler = TRY(spa::Handler(embedfs::WebFS(), spa::Options{.dir = "dist"}));

  httpserver::Router r = httpserver::NewRouter();
  // The order of the Use calls is the order in which the wrappers nest, so moving one changes what
  // the others see. Recovery and logging come ahead of the guard, and the two wrappers that touch
  // the workspace come after it.
  r.Use(middleware::Recover);
  r.Use(middleware::Logger);
  // Keeps other users of the machine, other hosts, other web pages and
  // DNS-rebound hosts away from the API; a request with the valid node token
  // (a paired manager) passes.
  auto cfg = processStores().cfg_store;
  // The two token checks are callbacks on the config store, not values copied now, so the guard
  // asks the store when it needs an answer and the router need not be rebuilt when the settings
  // change. Each lambda holds its own copy of cfg.
  r.Use(middleware::APIGuard(middleware::APIGuardOptions{
      .listen_host = listen_host_,
      .port = 0,
      .has_valid_token =
          [cfg](const httpserver::Request& req) { return requestHasValidNodeToken(*cfg, req); },
      .token_configured = [cfg] { return nodeTokenConfigured(*cfg); }}));
  // Gets the same store as the guard above, so both judge a request by the same settings.
  r.Use(nodeAPIMiddleware(cfg));
  // What a state-changing route did to the workspace (keep, undo, discard,
  // commit, stage, a file written, renamed or removed, a command run) is
  // not all in the files git's facts watch: once such a request ends,
  // failed or not, the kept status is stale and the next chat turn reads it
  // afresh. A chat turn is not such a request: its agent proposes changes
  // (the work tree changes only when they are kept, which marks it), and a
  // command it runs marks it through the workspace's runner, so turns sent
  // one after another find the status kept fresh.
  r.Use([self = shared_from_this()](httpserver::Handler next) -> httpserver::Handler {
    // The outer lambda runs when the chain is put together, the inner one on each request. The
    // inner one owns both the next handler and a share of the App, so neither can go away while a
    // request is inside it.
    return [self, next = std::move(next)](W& w, R& r) {
      // The choice rests on the method and not on what the route does. GET
      // /api/workspace/git/status passes straight through, POST /api/workspace/git/stage gets
      // marked, and so does POST /api/config, which merely costs one more fresh reading. POST
      // /api/chat passes through because of isChatTurn.
      if (!middleware::ChangesState(r.method()) || isChatTurn(r)) return next(w, r);
      // A destructor does the marking, so it also happens when the handler throws and the stack
      // unwinds. It has to come after the handler: marked beforehand, the status could be read
      // again halfway through the request and then be kept as fresh although later changes are
      // missing from it.
      struct MarkWhenDone {
        const App& app;
        // The workspace is looked up when the request ends, not when it begins, which matters for
        // a request that itself changes the open workspace.
        ~MarkWhenDone() { app.workspace().MarkGitStatusStale(); }
      } mark{*self};
      next(w, r);
    };
  });

  // Every route on one thread (an {id} below /api/sessions/) answers alike
  // before its handler runs: 400 for an id that cannot name a thread, 404
  // for a thread the open workspace does not hold (no path named); the
  // handler gets the id trimmed. Without a workspace the handler says so.
  r.Use([self = shared_from_this()](httpserver::Handler next) -> httpserver::Handler {
    return [self, next = std::move(next)](W& w, R& r) {
      // Both tests are needed. /api/agents/{id}/test has an id but names no thread, and
      // /api/sessions, which lists and creates, lacks the trailing slash and has no id. The route
      // must already be matched at this point, since the parameters come from its pattern.
      if (!r.path().starts_with(kThreadRoutes) || !r.params().contains("id")) return next(w, r);
      // Works on a copy, so the request keeps its parameters as they arrived until the checks have
      // passed. The find below cannot miss, as the line above has just made sure that the key is
      // there.
      auto params = r.params();
      auto it = params.find("id");
      // An id of " abc " becomes "abc", and one made of blanks alone becomes empty and goes to the
      // validation as such. Other placeholders, such as {jobId} and {changeId}, are left as they
      // came.
      it->second = core::TrimSpaceCopy(it->second);
      // Has to stay ahead of the store lookup, so that an id that cannot name a thread never
      // reaches the store.
      if (auto st = docs::ValidateSessionID(it->second); !st) return writeErr(w, 400, st.error());
      // The store obtained here is released before the handler runs. The check is therefore an
      // early answer and no promise: a handler still has to cope with a thread that is deleted in
      // between.
      if (auto store = self->scope_->Read(&workspacescope::Scoped::doc_store)) {
        auto got = store->HasSession(r.ctx(), it->second);
        // Only a "does not exist" error ends the request here. Any other failure of the lookup
        // falls through to the handler, so that a store that cannot be read is not reported as a
        // missing thread.
        if (!got && got.error().Is(core::kNotExist)) return writeErr(w, 404, "thread not found");
      }
      // Must come before next, or the handler would see the untrimmed id. The map is moved away,
      // so neither params nor the iterator may be used after this line.
      r.set_params(std::move(params));
      next(w, r);
    };
  });

  // Registered without Bind, as it needs nothing from the App.
  r.Get("/health", httpserver::HealthOK);
  r.Get("/api/node/info", Bind(&App::handleNodeInfo));
  r.Get("/api/auth/info", Bind(&App::handleAuthInfo));
  r.Get("/api/auth/me", Bind(&App::handleAuthMe));
  r.Post("/api/auth/exchange", Bind(&App::handleAuthExchange));
  r.Post("/api/auth/logout", Bind(&App::handleAuthLogout));
  r.Get("/auth/callback", Bind(&App::handleAuthCallback));
  r.Post("/api/bug-report", Bind(&App::handleBugReport));
  r.Get("/api/config", Bind(&App::handleGetConfig));
  r.Post("/api/config", Bind(&App::handleSaveConfig));
  r.Get("/api/token-usage", Bind(&App::handleTokenUsage));
  r.Delete("/api/token-usage", Bind(&App::handleClearTokenUsage));
  r.Get("/api/manager/sync/status", Bind(&App::handleManagerSyncStatus));
  r.Post("/api/manager/sync/pull", Bind(&App::handleManagerSyncPull));
  r.Post("/api/manager/sync/push", Bind(&App::handleManagerSyncPush));
  r.Post("/api/manager/pair", Bind(&App::handleManagerPair));
  r.Post("/api/handoff", Bind(&App::handleHandoff));
  r.Get("/api/handoff/pending", Bind(&App::handleHandoffPending));
  r.Delete("/api/handoff/pending", Bind(&App::handleHandoffPendingDelete));
  r.Get("/api/manager/mcp", Bind(&App::handleManagerMCP));
  r.Get("/api/manager/packages", Bind(&App::handleManagerPackages));
  r.Post("/api/manager/packages/sync", Bind(&App::handleManagerPackagesSync));
  r.Post("/api/packages/install-manifest", Bind(&App::handleInstallPackageFromManifest));
  r.Get("/api/manager/backups", Bind(&App::handleSessionBackupList));
  r.Post("/api/manager/backups", Bind(&App::handleSessionBackupUpload));
  r.Post("/api/manager/backups/restore", Bind(&App::handleSessionBackupRestore));
  r.Get("/api/agents", Bind(&App::handleListAgents));
  r.Post("/api/agents", Bind(&App::handleSaveAgent));
  // No GET route on /api/agents/{id} exists, so "default" cannot be mistaken for an agent's id
  // here. Adding one would make the two patterns overlap.
  r.Get("/api/agents/default", Bind(&App::handleGetDefaultAgent));
  // An {id} outside /api/sessions/ gets neither the trimming nor the checks of the thread
  // middleware, so whatever an agent, model, dataset, package or deployment id needs is left to
  // its handler.
  r.Post("/api/agents/{id}/default", Bind(&App::handleSetDefaultAgent));
  r.Post("/api/agents/{id}/test", Bind(&App::handleTestAgent));
  r.Delete("/api/agents/{id}", Bind(&App::handleDeleteAgent));
  r.Post("/api/agents/{id}/keep", Bind(&App::handleKeepAgent));
  r.Get("/api/models", Bind(&App::handleListModels));
  r.Post("/api/models/catalog/refresh", Bind(&App::handleRefreshModelCatalog));
  r.Get("/api/models/installed", Bind(&App::handleListInstalledModels));
  r.Get("/api/models/dir", Bind(&App::handleGetModelsDir));
  r.Post("/api/models/dir", Bind(&App::handleSetModelsDir));
  r.Post("/api/models/download", Bind(&App::handleDownloadModel));
  r.Post("/api/models/download/cancel", Bind(&App::handleCancelModelDownload));
  r.Post("/api/models/register-local", Bind(&App::handleRegisterLocalModel));
  r.Post("/api/models/choose-file", Bind(&App::handleChooseModelFile));
  r.Post("/api/models/reveal", Bind(&App::handleRevealModel));
  r.Delete("/api/models/installed/{id}", Bind(&App::handleRemoveInstalledModel));
  r.Get("/api/llama/detect", Bind(&App::handleDetectLlama));
  r.Get("/api/release", Bind(&App::handleRelease));
  r.Post("/api/runtime/start", Bind(&App::handleStartRuntime));
  r.Post("/api/runtime/warm-auto", Bind(&App::handleWarmAutoRuntime));
  r.Post("/api/runtime/stop", Bind(&App::handleStopRuntime));
  r.Get("/api/runtime/status", Bind(&App::handleRuntimeStatus));
  // This path and the next are spelled out again in isChatTurn. If one is renamed or a third way
  // to run a turn is added, that function has to follow, or each such turn would end by marking
  // the git status stale.
  r.Post("/api/chat", Bind(&App::handleChat));
  r.Post("/api/chat/stream", Bind(&App::handleChatStream));
  r.Post("/api/editor/complete", Bind(&App::handleEditorComplete));
  r.Get("/api/modelforge/python", Bind(&App::handleModelForgePython));
  r.Get("/api/modelforge/personalities", Bind(&App::handleListPersonalities));
  r.Post("/api/modelforge/personalities", Bind(&App::handleCreatePersonality));
  r.Post("/api/modelforge/personalities/{id}", Bind(&App::handleUpdatePersonality));
  r.Delete("/api/modelforge/personalities/{id}", Bind(&App::handleDeletePersonality));
  r.Get("/api/modelforge/datasets", Bind(&App::handleListDatasets));
  r.Post("/api/modelforge/datasets", Bind(&App::handleCreateDataset));
  r.Get("/api/modelforge/datasets/{id}", Bind(&App::handleGetDataset));
  r.Get("/api/modelforge/datasets/{id}/validate", Bind(&App::handleValidateDataset));
  r.Get("/api/modelforge/datasets/{id}/export", Bind(&App::handleExportDataset));
  r.Post("/api/modelforge/datasets/{id}/examples", Bind(&App::handleAddExample));
  // The placeholder names become the keys of the request's parameters, so two in one pattern need
  // different names.
  r.Delete("/api/modelforge/datasets/{id}/examples/{exampleId}", Bind(&App::handleDeleteExample));
  r.Get("/api/modelforge/jobs", Bind(&App::handleListJobs));
  r.Post("/api/modelforge/jobs", Bind(&App::handleCreateJob));
  r.Post("/api/modelforge/jobs/{id}", Bind(&App::handleUpdateJob));
  r.Post("/api/modelforge/jobs/{id}/prepare", Bind(&App::handlePrepareJob));
  r.Get("/api/modelforge/publish/targets", Bind(&App::handlePublishTargets));
  r.Post("/api/modelforge/personalities/{id}/package", Bind(&App::handleExportPersonalityPackage));
  r.Post("/api/modelforge/datasets/{id}/package", Bind(&App::handleExportDatasetPackage));
  r.Get("/api/packages", Bind(&App::handleListPackages));
  // This path also fits the GET pattern /api/packages/{id} below it, so "sources" is in effect a
  // reserved word among package ids. The fixed path is registered ahead of the pattern.
  r.Get("/api/packages/sources", Bind(&App::handlePackageSources));
  r.Get("/api/packages/{id}", Bind(&App::handleReadPackageManifest));
  r.Delete("/api/packages/{id}", Bind(&App::handleUninstallPackage));
  r.Post("/api/packages/install-local", Bind(&App::handleInstallLocalPackage));
  r.Post("/api/packages/{id}/export", Bind(&App::handleExportPackage));
  r.Get("/api/workspace/validate", Bind(&App::handleValidateWorkspace));
  r.Get("/api/workspace/recent", Bind(&App::handleRecentWorkspaces));
  r.Post("/api/workspace/dialog", Bind(&App::handleOpenWorkspaceDialog));
  r.Post("/api/workspace/clear", Bind(&App::handleClearWorkspace));
  r.Get("/api/workspace/ui-state", Bind(&App::handleGetWorkspaceUIState));
  r.Post("/api/workspace/ui-state", Bind(&App::handleSaveWorkspaceUIState));
  r.Post("/api/workspace/recent-file", Bind(&App::handleTouchRecentFile));
  r.Get("/api/workspace", Bind(&App::handleGetWorkspace));
  r.Post("/api/workspace", Bind(&App::handleSetWorkspace));
  r.Get("/api/workspace/gist", Bind(&App::handleWorkspaceGist));
  r.Post("/api/workspace/gist/refresh", Bind(&App::handleWorkspaceGistRefresh));
  r.Post("/api/window/new", Bind(&App::handleNewWindow));
  r.Get("/api/workspace/list", Bind(&App::handleWorkspaceList));
  r.Get("/api/workspace/file", Bind(&App::handleWorkspaceFile));
  // Shares its path with the GET above, and the method alone tells reading from writing.
  // HandleFunc takes the method as text, which is how the table's one PUT is registered.
  r.HandleFunc("PUT", "/api/workspace/file", Bind(&App::handleWorkspaceFileWrite));
  r.Post("/api/workspace/mkdir", Bind(&App::handleWorkspaceMkdir));
  r.Post("/api/workspace/rename", Bind(&App::handleWorkspaceRename));
  r.Post("/api/workspace/delete", Bind(&App::handleWorkspaceDelete));
  r.Get("/api/workspace/file/info", Bind(&App::handleWorkspaceFileInfo));
  r.Post("/api/workspace/search", Bind(&App::handleWorkspaceSearch));
  r.Get("/api/workspace/find-files", Bind(&App::handleWorkspaceFindFiles));
  r.Post("/api/workspace/replace", Bind(&App::handleWorkspaceReplace));
  r.Get("/api/commands/allowed", Bind(&App::handleAllowedCommands));
  r.Get("/api/commands/quick", Bind(&App::handleQuickCommands));
  r.Post("/api/commands/discover", Bind(&App::handleDiscoverCommands));
  r.Post("/api/commands/run", Bind(&App::handleRunCommand));
  r.Post("/api/commands/approve", Bind(&App::handleApproveCommand));
  r.Get("/api/commands/pending", Bind(&App::handlePendingApprovals));
  r.Get("/api/tests/discover", Bind(&App::handleDiscoverTests));
  r.Post("/api/tests/discover-ai", Bind(&App::handleDiscoverTestsAI));
  r.Get("/api/terminal/ws", Bind(&App::handleTerminalWS));
  r.Get("/api/workspace/git/status", Bind(&App::handleGitStatus));
  r.Get("/api/workspace/git/merge", Bind(&App::handleGitMerge));
  r.Get("/api/workspace/git/merge-sides", Bind(&App::handleGitMergeSides));
  r.Post("/api/workspace/git/pull", Bind(&App::handleGitPull));
  r.Post("/api/workspace/git/stage", Bind(&App::handleGitStage));
  r.Post("/api/workspace/git/merge/complete", Bind(&App::handleGitCompleteMerge));
  r.Post("/api/workspace/git/merge/abort", Bind(&App::handleGitAbortMerge));
  r.Get("/api/workspace/git/diff", Bind(&App::handleGitDiff));
  r.Get("/api/workspace/git/sides", Bind(&App::handleGitFileSides));
  r.Post("/api/workspace/git/suggest-commit", Bind(&App::handleSuggestCommit));
  r.Get("/api/workspace/git/release-info", Bind(&App::handleReleaseTagInfo));
  r.Post("/api/workspace/git/commit", Bind(&App::handleWorkspaceGitCommit));
  r.Get("/api/workspace/source-tree", Bind(&App::handleSourceTreeSession));
  r.Post("/api/workspace/source-tree/reviewed", Bind(&App::handleSourceTreeReviewed));
  r.Get("/api/workspace/preset-threads", Bind(&App::handlePresetThreadsList));
  r.Get("/api/workspace/thread-events", Bind(&App::handleThreadListEvents));
  // The placeholder is {kind} and the path lies outside /api/sessions/, so the thread check does
  // not apply although the route is about a thread.
  r.Get("/api/workspace/preset-thread/{kind}", Bind(&App::handlePresetThreadSession));
  r.Get("/api/localenv", Bind(&App::handleGetLocalEnv));
  r.Post("/api/localenv", Bind(&App::handleSaveLocalEnv));
  r.Post("/api/localenv/parse", Bind(&App::handleParseLocalEnv));
  r.Post("/api/localenv/import", Bind(&App::handleImportLocalEnv));
  r.Get("/api/localenv/effective", Bind(&App::handleEffectiveLocalEnv));
  r.Post("/api/localenv/confirm", Bind(&App::handleConfirmLocalEnv));
  r.Get("/api/localenv/templates", Bind(&App::handleListEnvTemplates));
  r.Post("/api/localenv/templates/suggest-ai", Bind(&App::handleSuggestEnvTemplatesAI));
  r.Post("/api/localenv/templates/apply", Bind(&App::handleApplyEnvTemplate));
  r.Get("/api/deployments/runtime", Bind(&App::handleDeploymentRuntime));
  r.Get("/api/deployments/analyze", Bind(&App::handleAnalyzeDeployments));
  r.Post("/api/deployments/analyze-ai", Bind(&App::handleAnalyzeDeploymentsAI));
  r.Get("/api/deployments", Bind(&App::handleListDeployments));
  r.Post("/api/deployments", Bind(&App::handleCreateDeployment));
  r.Get("/api/deployments/{id}/events", Bind(&App::handleDeploymentEvents));
  r.Get("/api/deployments/{id}/logs", Bind(&App::handleDeploymentLogs));
  r.Post("/api/deployments/{id}/stop", Bind(&App::handleStopDeployment));
  r.Post("/api/deployments/{id}/destroy", Bind(&App::handleDestroyDeployment));
  r.Post("/api/deployments/{id}/takeover", Bind(&App::handleTakeOverDeployment));
  r.Get("/api/extensions", Bind(&App::handleListExtensions));
  r.Get("/api/power", Bind(&App::handleGetPower));
  r.Get("/api/resources", Bind(&App::handleGetResources));
  r.Post("/api/resources/limits", Bind(&App::handleSaveResourceLimits));
  r.Post("/api/resources/profile", Bind(&App::handleApplyResourceProfile));
  r.Get("/api/awake", Bind(&App::handleGetAwake));
  r.Post("/api/awake", Bind(&App::handleSetAwake));
  r.Post("/api/sessions", Bind(&App::handleCreateSession));
  r.Get("/api/sessions", Bind(&App::handleListSessions));
  // From here down to the catch-all the patterns start with /api/sessions/{id}, which is what
  // brings them under the thread check. A new route on one thread must call its placeholder id
  // too; under another name it would skip the trimming and the 400 and 404 answers.
  r.Get("/api/sessions/{id}", Bind(&App::handleReadSession));
  r.Delete("/api/sessions/{id}", Bind(&App::handleDeleteSession));
  r.Post("/api/sessions/{id}/archive", Bind(&App::handleArchiveSession));
  r.Post("/api/sessions/{id}/unarchive", Bind(&App::handleUnarchiveSession));
  r.Get("/api/sessions/{id}/activity", Bind(&App::handleGetActivity));
  r.Get("/api/sessions/{id}/events", Bind(&App::handleSessionEvents));
  r.Get("/api/sessions/{id}/agent-status", Bind(&App::handleAgentStatus));
  r.Get("/api/sessions/{id}/files", Bind(&App::handleSessionFiles));
  r.Get("/api/sessions/{id}/docs", Bind(&App::handleSessionDocs));
  r.Get("/api/sessions/{id}/preview", Bind(&App::handlePreview));
  r.Post("/api/sessions/{id}/step", Bind(&App::handleRunStep));
  r.Post("/api/sessions/{id}/loop/resume", Bind(&App::handleResumeLoop));
  r.Get("/api/sessions/{id}/loop/preflight", Bind(&App::handleLoopPreflight));
  r.Post("/api/sessions/{id}/messages", Bind(&App::handleAppendSessionMessages));
  r.Get("/api/sessions/{id}/jobs", Bind(&App::handleListSessionJobs));
  r.Post("/api/sessions/{id}/jobs", Bind(&App::handleEnqueueSessionJob));
  // Fixed words such as claim and drain stand where {jobId} stands further down, but the {jobId}
  // patterns have one more segment. A POST on /jobs/{jobId} itself would overlap with them.
  r.Post("/api/sessions/{id}/jobs/claim", Bind(&App::handleClaimSessionJob));
  r.Post("/api/sessions/{id}/jobs/drain", Bind(&App::handleDrainSessionJobs));
  r.Post("/api/sessions/{id}/jobs/recover", Bind(&App::handleRecoverSessionJobs));
  r.Post("/api/sessions/{id}/jobs/cancel-queued", Bind(&App::handleCancelQueuedSessionJobs));
  r.Post("/api/sessions/{id}/jobs/{jobId}/complete", Bind(&App::handleCompleteSessionJob));
  r.Post("/api/sessions/{id}/jobs/{jobId}/cancel", Bind(&App::handleCancelSessionJob));
  r.Post("/api/sessions/{id}/jobs/{jobId}/adopt", Bind(&App::handleAdoptSessionJob));
  r.Get("/api/sessions/{id}/docs/status", Bind(&App::handleDocsStatus));
  r.Post("/api/sessions/{id}/commit", Bind(&App::handleCommit));
  r.Get("/api/sessions/{id}/changes", Bind(&App::handleListChanges));
  r.Post("/api/sessions/{id}/changes/keep-all", Bind(&App::handleKeepAll));
  // The GET and the POST share one path, and so do the two restore-interrupted routes below. The
  // method also decides about the git status: the GET leaves it as it is, the POST marks it stale
  // at its end.
  r.Get("/api/sessions/{id}/changes/undo-all", Bind(&App::handlePreviewUndoAll));
  r.Post("/api/sessions/{id}/changes/undo-all", Bind(&App::handleUndoAll));
  r.Post("/api/sessions/{id}/changes/discard-all", Bind(&App::handleDiscardAll));
  r.Post("/api/sessions/{id}/changes/keep-path", Bind(&App::handleKeepPath));
  r.Post("/api/sessions/{id}/changes/discard-path", Bind(&App::handleDiscardPath));
  r.Post("/api/sessions/{id}/changes/undo-path", Bind(&App::handleUndoPath));
  r.Get("/api/sessions/{id}/changes/restore-interrupted", Bind(&App::handlePreviewRestore));
  r.Post("/api/sessions/{id}/changes/restore-interrupted", Bind(&App::handleRestoreInterrupted));
  // The GET paths undo-all and restore-interrupted fit this pattern as well, with the word taken
  // as the {changeId}. They are registered before it, and a new fixed GET path below changes/
  // belongs up there with them.
  r.Get("/api/sessions/{id}/changes/{changeId}", Bind(&App::handleReadChange));
  r.Post("/api/sessions/{id}/changes/{changeId}/keep", Bind(&App::handleKeepChange));
  r.Post("/api/sessions/{id}/changes/{changeId}/undo", Bind(&App::handleUndoChange));
  // The prefix "/" fits every path, so this is the fallback for GET requests that no route above
  // takes, and it is registered last. Other methods on an unknown path do not reach the front-end.
  // The handler is moved out and must not be used again.
  r.HandlePrefix("GET", "/", std::move(spa_handler));
  return r;
}

}  // namespace quendaldesktop
