// The application object of one quendal-desktop window: the composition
// root. It borrows the process's services, owns the window's own services
// (the open workspace, the job drain and live events, agent resolution and
// run setup, the command gate, the agent tools and chat turns, the manager
// link and MCP servers, the models catalog, keep-awake and the resource
// monitor) and wires them; every HTTP handler is a method of App, bound to
// its route by the route table (routes.cc). Start-up and the window hosts
// see a window through app_window.h.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "internal/quendaldesktop/app_window.h"
#include "internal/quendaldesktop/processservices/process_services.h"
#include "internal/shared/core/context.h"
#include "internal/shared/core/error.h"
#include "internal/shared/httpserver/request.h"
#include "internal/shared/httpserver/response.h"
#include "internal/shared/httpserver/router.h"

namespace resources {
// Named only, so that including this header doesn't pull in the service headers. That is enough
// for pointers, references and the parameters of a declaration; a source that defines a handler or
// uses a service must include the full type.
class Monitor;
struct Limits;
}  // namespace resources
namespace awake {
class Manager;
}
namespace files {
class Browser;
struct ReplaceRequest;
struct SearchRequest;
}  // namespace files
namespace localenv {
class Store;
}
namespace appstate {
struct WorkspaceUIState;
}
namespace loop {
// A class here must stay in the same namespace as its definition, or the handlers below would name
// a different type that is never completed.
class Service;
}
namespace modelforge {
struct DatasetExample;
struct Personality;
struct TrainingJob;
}  // namespace modelforge
namespace docs {
class FileStore;
}
namespace commandrunner {
class Runner;
struct Request;
}  // namespace commandrunner
namespace changes {
class Store;
}
namespace packages {
class LocalRegistry;
}
namespace config {
// Passed by value to handleSaveConfig. A declaration may do that with an incomplete type; the
// definition and any call need the whole one.
struct Config;
}
namespace agents {
struct Config;
}

namespace quendaldesktop {

namespace accountlink {
// These services are held below through unique_ptr and handed out as references, so their names
// suffice here. Whatever destroys them needs the full types, which is why the destructor is
// defined in app.cc.
class AccountLink;
}
namespace mcpservers {
class MCPServers;
}
namespace catalogview {
class CatalogView;
}
namespace machine {
class Machine;
}
namespace deployments {
struct CreateRequest;
}
namespace workspacescope {
class WorkspaceScope;
struct DeploymentDeps;
}  // namespace workspacescope
struct Reply;
// The template parameters must match those of the definition, so a change there has to be made
// here too.
template <typename T>
struct Decoded;
template <typename T>
struct DeclaredBody;
namespace jobdrain {
class JobDrain;
class ThreadEvents;
}  // namespace jobdrain
namespace runsetup {
class AgentResolver;
class RunSetup;
}  // namespace runsetup
namespace chatturns {
class AgentTools;
class ChatTurns;
class CommandGate;
struct chatRequest;
}  // namespace chatturns

// The request bodies of the typed handlers (handler_bodies.h).
struct AgentIdRequest;
// Struct names must match their definitions letter for letter; some start in lower case.
struct appendSessionMessagesRequest;
struct ApplyTemplateRequest;
struct ApproveRequest;
struct AwakeBody;
struct BugReportBody;
struct CommitRequest;
struct completeJobRequest;
struct CreateDatasetRequest;
struct createSessionRequest;
struct DiscoverRequest;
struct EditorCompleteRequest;
struct enqueueJobRequest;
struct EnvTextRequest;
struct ExchangeBody;
struct ExportPackageRequest;
struct HandoffBody;
struct ManifestBody;
struct PairBody;
struct PathRequest;
struct RestoreInterruptedRequest;
struct ProfileBody;
struct PushBody;
struct RestoreBody;
struct runStepRequest;
struct SaveLocalEnvRequest;
struct ConfirmLocalEnvRequest;
struct ConfirmKeyRequest;
struct TakeoverRequest;
struct startRuntimeRequest;
struct SuggestTemplatesRequest;
struct UploadBody;
namespace filesapi {
struct PathBody;
struct RenameBody;
}  // namespace filesapi
namespace gitapi {
struct GitBody;
}
namespace modelsapi {
struct DirBody;
struct IdBody;
struct RegisterBody;
}  // namespace modelsapi
namespace workspaceapi {
struct NewWindowBody;
struct SetWorkspaceBody;
}  // namespace workspaceapi

// The test seams and time limits an App is made with (app_options.h).
struct AppOptions;

// Lives in a shared_ptr from NewApp on, which Bind depends on. The App shares the process's
// services with whoever else holds them, and owns the window's services alone, apart from the
// keep-awake manager and the monitor, which are shared pointers. Handlers reach both kinds through
// the accessors, which dereference without a check and so rely on NewApp having filled every
// field.
class App : public AppWindow, public std::enable_shared_from_this<App> {
 public:
  using W = httpserver::ResponseWriter;
  using R = httpserver::Request;
  using Json = nlohmann::ordered_json;

  // Builds a ready App over the process's services; never fails (a load
  // error only drops the feature that needed it). Without `process` the App
  // gets a set of its own.
  static std::shared_ptr<App> NewApp(
      const std::string& app_dir, const std::string& workspace, bool restore,
      std::shared_ptr<processservices::ProcessServices> process = nullptr);
  // The full form, which the shorter one calls with default options. The folder may already be
  // open when it returns: `workspace` after trimming or, if that is blank and `restore` is set,
  // the first saved open window, else the selected folder. A folder that doesn't validate leaves
  // the window without one.
  static std::shared_ptr<App> NewApp(const std::string& app_dir, const std::string& workspace,
                                     bool restore,
                                     std::shared_ptr<processservices::ProcessServices> process,
                                     const AppOptions& options);
  // Defined in app.cc, where the services are complete types; a unique_ptr to a type that is only
  // named can't be destroyed here.
  ~App() override;

  // ---- The window (app_window.h) -------------------------------------------
  core::Result<httpserver::Router> Router() override;
  // Changes the stored host and nothing else: it opens or moves no socket, so it has an effect
  // only on what reads listen_host_ afterwards.
  void SetListenHost(std::string host) override { listen_host_ = std::move(host); }
  // Leaves the process's services running, since other windows may share them. The destructor
  // repeats the same stops, so calling this first is allowed but not required.
  void Shutdown() override;
  // Passed on to the scope; the App keeps no copy. It can't be set before NewApp returns, so a
  // folder restored at start was opened without it.
  void SetOnTitleChange(std::function<void(const std::string&)> fn) override;
  // Forwarded in the same way, with the same limit: the opening done inside NewApp comes before
  // it.
  void SetPersistOpenWindows(std::function<void()> fn) override;
  std::string currentWorkspace() const override;
  void warmWorkspaceGit() override;

  // ---- Services ------------------------------------------------------------
  const std::string& appDir() const { return app_dir_; }
  // Copy the pointer to keep the process's services beyond this window; the reference itself ends
  // with the App.
  const std::shared_ptr<processservices::ProcessServices>& processServices() const {
    return process_;
  }
  // These accessors return references to objects the App owns, so nothing should hold one longer
  // than the App. The const covers just the App's pointers: a const App still hands out services
  // that can be changed.
  workspacescope::WorkspaceScope& workspace() const { return *scope_; }
  jobdrain::JobDrain& jobDrain() const { return *drain_; }
  jobdrain::ThreadEvents& threadEvents() const { return *events_; }
  runsetup::AgentResolver& agentResolver() const { return *agents_; }
  runsetup::RunSetup& runSetup() const { return *runs_; }
  chatturns::CommandGate& commandGate() const { return *gate_; }
  chatturns::AgentTools& agentTools() const { return *tools_; }
  chatturns::ChatTurns& chatTurns() const { return *chat_; }
  accountlink::AccountLink& accountLink() const { return *account_; }
  mcpservers::MCPServers& mcpServers() const { return *mcp_; }

  // The accessors below return references to the shared pointers inside this set. Work that may
  // outlast the App, such as a background task, should copy the pointer rather than keep the
  // reference.
  const processservices::ProcessStores& processStores() const { return process_->stores(); }
  const std::shared_ptr<config::FileStore>& cfgStore() const { return processStores().cfg_store; }
  const std::shared_ptr<appstate::Store>& appState() const { return processStores().app_state; }
  const std::shared_ptr<agents::Store>& agentStore() const { return processStores().agent_store; }
  const std::shared_ptr<llama::Manager>& runtime() const { return processStores().runtime; }
  // The forge store: the chat reads a personality through GetPersonality and
  // EffectiveSystemPrompt.
  const std::shared_ptr<modelforge::Store>& modelForge() const {
    return processStores().model_forge;
  }
  // Sign-in, and telemetry (none when not configured).
  const std::shared_ptr<auth::Service>& authService() const { return processStores().auth_service; }
  // May be null, so test it before use, as NewApp does before it records the start.
  const std::shared_ptr<telemetry::Client>& telemetryClient() const {
    return processStores().telemetry_client;
  }
  const std::shared_ptr<models::Manager>& modelsManager() const { return processStores().models; }
  // The leading :: is needed: inside this namespace a plain `models` finds quendaldesktop::models,
  // where the manager above lives, not the global one with the registry.
  const std::shared_ptr<::models::Registry>& modelCatalog() const {
    return processStores().model_catalog;
  }

  // ---- HTTP handlers ---------------------------------------------------------
  void handleNodeInfo(W& w, R& r);
  // Handlers come in two shapes. Those taking exactly (W&, R&) write their own answer to w. The
  // others go through the typed adapter, which has to supply the parameters they declare beyond
  // the request; where there is no W, the answer is the returned value or error.
  void handleAuthInfo(W& w, R& r);
  void handleAuthMe(W& w, R& r);
  // The body arrives inside Decoded, while handleManagerPair below gets the struct itself.
  // Switching a handler from one to the other changes what the adapter must pass, so the signature
  // and the body of the handler have to change together.
  core::Result<Json> handleAuthExchange(R& r, const Decoded<ExchangeBody>& decoded);
  void handleAuthLogout(W& w, R& r);
  void handleAuthCallback(W& w, R& r);
  core::Result<Json> handleBugReport(R& r, const Decoded<BugReportBody>& decoded);
  void handleGetConfig(W& w, R& r);
  // Taken by value, so the handler may alter or move the config without touching the caller's
  // object.
  core::Result<Json> handleSaveConfig(R& r, config::Config cfg);
  void handleTokenUsage(W& w, R& r);
  void handleClearTokenUsage(W& w, R& r);
  void handleManagerSyncStatus(W& w, R& r);
  void handleManagerSyncPull(W& w, R& r);
  core::Result<Json> handleManagerSyncPush(R& r, const Decoded<PushBody>& decoded);
  core::Result<Json> handleManagerPair(R& r, const PairBody& body);
  core::Result<Json> handleHandoff(R& r, const HandoffBody& body);
  void handleHandoffPending(W& w, R& r);
  void handleHandoffPendingDelete(W& w, R& r);
  void handleManagerMCP(W& w, R& r);
  void handleManagerPackages(W& w, R& r);
  // Declares no body, so whatever it needs from the client has to be read from the request.
  core::Result<Json> handleManagerPackagesSync(R& r);
  // The registry is a reference, which leaves no way to pass none: the caller must have one before
  // the handler runs, and keep it alive until the handler returns.
  core::Result<Json> handleInstallPackageFromManifest(R& r, const ManifestBody& body,
                                                      packages::LocalRegistry& registry);
  void handleSessionBackupList(W& w, R& r);
  core::Result<Json> handleSessionBackupUpload(R& r, const UploadBody& body);
  core::Result<Json> handleSessionBackupRestore(R& r, const RestoreBody& body);
  void handleListAgents(W& w, R& r);
  // By value, like the config above, so the profile can be changed before it is kept.
  core::Result<Json> handleSaveAgent(R& r, agents::Config profile);
  void handleGetDefaultAgent(W& w, R& r);
  void handleSetDefaultAgent(W& w, R& r);
  void handleTestAgent(W& w, R& r);
  void handleDeleteAgent(W& w, R& r);
  core::Result<Reply> handleKeepAgent(R& r, const ConfirmKeyRequest& body);
  void handleListModels(W& w, R& r);
  void handleRefreshModelCatalog(W& w, R& r);
  void handleListInstalledModels(W& w, R& r);
  void handleGetModelsDir(W& w, R& r);
  core::Result<Json> handleSetModelsDir(R& r, const modelsapi::DirBody& body);
  core::Result<Json> handleDownloadModel(R& r, const modelsapi::IdBody& body);
  core::Result<Json> handleCancelModelDownload(R& r, const modelsapi::IdBody& body);
  core::Result<Json> handleRegisterLocalModel(R& r, const modelsapi::RegisterBody& body);
  void handleChooseModelFile(W& w, R& r);
  core::Result<Json> handleRevealModel(R& r, const PathRequest& body);
  void handleRemoveInstalledModel(W& w, R& r);
  void handleDetectLlama(W& w, R& r);
  void handleRelease(W& w, R& r);
  core::Result<Json> handleStartRuntime(R& r, const startRuntimeRequest& req);
  void handleWarmAutoRuntime(W& w, R& r);
  void handleStopRuntime(W& w, R& r);
  void handleRuntimeStatus(W& w, R& r);
  // Gets the same chatRequest as handleChatStream but no writer, so the whole turn has to come
  // back as one Reply.
  core::Result<Reply> handleChat(R& r, const chatturns::chatRequest& req);
  // Takes the writer as well as a decoded body, so it can send parts of the turn as they come.
  // While the turn waits for an approval, approval_heartbeat_ sets the heartbeat of this kind of
  // stream.
  void handleChatStream(W& w, R& r, const chatturns::chatRequest& req);
  core::Result<Reply> handleEditorComplete(R& r, const EditorCompleteRequest& req);
  void handleModelForgePython(W& w, R& r);
  void handleListPersonalities(W& w, R& r);
  // Create and update share one body type, given as const: a handler that fills in fields has to
  // work on a copy.
  core::Result<Json> handleCreatePersonality(R& r, const modelforge::Personality& body);
  core::Result<Json> handleUpdatePersonality(R& r, const modelforge::Personality& body);
  void handleDeletePersonality(W& w, R& r);
  void handleListDatasets(W& w, R& r);
  core::Result<Json> handleCreateDataset(R& r, const CreateDatasetRequest& body);
  // With no body in the signature, which dataset is meant has to come from the request itself.
  core::Result<Json> handleGetDataset(R& r);
  core::Result<Json> handleValidateDataset(R& r);
  void handleExportDataset(W& w, R& r);
  core::Result<Json> handleAddExample(R& r, const modelforge::DatasetExample& body);
  core::Result<Json> handleDeleteExample(R& r);
  void handleListJobs(W& w, R& r);
  // The same const pattern as for personalities, with one TrainingJob type for both create and
  // update.
  core::Result<Json> handleCreateJob(R& r, const modelforge::TrainingJob& body);
  core::Result<Json> handleUpdateJob(R& r, const modelforge::TrainingJob& body);
  core::Result<Json> handlePrepareJob(R& r);
  void handlePublishTargets(W& w, R& r);
  core::Result<Json> handleExportPersonalityPackage(R& r, packages::LocalRegistry& registry);
  core::Result<Json> handleExportDatasetPackage(R& r, packages::LocalRegistry& registry);
  core::Result<Json> handleListPackages(R& r, packages::LocalRegistry& registry);
  void handlePackageSources(W& w, R& r);
  core::Result<Json> handleReadPackageManifest(R& r, packages::LocalRegistry& registry);
  core::Result<Json> handleUninstallPackage(R& r, packages::LocalRegistry& registry);
  core::Result<Json> handleInstallLocalPackage(R& r, packages::LocalRegistry& registry,
                                               const PathRequest& body);
  core::Result<Json> handleExportPackage(R& r, packages::LocalRegistry& registry,
                                         const ExportPackageRequest& body);
  void handleValidateWorkspace(W& w, R& r);
  void handleRecentWorkspaces(W& w, R& r);
  void handleOpenWorkspaceDialog(W& w, R& r);
  void handleClearWorkspace(W& w, R& r);
  void handleGetWorkspaceUIState(W& w, R& r);
  // The saved state is wrapped in Decoded, so the handler has to unwrap it before it can use a
  // field.
  core::Result<Json> handleSaveWorkspaceUIState(R& r,
                                                const Decoded<appstate::WorkspaceUIState>& decoded);
  core::Result<Json> handleTouchRecentFile(R& r, const Decoded<PathRequest>& decoded);
  void handleGetWorkspace(W& w, R& r);
  core::Result<Reply> handleSetWorkspace(R& r, const workspaceapi::SetWorkspaceBody& body);
  void handleWorkspaceGist(W& w, R& r);
  void handleWorkspaceGistRefresh(W& w, R& r);
  core::Result<Json> handleNewWindow(R& r, const Decoded<workspaceapi::NewWindowBody>& decoded);
  // The browser is handed in rather than looked up, so one request works with one browser from
  // start to end, even if another folder is opened meanwhile.
  core::Result<Reply> handleWorkspaceList(R& r, files::Browser& fb);
  core::Result<Json> handleWorkspaceFile(R& r, files::Browser& fb);
  // Write, rename, delete and replace get the change store beside the browser; mkdir and the
  // handlers that read don't. A new handler that has to reach pending changes needs this parameter
  // too.
  core::Result<Json> handleWorkspaceFileWrite(R& r, files::Browser& fb, changes::Store& pending,
                                              const filesapi::PathBody& body);
  core::Result<Json> handleWorkspaceMkdir(R& r, files::Browser& fb, const filesapi::PathBody& body);
  core::Result<Json> handleWorkspaceRename(R& r, files::Browser& fb, changes::Store& pending,
                                           const filesapi::RenameBody& body);
  core::Result<Json> handleWorkspaceDelete(R& r, files::Browser& fb, changes::Store& pending,
                                           const filesapi::PathBody& body);
  core::Result<Json> handleWorkspaceFileInfo(R& r, files::Browser& fb);
  core::Result<Json> handleWorkspaceSearch(R& r, files::Browser& fb,
                                           const files::SearchRequest& req);
  core::Result<Json> handleWorkspaceFindFiles(R& r, files::Browser& fb);
  core::Result<Json> handleWorkspaceReplace(R& r, files::Browser& fb, changes::Store& pending,
                                            const files::ReplaceRequest& req);
  void handleAllowedCommands(W& w, R& r);
  core::Result<Json> handleQuickCommands(R& r);
  core::Result<Json> handleDiscoverCommands(R& r, const Decoded<DiscoverRequest>& decoded);
  // The request is a copy of its own, so the handler can complete it before handing it to the
  // runner.
  core::Result<Json> handleRunCommand(R& r, commandrunner::Runner& runner,
                                      commandrunner::Request req);
  core::Result<Json> handleApproveCommand(R& r, const ApproveRequest& body);
  void handlePendingApprovals(W& w, R& r);
  core::Result<Json> handleDiscoverTests(R& r);
  core::Result<Json> handleDiscoverTestsAI(R& r, const Decoded<DiscoverRequest>& decoded);
  void handleTerminalWS(W& w, R& r);
  core::Result<Json> handleGitStatus(R& r);
  core::Result<Json> handleGitMerge(R& r);
  core::Result<Json> handleGitMergeSides(R& r);
  // GitBody serves several git handlers in three forms: inside DeclaredBody here and for aborting
  // a merge, plain for stage, complete, suggest and commit, and inside Decoded for the reviewed
  // mark. A field added to it shows up for all of them.
  core::Result<Json> handleGitPull(R& r, const DeclaredBody<gitapi::GitBody>& declared);
  core::Result<Json> handleGitStage(R& r, const gitapi::GitBody& body);
  core::Result<Json> handleGitCompleteMerge(R& r, const gitapi::GitBody& body);
  core::Result<Json> handleGitAbortMerge(R& r, const DeclaredBody<gitapi::GitBody>& declared);
  core::Result<Json> handleGitDiff(R& r);
  core::Result<Json> handleGitFileSides(R& r);
  core::Result<Json> handleSuggestCommit(R& r, const gitapi::GitBody& body);
  core::Result<Json> handleReleaseTagInfo(R& r);
  core::Result<Json> handleWorkspaceGitCommit(R& r, const gitapi::GitBody& body);
  core::Result<Json> handleSourceTreeSession(R& r);
  core::Result<Json> handleSourceTreeReviewed(R& r, docs::FileStore& store,
                                              const Decoded<gitapi::GitBody>& decoded);
  core::Result<Json> handlePresetThreadsList(R& r);
  core::Result<Json> handlePresetThreadSession(R& r);
  // The handlers for variables get the store as a parameter, so they can't run without one; the
  // App has no accessor for it.
  core::Result<Reply> handleGetLocalEnv(R& r, localenv::Store& store);
  core::Result<Reply> handleSaveLocalEnv(R& r, localenv::Store& store,
                                         const SaveLocalEnvRequest& body);
  core::Result<Json> handleParseLocalEnv(R& r, localenv::Store& store, const EnvTextRequest& body);
  core::Result<Reply> handleImportLocalEnv(R& r, localenv::Store& store,
                                           const EnvTextRequest& body);
  core::Result<Json> handleEffectiveLocalEnv(R& r, localenv::Store& store);
  core::Result<Reply> handleConfirmLocalEnv(R& r, localenv::Store& store,
                                            const ConfirmLocalEnvRequest& body);
  // The template handlers need both the variables store and the deployment services, so the
  // adapter has to find the two before any of them runs.
  core::Result<Json> handleListEnvTemplates(R& r, localenv::Store& env,
                                            const workspacescope::DeploymentDeps& deps);
  core::Result<Json> handleSuggestEnvTemplatesAI(R& r, localenv::Store& env,
                                                 const workspacescope::DeploymentDeps& deps,
                                                 const SuggestTemplatesRequest& body);
  core::Result<Reply> handleApplyEnvTemplate(R& r, localenv::Store& env,
                                             const workspacescope::DeploymentDeps& deps,
                                             const ApplyTemplateRequest& body);
  void handleDeploymentRuntime(W& w, R& r);
  // The dependencies come as a const struct: a handler can use what it holds but can't swap a
  // member for another.
  core::Result<Json> handleAnalyzeDeployments(R& r, const workspacescope::DeploymentDeps& deps);
  // Gets no DeploymentDeps, unlike its neighbours, so whatever it needs of the workspace has to be
  // fetched through the App.
  core::Result<Json> handleAnalyzeDeploymentsAI(R& r, const Decoded<AgentIdRequest>& decoded);
  core::Result<Json> handleListDeployments(R& r, const workspacescope::DeploymentDeps& deps);
  core::Result<Reply> handleCreateDeployment(R& r, const workspacescope::DeploymentDeps& deps,
                                             const deployments::CreateRequest& body);
  core::Result<Json> handleDeploymentEvents(R& r, const workspacescope::DeploymentDeps& deps);
  core::Result<Reply> handleDeploymentLogs(R& r, const workspacescope::DeploymentDeps& deps);
  core::Result<Reply> handleStopDeployment(R& r, const workspacescope::DeploymentDeps& deps);
  core::Result<Reply> handleDestroyDeployment(R& r, const workspacescope::DeploymentDeps& deps);
  core::Result<Reply> handleTakeOverDeployment(R& r, const workspacescope::DeploymentDeps& deps,
                                               const TakeoverRequest& body);
  void handleListExtensions(W& w, R& r);
  void handleGetPower(W& w, R& r);
  void handleGetResources(W& w, R& r);
  // The limits are read straight into the monitor's own type, so a field added to
  // resources::Limits also widens what this request may carry.
  core::Result<Json> handleSaveResourceLimits(R& r, const resources::Limits& body);
  core::Result<Json> handleApplyResourceProfile(R& r, const ProfileBody& body);
  void handleGetAwake(W& w, R& r);
  core::Result<Json> handleSetAwake(R& r, const AwakeBody& body);
  core::Result<Reply> handleCreateSession(R& r, docs::FileStore& store,
                                          const createSessionRequest& req);
  core::Result<Reply> handleListSessions(R& r, docs::FileStore& store);
  core::Result<Json> handleReadSession(R& r);
  core::Result<Json> handleDeleteSession(R& r);
  core::Result<Json> handleArchiveSession(R& r);
  core::Result<Json> handleUnarchiveSession(R& r);
  core::Result<Json> handleGetActivity(R& r);
  // Has the writer and the store together, as a stream needs: it can go on writing after the first
  // snapshot. events_heartbeat_ is the timing meant for this stream.
  void handleSessionEvents(W& w, R& r, docs::FileStore& store);
  core::Result<Json> handleAgentStatus(R& r);
  core::Result<Json> handleSessionFiles(R& r);
  core::Result<Json> handleSessionDocs(R& r);
  core::Result<Json> handlePreview(R& r);
  // Run and resume take the same request type and both need the store and the loop service, so a
  // field added for one is seen by the other.
  core::Result<Reply> handleRunStep(R& r, docs::FileStore& store, loop::Service& service,
                                    const runStepRequest& body);
  core::Result<Reply> handleResumeLoop(R& r, docs::FileStore& store, loop::Service& service,
                                       const runStepRequest& body);
  // Given the store but no loop service, so starting a loop isn't within reach of its parameters.
  core::Result<Reply> handleLoopPreflight(R& r, docs::FileStore& store);
  core::Result<Reply> handleAppendSessionMessages(
      R& r, const Decoded<appendSessionMessagesRequest>& decoded);
  core::Result<Json> handleListSessionJobs(R& r, docs::FileStore& store);
  // Of the job handlers, those with a store in the signature rely on the adapter for it; claim,
  // recover and the two cancels get just writer and request and must find their services
  // themselves.
  core::Result<Json> handleEnqueueSessionJob(R& r, docs::FileStore& store,
                                             const Decoded<enqueueJobRequest>& decoded);
  void handleClaimSessionJob(W& w, R& r);
  core::Result<Reply> handleDrainSessionJobs(R& r, docs::FileStore& store);
  void handleRecoverSessionJobs(W& w, R& r);
  void handleCancelQueuedSessionJobs(W& w, R& r);
  core::Result<Json> handleCompleteSessionJob(R& r, const Decoded<completeJobRequest>& decoded);
  void handleCancelSessionJob(W& w, R& r);
  core::Result<Reply> handleAdoptSessionJob(R& r, docs::FileStore& store,
                                            const ConfirmKeyRequest& body);
  core::Result<Json> handleDocsStatus(R& r);
  core::Result<Json> handleCommit(R& r, const Decoded<CommitRequest>& decoded);
  core::Result<Json> handleListChanges(R& r, changes::Store& store);
  // Changes can be settled at three widths: the whole store here, one path below, and a single
  // change at the end. Keep, undo and discard exist for the first two, keep and undo alone for a
  // single change.
  core::Result<Json> handleKeepAll(R& r, changes::Store& store);
  core::Result<Json> handleUndoAll(R& r, changes::Store& store);
  core::Result<Json> handleDiscardAll(R& r, changes::Store& store);
  // The path comes in the body, whereas the handlers for a single change have no body and must
  // take its id from the request.
  core::Result<Json> handleKeepPath(R& r, changes::Store& store, const PathRequest& body);
  core::Result<Json> handleDiscardPath(R& r, changes::Store& store, const PathRequest& body);
  core::Result<Json> handleUndoPath(R& r, changes::Store& store, const PathRequest& body);
  core::Result<Json> handleRestoreInterrupted(R& r, changes::Store& store,
                                              const RestoreInterruptedRequest& body);
  core::Result<Json> handleReadChange(R& r, changes::Store& store);
  core::Result<Json> handleKeepChange(R& r, changes::Store& store);
  core::Result<Json> handleUndoChange(R& r, changes::Store& store);

 private:
  // Leaves every service pointer null, so nearly every accessor would dereference null until
  // NewApp has run. Being private, it keeps half-made Apps away from other code.
  App() = default;

  // A handler of the exact shape void(W&, R&) picks this overload, because a plain function beats
  // an equally good template. handleRelease binds here, for example, and handleChat through the
  // template below. The handler returned holds a shared_ptr to the App.
  httpserver::Handler Bind(void (App::*fn)(W&, R&));
  // A typed handler behind the adapter (typedhandler/typed.h); routes.cc.
  template <typename Ret, typename... P>
  httpserver::Handler Bind(Ret (App::*fn)(P...));

  // Set by NewApp, which gives the same folder to the scope, the machine and the account link.
  // Changing it later would not tell them.
  std::string app_dir_;
  // Loopback until SetListenHost replaces it.
  std::string listen_host_ = "127.0.0.1";
  // Declared ahead of the services below, so it is released after them. They use its stores, and
  // the catalog holds a plain pointer to its refresher.
  std::shared_ptr<processservices::ProcessServices> process_;
  // Time limit of the thread event stream's heartbeat.
  std::chrono::milliseconds events_heartbeat_{};
  // Heartbeat of a chat stream while its turn waits for an approval.
  std::chrono::milliseconds approval_heartbeat_{};

  // ---- The window's services, in the order they are made -----------------
  std::unique_ptr<workspacescope::WorkspaceScope> scope_;
  // Keep-awake and the resource monitor; the handlers and the run services
  // hold its two parts.
  std::unique_ptr<machine::Machine> machine_;
  // Taken from machine_ and passed on to the run setup, so all three share one manager. A
  // shared_ptr took its deleter when the object was made, so the named type is enough here.
  std::shared_ptr<awake::Manager> awake_;
  // The monitor belonging to machine_, shared with the agent resolver and the run setup. It
  // samples between the machine's Start at the end of NewApp and its Stop.
  std::shared_ptr<resources::Monitor> resource_mon_;
  // The scope's hooks and the approvals' change callback reach it through a raw pointer. Since
  // scope_ is declared earlier it is destroyed later, so its work has to end in ~App while this
  // still exists.
  std::unique_ptr<jobdrain::ThreadEvents> events_;
  // The run setup and the chat turns are built on it. Both are declared after it, so they are
  // destroyed first.
  std::unique_ptr<runsetup::AgentResolver> agents_;
  // The scope's make_loop hook calls it by raw pointer each time a loop service is wanted, and the
  // chat turns are built on it.
  std::unique_ptr<runsetup::RunSetup> runs_;
  // Made ahead of events_ in NewApp, because the events ask its approvals, yet declared after, so
  // it is destroyed first. The agent tools and the MCP servers are built on it and are declared
  // later still.
  std::unique_ptr<chatturns::CommandGate> gate_;
  // The run setup calls it through a raw pointer to build the tools of a run. It is destroyed
  // before runs_, so loops must have stopped by then.
  std::unique_ptr<chatturns::AgentTools> tools_;
  // Built on the resolver, the run setup, the scope and the tools, all declared above and so still
  // there when it is destroyed.
  std::unique_ptr<chatturns::ChatTurns> chat_;
  // Finds the open folder's thread services by asking the scope. In return the scope's on_opened
  // hook has it recover the queues, so each needs the other until ~App has shut both down.
  std::unique_ptr<jobdrain::JobDrain> drain_;
  // Depends on the process's stores and app_dir alone, not on another service of the window.
  std::unique_ptr<accountlink::AccountLink> account_;
  // Reset through the scope's on_left hook when a folder is left, and closed for good by Shutdown
  // or the destructor.
  std::unique_ptr<mcpservers::MCPServers> mcp_;
  // Has no accessor above, so it is reached from the App's own methods. Declared last, it is the
  // first service to be destroyed.
  std::unique_ptr<catalogview::CatalogView> catalog_;
};

}  // namespace quendaldesktop
