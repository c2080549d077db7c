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
#include <string>

#include "internal/quendaldesktop/app_window.h"
#include "internal/quendaldesktop/processservices/process_services.h"
#include "internal/shared/core/context.h"
#include "internal/shared/core/error.h"
#include "internal/shared/httpserver/request.h"
#include "internal/shared/httpserver/response.h"
#include "internal/shared/httpserver/router.h"

namespace resources {
class Monitor;
}
namespace awake {
class Manager;
}

namespace quendaldesktop {

namespace accountlink {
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
namespace workspacescope {
class WorkspaceScope;
}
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
}  // namespace chatturns

// The test seams and time limits an App is made with (app_options.h).
struct AppOptions;

class App : public AppWindow, public std::enable_shared_from_this<App> {
 public:
  using W = httpserver::ResponseWriter;
  using R = httpserver::Request;

  // Builds a ready App over the process's services; never fails (a load
  // error only drops the feature that needed it). Without `process` the App
  // gets a set of its own.
  static std::shared_ptr<App> NewApp(
      const std::string& app_dir, const std::string& workspace, bool restore,
      std::shared_ptr<processservices::ProcessServices> process = nullptr);
  static std::shared_ptr<App> NewApp(const std::string& app_dir, const std::string& workspace,
                                     bool restore,
                                     std::shared_ptr<processservices::ProcessServices> process,
                                     const AppOptions& options);
  ~App() override;

  // ---- The window (app_window.h) -------------------------------------------
  core::Result<httpserver::Router> Router() override;
  void SetListenHost(std::string host) override { listen_host_ = std::move(host); }
  void Shutdown() override;
  void SetOnTitleChange(std::function<void(const std::string&)> fn) override;
  void SetPersistOpenWindows(std::function<void()> fn) override;
  std::string currentWorkspace() const override;
  void warmWorkspaceGit() override;

  // ---- Services ------------------------------------------------------------
  const std::string& appDir() const { return app_dir_; }
  const std::shared_ptr<processservices::ProcessServices>& processServices() const {
    return process_;
  }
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
  const std::shared_ptr<telemetry::Client>& telemetryClient() const {
    return processStores().telemetry_client;
  }
  const std::shared_ptr<models::Manager>& modelsManager() const { return processStores().models; }
  const std::shared_ptr<::models::Registry>& modelCatalog() const {
    return processStores().model_catalog;
  }

  // ---- HTTP handlers ---------------------------------------------------------
  void handleNodeInfo(W& w, R& r);
  void handleAuthInfo(W& w, R& r);
  void handleAuthMe(W& w, R& r);
  void handleAuthExchange(W& w, R& r);
  void handleAuthLogout(W& w, R& r);
  void handleAuthCallback(W& w, R& r);
  void handleBugReport(W& w, R& r);
  void handleGetConfig(W& w, R& r);
  void handleSaveConfig(W& w, R& r);
  void handleTokenUsage(W& w, R& r);
  void handleClearTokenUsage(W& w, R& r);
  void handleManagerSyncStatus(W& w, R& r);
  void handleManagerSyncPull(W& w, R& r);
  void handleManagerSyncPush(W& w, R& r);
  void handleManagerPair(W& w, R& r);
  void handleHandoff(W& w, R& r);
  void handleHandoffPending(W& w, R& r);
  void handleHandoffPendingDelete(W& w, R& r);
  void handleManagerMCP(W& w, R& r);
  void handleManagerPackages(W& w, R& r);
  void handleManagerPackagesSync(W& w, R& r);
  void handleInstallPackageFromManifest(W& w, R& r);
  void handleSessionBackupList(W& w, R& r);
  void handleSessionBackupUpload(W& w, R& r);
  void handleSessionBackupRestore(W& w, R& r);
  void handleListAgents(W& w, R& r);
  void handleSaveAgent(W& w, R& r);
  void handleGetDefaultAgent(W& w, R& r);
  void handleSetDefaultAgent(W& w, R& r);
  void handleTestAgent(W& w, R& r);
  void handleDeleteAgent(W& w, R& r);
  void handleListModels(W& w, R& r);
  void handleRefreshModelCatalog(W& w, R& r);
  void handleListInstalledModels(W& w, R& r);
  void handleGetModelsDir(W& w, R& r);
  void handleSetModelsDir(W& w, R& r);
  void handleDownloadModel(W& w, R& r);
  void handleCancelModelDownload(W& w, R& r);
  void handleRegisterLocalModel(W& w, R& r);
  void handleChooseModelFile(W& w, R& r);
  void handleRevealModel(W& w, R& r);
  void handleRemoveInstalledModel(W& w, R& r);
  void handleDetectLlama(W& w, R& r);
  void handleRelease(W& w, R& r);
  void handleStartRuntime(W& w, R& r);
  void handleWarmAutoRuntime(W& w, R& r);
  void handleStopRuntime(W& w, R& r);
  void handleRuntimeStatus(W& w, R& r);
  void handleChat(W& w, R& r);
  void handleChatStream(W& w, R& r);
  void handleEditorComplete(W& w, R& r);
  void handleModelForgePython(W& w, R& r);
  void handleListPersonalities(W& w, R& r);
  void handleCreatePersonality(W& w, R& r);
  void handleUpdatePersonality(W& w, R& r);
  void handleDeletePersonality(W& w, R& r);
  void handleListDatasets(W& w, R& r);
  void handleCreateDataset(W& w, R& r);
  void handleGetDataset(W& w, R& r);
  void handleValidateDataset(W& w, R& r);
  void handleExportDataset(W& w, R& r);
  void handleAddExample(W& w, R& r);
  void handleDeleteExample(W& w, R& r);
  void handleListJobs(W& w, R& r);
  void handleCreateJob(W& w, R& r);
  void handleUpdateJob(W& w, R& r);
  void handlePrepareJob(W& w, R& r);
  void handlePublishTargets(W& w, R& r);
  void handleExportPersonalityPackage(W& w, R& r);
  void handleExportDatasetPackage(W& w, R& r);
  void handleListPackages(W& w, R& r);
  void handlePackageSources(W& w, R& r);
  void handleReadPackageManifest(W& w, R& r);
  void handleUninstallPackage(W& w, R& r);
  void handleInstallLocalPackage(W& w, R& r);
  void handleExportPackage(W& w, R& r);
  void handleValidateWorkspace(W& w, R& r);
  void handleRecentWorkspaces(W& w, R& r);
  void handleOpenWorkspaceDialog(W& w, R& r);
  void handleClearWorkspace(W& w, R& r);
  void handleGetWorkspaceUIState(W& w, R& r);
  void handleSaveWorkspaceUIState(W& w, R& r);
  void handleTouchRecentFile(W& w, R& r);
  void handleGetWorkspace(W& w, R& r);
  void handleSetWorkspace(W& w, R& r);
  void handleWorkspaceGist(W& w, R& r);
  void handleWorkspaceGistRefresh(W& w, R& r);
  void handleNewWindow(W& w, R& r);
  void handleWorkspaceList(W& w, R& r);
  void handleWorkspaceFile(W& w, R& r);
  void handleWorkspaceFileWrite(W& w, R& r);
  void handleWorkspaceMkdir(W& w, R& r);
  void handleWorkspaceRename(W& w, R& r);
  void handleWorkspaceDelete(W& w, R& r);
  void handleWorkspaceFileInfo(W& w, R& r);
  void handleWorkspaceSearch(W& w, R& r);
  void handleWorkspaceFindFiles(W& w, R& r);
  void handleWorkspaceReplace(W& w, R& r);
  void handleAllowedCommands(W& w, R& r);
  void handleQuickCommands(W& w, R& r);
  void handleDiscoverCommands(W& w, R& r);
  void handleRunCommand(W& w, R& r);
  void handleApproveCommand(W& w, R& r);
  void handleDiscoverTests(W& w, R& r);
  void handleDiscoverTestsAI(W& w, R& r);
  void handleTerminalWS(W& w, R& r);
  void handleGitStatus(W& w, R& r);
  void handleGitMerge(W& w, R& r);
  void handleGitMergeSides(W& w, R& r);
  void handleGitPull(W& w, R& r);
  void handleGitStage(W& w, R& r);
  void handleGitCompleteMerge(W& w, R& r);
  void handleGitAbortMerge(W& w, R& r);
  void handleGitDiff(W& w, R& r);
  void handleGitFileSides(W& w, R& r);
  void handleSuggestCommit(W& w, R& r);
  void handleReleaseTagInfo(W& w, R& r);
  void handleWorkspaceGitCommit(W& w, R& r);
  void handleSourceTreeSession(W& w, R& r);
  void handleSourceTreeReviewed(W& w, R& r);
  void handlePresetThreadsList(W& w, R& r);
  void handlePresetThreadSession(W& w, R& r);
  void handleGetLocalEnv(W& w, R& r);
  void handleSaveLocalEnv(W& w, R& r);
  void handleParseLocalEnv(W& w, R& r);
  void handleImportLocalEnv(W& w, R& r);
  void handleEffectiveLocalEnv(W& w, R& r);
  void handleListEnvTemplates(W& w, R& r);
  void handleSuggestEnvTemplatesAI(W& w, R& r);
  void handleApplyEnvTemplate(W& w, R& r);
  void handleDeploymentRuntime(W& w, R& r);
  void handleAnalyzeDeployments(W& w, R& r);
  void handleAnalyzeDeploymentsAI(W& w, R& r);
  void handleListDeployments(W& w, R& r);
  void handleCreateDeployment(W& w, R& r);
  void handleDeploymentEvents(W& w, R& r);
  void handleDeploymentLogs(W& w, R& r);
  void handleStopDeployment(W& w, R& r);
  void handleDestroyDeployment(W& w, R& r);
  void handleListExtensions(W& w, R& r);
  void handleGetPower(W& w, R& r);
  void handleGetResources(W& w, R& r);
  void handleSaveResourceLimits(W& w, R& r);
  void handleApplyResourceProfile(W& w, R& r);
  void handleGetAwake(W& w, R& r);
  void handleSetAwake(W& w, R& r);
  void handleCreateSession(W& w, R& r);
  void handleListSessions(W& w, R& r);
  void handleReadSession(W& w, R& r);
  void handleDeleteSession(W& w, R& r);
  void handleArchiveSession(W& w, R& r);
  void handleUnarchiveSession(W& w, R& r);
  void handleGetActivity(W& w, R& r);
  void handleSessionEvents(W& w, R& r);
  void handleAgentStatus(W& w, R& r);
  void handleSessionFiles(W& w, R& r);
  void handleSessionDocs(W& w, R& r);
  void handlePreview(W& w, R& r);
  void handleRunStep(W& w, R& r);
  void handleResumeLoop(W& w, R& r);
  void handleLoopPreflight(W& w, R& r);
  void handleAppendSessionMessages(W& w, R& r);
  void handleListSessionJobs(W& w, R& r);
  void handleEnqueueSessionJob(W& w, R& r);
  void handleClaimSessionJob(W& w, R& r);
  void handleDrainSessionJobs(W& w, R& r);
  void handleRecoverSessionJobs(W& w, R& r);
  void handleCancelQueuedSessionJobs(W& w, R& r);
  void handleCompleteSessionJob(W& w, R& r);
  void handleCancelSessionJob(W& w, R& r);
  void handleDocsStatus(W& w, R& r);
  void handleCommit(W& w, R& r);
  void handleListChanges(W& w, R& r);
  void handleKeepAll(W& w, R& r);
  void handleUndoAll(W& w, R& r);
  void handleDiscardAll(W& w, R& r);
  void handleKeepPath(W& w, R& r);
  void handleDiscardPath(W& w, R& r);
  void handleUndoPath(W& w, R& r);
  void handleReadChange(W& w, R& r);
  void handleKeepChange(W& w, R& r);
  void handleUndoChange(W& w, R& r);

 private:
  App() = default;

  httpserver::Handler Bind(void (App::*fn)(W&, R&));

  std::string app_dir_;
  std::string listen_host_ = "127.0.0.1";
  std::shared_ptr<processservices::ProcessServices> process_;
  // Time limit of the thread event stream's heartbeat.
  std::chrono::milliseconds events_heartbeat_{};

  // ---- The window's services, in the order they are made -----------------
  std::unique_ptr<workspacescope::WorkspaceScope> scope_;
  // Keep-awake and the resource monitor; the handlers and the run services
  // hold its two parts.
  std::unique_ptr<machine::Machine> machine_;
  std::shared_ptr<awake::Manager> awake_;
  std::shared_ptr<resources::Monitor> resource_mon_;
  std::unique_ptr<jobdrain::ThreadEvents> events_;
  std::unique_ptr<runsetup::AgentResolver> agents_;
  std::unique_ptr<runsetup::RunSetup> runs_;
  std::unique_ptr<chatturns::CommandGate> gate_;
  std::unique_ptr<chatturns::AgentTools> tools_;
  std::unique_ptr<chatturns::ChatTurns> chat_;
  std::unique_ptr<jobdrain::JobDrain> drain_;
  std::unique_ptr<accountlink::AccountLink> account_;
  std::unique_ptr<mcpservers::MCPServers> mcp_;
  std::unique_ptr<catalogview::CatalogView> catalog_;
};

}  // namespace quendaldesktop
