// The application object of one quendal-desktop window process: the
// app-wide stores that live as long as the process and, under one
// reader/writer lock, the per-workspace services rebuilt whenever a workspace
// is opened. Every HTTP handler is a method of App.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/quendaldesktop/docs/session.h"
#include "internal/quendaldesktop/gitstore/gitstore.h"
#include "internal/quendaldesktop/installed_models.h"
#include "internal/quendaldesktop/workspace/validate.h"
#include "internal/shared/core/context.h"
#include "internal/shared/core/error.h"
#include "internal/shared/httpserver/request.h"
#include "internal/shared/httpserver/response.h"
#include "internal/shared/httpserver/router.h"

namespace config {
class FileStore;
}
namespace appstate {
class Store;
}
namespace docs {
class FileStore;
class Store;
}  // namespace docs
namespace commandrunner {
class Runner;
}
namespace gitstore {
class Store;
}
namespace gitfacts {
class Cache;
}
namespace resources {
class Monitor;
}
namespace awake {
class Manager;
}
// Commands, approvals and the workspace environment.
namespace commandapproval {
class Manager;
}
namespace commandrunner {
struct Request;
struct Policy;
}  // namespace commandrunner
namespace localenv {
class Store;
}
namespace agents {
class Agent;
struct Config;
class Store;
}  // namespace agents
namespace llama {
class Manager;
}
namespace tokenusage {
class Store;
}
namespace agentloop {
struct Result;
class Registry;
}  // namespace agentloop
// Autonomous runs.
namespace agentrun {
struct Budget;
struct Config;
struct PreflightResult;
}  // namespace agentrun
namespace runner {
struct Result;
}
namespace changes {
class Store;
}
// Workspace files and git.
namespace files {
class Browser;
struct TreeItem;
}  // namespace files
namespace loop {
class Service;
}
namespace sessionevents {
class Hub;
struct Snapshot;
}  // namespace sessionevents
// Model catalog, installed models and downloads.
namespace models {
class Registry;
}
namespace modelcatalog {
class BackgroundRefresher;
}
namespace quendaldesktop::models {
class Manager;
struct Model;
}  // namespace quendaldesktop::models
// Model forge (app-wide) and data-only packages (per workspace).
namespace modelforge {
class Store;
}
namespace packages {
class LocalRegistry;
}
// Sign-in and telemetry (one of each per process).
namespace auth {
class Service;
}
namespace telemetry {
class Client;
}
// Manager link: settings sync, MCP servers.
namespace config {
struct Config;
}
namespace managerlink {
class Client;
}
namespace mcp {
class Pool;
struct Gate;
}  // namespace mcp
namespace quendaldesktop::sync {
class Service;
}

namespace agentloop {
struct Outcome;
struct StepTrace;
}  // namespace agentloop
namespace prompt {
struct ContextSummary;
}

namespace quendaldesktop {

struct chatWriteSession;
// Chat turns.
struct chatRequest;
struct chatLimits;
struct preparedChat;
struct chatFailure;

class SessionTasks;
// Deployments and local environments.
namespace deployments {
class Store;
}

// The live agent label of one thread (written by runs, read by threads).
struct AgentLiveStatus {
  std::string label;
  bool running = false;
};

// The stores that exist once per process: every App of the process (extra
// windows included) shares them, so each file has one lock and one
// in-memory copy.
struct ProcessStores {
  std::shared_ptr<config::FileStore> cfg_store;
  std::shared_ptr<appstate::Store> app_state;
  // Agent profiles, agents.json.
  std::shared_ptr<agents::Store> agent_store;
  // The supervised local llama-server; the App that made it stops it at
  // shutdown.
  std::shared_ptr<llama::Manager> runtime;
  // Daily token usage, token-usage.json.
  std::shared_ptr<tokenusage::Store> token_usage;
  // The installed models and their downloads, and the model catalog (none
  // when no catalog could be built).
  std::shared_ptr<::quendaldesktop::models::Manager> models;
  std::shared_ptr<::models::Registry> model_catalog;
  // The model forge folder "model-forge" (personalities, datasets, jobs).
  std::shared_ptr<modelforge::Store> model_forge;
  // Sign-in: the settings and session.json; and the telemetry client, none
  // unless the product service and sign-in are configured.
  std::shared_ptr<auth::Service> auth_service;
  std::shared_ptr<telemetry::Client> telemetry_client;
};

// A local profile's runtime is still not reachable after it was started:
// "local model %q is not running" (the profile's name), or "local model
// runtime is not running" without a name. The chat answers it 503
// "local_runtime_down".
inline const core::ErrorKind kErrLocalRuntimeDown{"local model runtime is not running"};
// selectWorkspace: the folder's git configuration names programs and the
// user has not answered whether they may run.
inline const core::ErrorKind kErrRepoConfigConfirmation{"git configuration requires confirmation"};
core::Error localRuntimeDownError(std::string_view model);

// Limits of one model request of agents made by resolveAgent and by
// resolveLoopAgent, and of the wait for a started local runtime.
inline constexpr std::chrono::seconds kAgentRequestTimeout{120};
inline constexpr std::chrono::seconds kLoopAgentRequestTimeout{600};
inline constexpr std::chrono::seconds kLocalRuntimeReadyLimit{90};

// The workspace as git sees it: path, branch and short HEAD.
struct WorkspaceGitInfo {
  std::string path;
  std::string branch;
  std::string head;
};

class App : public std::enable_shared_from_this<App> {
 public:
  using W = httpserver::ResponseWriter;
  using R = httpserver::Request;

  // Builds a ready App; never fails (a load error only drops the feature
  // that needed it). `shared` carries the process-wide stores of an earlier
  // App; without it this App makes them.
  static std::shared_ptr<App> NewApp(const std::string& app_dir, const std::string& workspace,
                                     bool restore, const ProcessStores* shared = nullptr);
  ~App();

  // The route table (the front-end handler failing to build is the only
  // error).
  core::Result<httpserver::Router> Router();

  // Workspace selection.
  void buildScoped(const std::string& ws, bool broad_confirmed);
  void clearWorkspace();
  std::string currentWorkspace() const;
  struct SelectOutcome {
    workspace::Info info;
    workspace::Validation validation;
    core::Status status;
    // With kErrRepoConfigConfirmation: what the folder's git configuration
    // would run.
    std::vector<gitstore::RepoProgram> repo_programs;
  };
  // `trust_repo_config` is the user's answer to the question about the
  // programs the folder's git configuration names (stored per folder);
  // without one a stored answer counts, and a folder whose configuration
  // names programs is not opened before it is asked.
  SelectOutcome selectWorkspace(const core::ContextPtr& ctx, const std::string& path,
                                bool allow_broad,
                                std::optional<bool> trust_repo_config = std::nullopt);
  workspace::Info workspaceInfo() const;
  WorkspaceGitInfo workspaceGitInfo(const core::ContextPtr& ctx) const;
  std::string ensureRepoGist(const core::ContextPtr& ctx) const;
  // Reads the workspace's git facts and brings its repo gist up to date on a
  // task of its own: start-up calls it once the server listens, so serving
  // never waits for git.
  void warmWorkspaceGit();
  // Waits until a pass of warmWorkspaceGit has ended (tests).
  void awaitWorkspaceGit() const;

  const std::string& appDir() const { return app_dir_; }
  const ProcessStores& processStores() const { return stores_; }
  const std::shared_ptr<config::FileStore>& cfgStore() const { return stores_.cfg_store; }
  const std::shared_ptr<appstate::Store>& appState() const { return stores_.app_state; }
  const std::shared_ptr<agents::Store>& agentStore() const { return stores_.agent_store; }
  const std::shared_ptr<llama::Manager>& runtime() const { return stores_.runtime; }
  // The forge store: the chat reads a personality through GetPersonality and
  // EffectiveSystemPrompt.
  const std::shared_ptr<modelforge::Store>& modelForge() const { return stores_.model_forge; }
  // Sign-in, and telemetry (none when not configured).
  const std::shared_ptr<auth::Service>& authService() const { return stores_.auth_service; }
  const std::shared_ptr<telemetry::Client>& telemetryClient() const {
    return stores_.telemetry_client;
  }

  // ---- Agent resolution and the local runtime ------------------------------
  // An agent for an id ("" or "auto" choose), ready to call: a local profile
  // first gets its llama-server started or reused.
  core::Result<std::shared_ptr<agents::Agent>> resolveAgent(const core::ContextPtr& ctx,
                                                            std::string_view id) const;
  // The same with the longer request limit of autonomous runs.
  core::Result<std::shared_ptr<agents::Agent>> resolveLoopAgent(const core::ContextPtr& ctx,
                                                                std::string_view id) const;
  core::Result<agents::Config> resolveAgentConfig(const core::ContextPtr& ctx,
                                                  std::string_view id) const;
  // The first local profile when the runtime is reachable, else the default
  // profile, else the first one; ErrNoAgents without profiles.
  core::Result<agents::Config> resolveAutoAgentConfig(const core::ContextPtr& ctx) const;
  // The runtime's base URL for a local profile ("" for any other).
  core::Result<std::string> localRuntimeBaseURL(const core::ContextPtr& ctx,
                                                const agents::Config& profile) const;
  // Makes sure the runtime serves a local profile's installed model.
  core::Status ensureLocalRuntime(const core::ContextPtr& ctx, const agents::Config& profile) const;
  // ensureLocalRuntime for the profile "auto" picks.
  core::Status warmDefaultLocalRuntime(const core::ContextPtr& ctx) const;
  // The installed-models lookup (matches nothing until one is set).
  void SetInstalledModels(std::shared_ptr<InstalledModels> models);

  // Window callbacks, set by the window layer.
  void SetOnTitleChange(std::function<void(const std::string&)> fn);
  void SetPersistOpenWindows(std::function<void()> fn);

  // The host the server listens on (accepted in Host headers besides the
  // loopback names); set before Router.
  void SetListenHost(std::string host) { listen_host_ = std::move(host); }

  // Orderly shutdown of the App's own tasks and children.
  void Shutdown();

  // ---- Commands: approval gate, workspace environment, agents -------------
  // The policy of this moment: "allowAll" of the settings and the trusted
  // fingerprints of the app state, read afresh.
  commandrunner::Policy commandPolicy(const core::ContextPtr& ctx) const;
  // Puts a fingerprint in front of the trusted list in one app-state update.
  core::Status trustCommand(const core::ContextPtr& ctx, std::string_view fingerprint) const;
  // Lets an agent's command through, or asks the user through the chat's
  // notifier and waits; ErrCommandRejected (possibly wrapped) on refusal.
  core::Status ensureCommandAllowed(const core::ContextPtr& ctx,
                                    const commandrunner::Request& req) const;
  // Adds the workspace's enabled variables (Env) and secret values (Redact)
  // to a command; failures leave the field as it was.
  void applyLocalEnv(const core::ContextPtr& ctx, commandrunner::Request& req) const;
  const std::shared_ptr<commandapproval::Manager>& cmdApproval() const { return cmd_approval_; }
  // ---- Models: installed models, downloads and the catalog ----------------
  const std::shared_ptr<models::Manager>& modelsManager() const { return stores_.models; }
  const std::shared_ptr<::models::Registry>& modelCatalog() const { return stores_.model_catalog; }
  // Time limits of the catalog reads; tests shorten them.
  struct ModelCatalogTimings {
    std::chrono::milliseconds registry_read = std::chrono::seconds(3);
    std::chrono::milliseconds background_refresh = std::chrono::seconds(45);
  };
  void SetModelCatalogTimings(ModelCatalogTimings t);
  // The catalog the Models page shows and downloads come from: the default
  // list, the release's models and the registry's entries, marked with
  // their install state. Never fails.
  std::vector<models::Model> availableCatalog(const core::ContextPtr& ctx);
  // One background refresh of the catalog registry.
  void scheduleModelCatalogRefresh();

  // Counts the token usage of one chat turn: the usage of all its agent-loop
  // runs, summed. Only while the settings track usage (or cannot be read);
  // a store failure is dropped.
  void recordChatUsage(const core::ContextPtr& ctx, const std::vector<::agentloop::Result>& runs);

  // ---- Threads, job queue and live events ---------------------------------
  // Time limits of the thread features; tests shorten them.
  struct SessionTimings {
    std::chrono::milliseconds events_heartbeat = std::chrono::seconds(12);
    std::chrono::milliseconds loop_poll = std::chrono::milliseconds(500);
  };
  void SetSessionTimings(SessionTimings t);
  // What the run engine says before a loop starts, and the block of the
  // thread it asks for (called under the thread lock with a fresh record).
  // Without a gate no loop is held back.
  struct LoopPreflight {
    bool blocked = false;
    std::string warning;
  };
  struct LoopGate {
    std::function<core::Result<LoopPreflight>(const core::ContextPtr&, const std::string& id,
                                              const std::string& agent_id,
                                              const docs::Session& record)>
        preflight;
    std::function<core::Status(const core::ContextPtr&, docs::Session& record,
                               const std::string& warning)>
        block;
  };
  void SetLoopGate(LoopGate gate);
  // Makes the loop service of each workspace as it opens (none is made
  // without a factory).
  using LoopServiceFactory = std::function<std::shared_ptr<loop::Service>(
      const std::string& ws, const std::shared_ptr<docs::FileStore>& store)>;
  void SetLoopServiceFactory(LoopServiceFactory factory);

  // ---- Manager link: pairing, settings sync, MCP servers, backups --------
  // A client of the linked manager account; nullopt when the settings name
  // no endpoint or no session token.
  std::optional<managerlink::Client> managerClient(const config::Config& cfg) const;
  // Settings sync over the settings store and <appDir>/sync-cache.json.
  sync::Service syncService() const;
  // The account's MCP servers of the open workspace: they keep running across
  // chat turns and stop on a workspace switch and at shutdown.
  std::shared_ptr<mcp::Pool> mcpPool() const;
  // Adds the tools of the account's connected MCP servers to a prepared turn
  // (and rebuilds its prompt). Called once the turn has begun: it starts the
  // servers that should run, asking through the chat's approval notifier in
  // ctx, and waits at most the handshake limit for them.
  void addMCPTools(const core::ContextPtr& ctx, preparedChat& pc) const;
  // The backup key from the account's session token and the node token; ""
  // without a session token.
  static std::string backupEncryptionKey(const config::Config& cfg);
  // The local runtime's status text, else "ready" when reachable, else "idle".
  std::string runtimeStatusLabel(const core::ContextPtr& ctx) const;

  std::string presetKindForChat(const std::string& id) const;
  core::Result<std::string> sessionRel(const std::string& id) const;
  AgentLiveStatus getAgentLive(const std::string& id) const;
  void setAgentLive(const std::string& id, const std::string& label);
  void publishLoopSnapshot(const std::string& id);
  // Starts or re-arms the thread's drain task.
  void ensureSessionJobDrain(const std::string& id);
  // Job recovery of every listed thread of the open workspace.
  void recoverSessionJobQueues();
  // Queues one loop or step job for the run routes and starts the drain.
  // ErrJobBusy while any job of the thread runs.
  core::Result<std::pair<docs::Job, docs::Session>> enqueueAndDrainLoopStep(
      const core::ContextPtr& ctx, const std::string& id, const docs::EnqueueJobInput& input);
  // True while the thread's drain task is alive (for tests).
  bool sessionDrainAlive(const std::string& id) const;

  // ---- Agent workspace tools -------------------------------------------------
  // A fresh tool registry over the current workspace's services for one chat
  // turn or run round; empty without a workspace. The session may be null.
  ::agentloop::Registry buildAgentTools(const std::shared_ptr<chatWriteSession>& session);
  // The write session looks up the thread store under the read lock.
  friend struct chatWriteSession;

  // ---- Chat turns and editor completion ------------------------------------
  // Builds the tool set of every chat turn in place of buildAgentTools
  // (tests); an empty function restores the workspace tools.
  using ChatToolsFactory =
      std::function<::agentloop::Registry(const std::shared_ptr<chatWriteSession>&)>;
  void SetChatToolsForTesting(ChatToolsFactory factory);
  // The agent, tools, prompt and loop options of one turn; false after it
  // wrote the error reply itself.
  bool prepareChat(W& w, R& r, const chatRequest& req, preparedChat& out);
  // Up to four loop runs with continuation nudges; the result carries the
  // steps of every run, also on an error.
  ::agentloop::Outcome runChatAgentLoop(const core::ContextPtr& ctx, preparedChat& pc,
                                        std::string_view mode);
  // One loop run over the prepared messages, retried once with a smaller
  // prompt after a context overflow.
  ::agentloop::Outcome runChatWithContextRecovery(const core::ContextPtr& ctx, preparedChat& pc);
  // Stores the user message and the answer in the turn's thread; gives the
  // thread id to report. With a failure the answer is what arrived before it
  // and is stored (with the error) even when blank.
  std::string persistChatTurn(const core::ContextPtr& ctx, preparedChat& pc,
                              const std::string& session_id, const std::string& answer,
                              int64_t duration_ms, const std::vector<::agentloop::StepTrace>& steps,
                              const chatFailure* failure = nullptr);
  void clearStaleSessionFailure(const core::ContextPtr& ctx, docs::Store& store,
                                const std::string& id);
  // What the model is told about the workspace, git and the thread.
  prompt::ContextSummary buildPromptContext(const core::ContextPtr& ctx, const chatRequest& req,
                                            std::string_view mode);
  chatLimits chatContextLimits(const core::ContextPtr& ctx, std::string_view agent_id) const;

 private:
  ChatToolsFactory chatToolsFactory() const;
  mutable std::mutex chat_tools_mu_;
  ChatToolsFactory chat_tools_;

 public:
  // ---- Autonomous runs: run configuration and the loop service ------------
  // What the tool registry of one run round is built for.
  struct LoopToolsScope {
    std::string workspace;
    std::string session_id;
    std::string goal;
  };
  using LoopToolsFactory =
      std::function<void(const core::ContextPtr&, const LoopToolsScope&, ::agentloop::Registry&)>;
  // Fills the tool registry of every run round instead of the workspace
  // tools (tests).
  void SetLoopToolsFactory(LoopToolsFactory factory);
  // The power-supply tree the loop service and the step route read (tests).
  void SetPowerSupplyRoot(std::string root);
  // The context budget of an agent's loops, and the agent's profile.
  core::Result<std::pair<agentrun::Budget, agents::Config>> loopContextBudget(
      const core::ContextPtr& ctx, std::string_view agent_id) const;
  // The run configuration of a thread, for the thread's own agent.
  core::Result<agentrun::Config> agentrunConfig(const core::ContextPtr& ctx, const std::string& id);
  // The preflight check of a thread's loop (the agent id trimmed, else the
  // thread's), with the agent's display name.
  core::Result<agentrun::PreflightResult> loopPreflightResult(const core::ContextPtr& ctx,
                                                              const std::string& id,
                                                              const std::string& agent_id,
                                                              const docs::Session& record);
  // Runs a test command line (split at white space, no shell) in the folder
  // with the workspace's variables and masking; a command that cannot run is
  // an error, a failing one a result.
  core::Result<runner::Result> runTest(const core::ContextPtr& ctx, const std::string& folder,
                                       const std::string& command) const;
  // The settings' test command; "" when they cannot be read.
  std::string testCommand() const;
  // The loop service's autonomous run function.
  core::Status runAutonomousSession(const core::ContextPtr& ctx, const std::string& id,
                                    const std::string& agent_id);

  // ---- HTTP handlers (the route table binds each to its route) -----------
  void handleNodeInfo(W& w, R& r);                    // GET /api/node/info
  void handleAuthInfo(W& w, R& r);                    // GET /api/auth/info
  void handleAuthMe(W& w, R& r);                      // GET /api/auth/me
  void handleAuthExchange(W& w, R& r);                // POST /api/auth/exchange
  void handleAuthLogout(W& w, R& r);                  // POST /api/auth/logout
  void handleAuthCallback(W& w, R& r);                // GET /auth/callback
  void handleBugReport(W& w, R& r);                   // POST /api/bug-report
  void handleGetConfig(W& w, R& r);                   // GET /api/config
  void handleSaveConfig(W& w, R& r);                  // POST /api/config
  void handleTokenUsage(W& w, R& r);                  // GET /api/token-usage
  void handleClearTokenUsage(W& w, R& r);             // DELETE /api/token-usage
  void handleManagerSyncStatus(W& w, R& r);           // GET /api/manager/sync/status
  void handleManagerSyncPull(W& w, R& r);             // POST /api/manager/sync/pull
  void handleManagerSyncPush(W& w, R& r);             // POST /api/manager/sync/push
  void handleManagerPair(W& w, R& r);                 // POST /api/manager/pair
  void handleHandoff(W& w, R& r);                     // POST /api/handoff
  void handleHandoffPending(W& w, R& r);              // GET /api/handoff/pending
  void handleHandoffPendingDelete(W& w, R& r);        // DELETE /api/handoff/pending
  void handleManagerMCP(W& w, R& r);                  // GET /api/manager/mcp
  void handleManagerPackages(W& w, R& r);             // GET /api/manager/packages
  void handleManagerPackagesSync(W& w, R& r);         // POST /api/manager/packages/sync
  void handleInstallPackageFromManifest(W& w, R& r);  // POST /api/packages/install-manifest
  void handleSessionBackupList(W& w, R& r);           // GET /api/manager/backups
  void handleSessionBackupUpload(W& w, R& r);         // POST /api/manager/backups
  void handleSessionBackupRestore(W& w, R& r);        // POST /api/manager/backups/restore
  void handleListAgents(W& w, R& r);                  // GET /api/agents
  void handleSaveAgent(W& w, R& r);                   // POST /api/agents
  void handleGetDefaultAgent(W& w, R& r);             // GET /api/agents/default
  void handleSetDefaultAgent(W& w, R& r);             // POST /api/agents/{id}/default
  void handleTestAgent(W& w, R& r);                   // POST /api/agents/{id}/test
  void handleDeleteAgent(W& w, R& r);                 // DELETE /api/agents/{id}
  void handleListModels(W& w, R& r);                  // GET /api/models
  void handleRefreshModelCatalog(W& w, R& r);         // POST /api/models/catalog/refresh
  void handleListInstalledModels(W& w, R& r);         // GET /api/models/installed
  void handleGetModelsDir(W& w, R& r);                // GET /api/models/dir
  void handleSetModelsDir(W& w, R& r);                // POST /api/models/dir
  void handleDownloadModel(W& w, R& r);               // POST /api/models/download
  void handleCancelModelDownload(W& w, R& r);         // POST /api/models/download/cancel
  void handleRegisterLocalModel(W& w, R& r);          // POST /api/models/register-local
  void handleChooseModelFile(W& w, R& r);             // POST /api/models/choose-file
  void handleRevealModel(W& w, R& r);                 // POST /api/models/reveal
  void handleRemoveInstalledModel(W& w, R& r);        // DELETE /api/models/installed/{id}
  void handleDetectLlama(W& w, R& r);                 // GET /api/llama/detect
  void handleRelease(W& w, R& r);                     // GET /api/release
  void handleStartRuntime(W& w, R& r);                // POST /api/runtime/start
  void handleWarmAutoRuntime(W& w, R& r);             // POST /api/runtime/warm-auto
  void handleStopRuntime(W& w, R& r);                 // POST /api/runtime/stop
  void handleRuntimeStatus(W& w, R& r);               // GET /api/runtime/status
  void handleChat(W& w, R& r);                        // POST /api/chat
  void handleChatStream(W& w, R& r);                  // POST /api/chat/stream
  void handleEditorComplete(W& w, R& r);              // POST /api/editor/complete
  void handleModelForgePython(W& w, R& r);            // GET /api/modelforge/python
  void handleListPersonalities(W& w, R& r);           // GET /api/modelforge/personalities
  void handleCreatePersonality(W& w, R& r);           // POST /api/modelforge/personalities
  void handleUpdatePersonality(W& w, R& r);           // POST /api/modelforge/personalities/{id}
  void handleDeletePersonality(W& w, R& r);           // DELETE /api/modelforge/personalities/{id}
  void handleListDatasets(W& w, R& r);                // GET /api/modelforge/datasets
  void handleCreateDataset(W& w, R& r);               // POST /api/modelforge/datasets
  void handleGetDataset(W& w, R& r);                  // GET /api/modelforge/datasets/{id}
  void handleValidateDataset(W& w, R& r);             // GET /api/modelforge/datasets/{id}/validate
  void handleExportDataset(W& w, R& r);               // GET /api/modelforge/datasets/{id}/export
  void handleAddExample(W& w, R& r);                  // POST /api/modelforge/datasets/{id}/examples
  void handleDeleteExample(W& w,
                           R& r);     // DELETE /api/modelforge/datasets/{id}/examples/{exampleId}
  void handleListJobs(W& w, R& r);    // GET /api/modelforge/jobs
  void handleCreateJob(W& w, R& r);   // POST /api/modelforge/jobs
  void handleUpdateJob(W& w, R& r);   // POST /api/modelforge/jobs/{id}
  void handlePrepareJob(W& w, R& r);  // POST /api/modelforge/jobs/{id}/prepare
  void handlePublishTargets(W& w, R& r);  // GET /api/modelforge/publish/targets
  void handleExportPersonalityPackage(W& w,
                                      R& r);     // POST /api/modelforge/personalities/{id}/package
  void handleExportDatasetPackage(W& w, R& r);   // POST /api/modelforge/datasets/{id}/package
  void handleListPackages(W& w, R& r);           // GET /api/packages
  void handlePackageSources(W& w, R& r);         // GET /api/packages/sources
  void handleReadPackageManifest(W& w, R& r);    // GET /api/packages/{id}
  void handleUninstallPackage(W& w, R& r);       // DELETE /api/packages/{id}
  void handleInstallLocalPackage(W& w, R& r);    // POST /api/packages/install-local
  void handleExportPackage(W& w, R& r);          // POST /api/packages/{id}/export
  void handleValidateWorkspace(W& w, R& r);      // GET /api/workspace/validate
  void handleRecentWorkspaces(W& w, R& r);       // GET /api/workspace/recent
  void handleOpenWorkspaceDialog(W& w, R& r);    // POST /api/workspace/dialog
  void handleClearWorkspace(W& w, R& r);         // POST /api/workspace/clear
  void handleGetWorkspaceUIState(W& w, R& r);    // GET /api/workspace/ui-state
  void handleSaveWorkspaceUIState(W& w, R& r);   // POST /api/workspace/ui-state
  void handleTouchRecentFile(W& w, R& r);        // POST /api/workspace/recent-file
  void handleGetWorkspace(W& w, R& r);           // GET /api/workspace
  void handleSetWorkspace(W& w, R& r);           // POST /api/workspace
  void handleWorkspaceGist(W& w, R& r);          // GET /api/workspace/gist
  void handleWorkspaceGistRefresh(W& w, R& r);   // POST /api/workspace/gist/refresh
  void handleNewWindow(W& w, R& r);              // POST /api/window/new
  void handleWorkspaceList(W& w, R& r);          // GET /api/workspace/list
  void handleWorkspaceFile(W& w, R& r);          // GET /api/workspace/file
  void handleWorkspaceFileWrite(W& w, R& r);     // PUT /api/workspace/file
  void handleWorkspaceMkdir(W& w, R& r);         // POST /api/workspace/mkdir
  void handleWorkspaceRename(W& w, R& r);        // POST /api/workspace/rename
  void handleWorkspaceDelete(W& w, R& r);        // POST /api/workspace/delete
  void handleWorkspaceFileInfo(W& w, R& r);      // GET /api/workspace/file/info
  void handleWorkspaceSearch(W& w, R& r);        // POST /api/workspace/search
  void handleWorkspaceFindFiles(W& w, R& r);     // GET /api/workspace/find-files
  void handleWorkspaceReplace(W& w, R& r);       // POST /api/workspace/replace
  void handleAllowedCommands(W& w, R& r);        // GET /api/commands/allowed
  void handleQuickCommands(W& w, R& r);          // GET /api/commands/quick
  void handleDiscoverCommands(W& w, R& r);       // POST /api/commands/discover
  void handleRunCommand(W& w, R& r);             // POST /api/commands/run
  void handleApproveCommand(W& w, R& r);         // POST /api/commands/approve
  void handleDiscoverTests(W& w, R& r);          // GET /api/tests/discover
  void handleDiscoverTestsAI(W& w, R& r);        // POST /api/tests/discover-ai
  void handleTerminalWS(W& w, R& r);             // GET /api/terminal/ws
  void handleGitStatus(W& w, R& r);              // GET /api/workspace/git/status
  void handleGitMerge(W& w, R& r);               // GET /api/workspace/git/merge
  void handleGitMergeSides(W& w, R& r);          // GET /api/workspace/git/merge-sides
  void handleGitPull(W& w, R& r);                // POST /api/workspace/git/pull
  void handleGitStage(W& w, R& r);               // POST /api/workspace/git/stage
  void handleGitCompleteMerge(W& w, R& r);       // POST /api/workspace/git/merge/complete
  void handleGitAbortMerge(W& w, R& r);          // POST /api/workspace/git/merge/abort
  void handleGitDiff(W& w, R& r);                // GET /api/workspace/git/diff
  void handleGitFileSides(W& w, R& r);           // GET /api/workspace/git/sides
  void handleSuggestCommit(W& w, R& r);          // POST /api/workspace/git/suggest-commit
  void handleReleaseTagInfo(W& w, R& r);         // GET /api/workspace/git/release-info
  void handleWorkspaceGitCommit(W& w, R& r);     // POST /api/workspace/git/commit
  void handleSourceTreeSession(W& w, R& r);      // GET /api/workspace/source-tree
  void handleSourceTreeReviewed(W& w, R& r);     // POST /api/workspace/source-tree/reviewed
  void handlePresetThreadsList(W& w, R& r);      // GET /api/workspace/preset-threads
  void handlePresetThreadSession(W& w, R& r);    // GET /api/workspace/preset-thread/{kind}
  void handleGetLocalEnv(W& w, R& r);            // GET /api/localenv
  void handleSaveLocalEnv(W& w, R& r);           // POST /api/localenv
  void handleParseLocalEnv(W& w, R& r);          // POST /api/localenv/parse
  void handleImportLocalEnv(W& w, R& r);         // POST /api/localenv/import
  void handleEffectiveLocalEnv(W& w, R& r);      // GET /api/localenv/effective
  void handleListEnvTemplates(W& w, R& r);       // GET /api/localenv/templates
  void handleSuggestEnvTemplatesAI(W& w, R& r);  // POST /api/localenv/templates/suggest-ai
  void handleApplyEnvTemplate(W& w, R& r);       // POST /api/localenv/templates/apply
  void handleDeploymentRuntime(W& w, R& r);      // GET /api/deployments/runtime
  void handleAnalyzeDeployments(W& w, R& r);     // GET /api/deployments/analyze
  void handleAnalyzeDeploymentsAI(W& w, R& r);   // POST /api/deployments/analyze-ai
  void handleListDeployments(W& w, R& r);        // GET /api/deployments
  void handleCreateDeployment(W& w, R& r);       // POST /api/deployments
  void handleDeploymentEvents(W& w, R& r);       // GET /api/deployments/{id}/events
  void handleDeploymentLogs(W& w, R& r);         // GET /api/deployments/{id}/logs
  void handleStopDeployment(W& w, R& r);         // POST /api/deployments/{id}/stop
  void handleDestroyDeployment(W& w, R& r);      // POST /api/deployments/{id}/destroy
  void handleListExtensions(W& w, R& r);         // GET /api/extensions
  void handleGetPower(W& w, R& r);               // GET /api/power
  void handleGetResources(W& w, R& r);           // GET /api/resources
  void handleSaveResourceLimits(W& w, R& r);     // POST /api/resources/limits
  void handleApplyResourceProfile(W& w, R& r);   // POST /api/resources/profile
  void handleGetAwake(W& w, R& r);               // GET /api/awake
  void handleSetAwake(W& w, R& r);               // POST /api/awake
  void handleCreateSession(W& w, R& r);          // POST /api/sessions
  void handleListSessions(W& w, R& r);           // GET /api/sessions
  void handleReadSession(W& w, R& r);            // GET /api/sessions/{id}
  void handleDeleteSession(W& w, R& r);          // DELETE /api/sessions/{id}
  void handleArchiveSession(W& w, R& r);         // POST /api/sessions/{id}/archive
  void handleUnarchiveSession(W& w, R& r);       // POST /api/sessions/{id}/unarchive
  void handleGetActivity(W& w, R& r);            // GET /api/sessions/{id}/activity
  void handleSessionEvents(W& w, R& r);          // GET /api/sessions/{id}/events
  void handleAgentStatus(W& w, R& r);            // GET /api/sessions/{id}/agent-status
  void handleSessionFiles(W& w, R& r);           // GET /api/sessions/{id}/files
  void handleSessionDocs(W& w, R& r);            // GET /api/sessions/{id}/docs
  void handlePreview(W& w, R& r);                // GET /api/sessions/{id}/preview
  void handleRunStep(W& w, R& r);                // POST /api/sessions/{id}/step
  void handleResumeLoop(W& w, R& r);             // POST /api/sessions/{id}/loop/resume
  void handleLoopPreflight(W& w, R& r);          // GET /api/sessions/{id}/loop/preflight
  void handleAppendSessionMessages(W& w, R& r);  // POST /api/sessions/{id}/messages
  void handleListSessionJobs(W& w, R& r);        // GET /api/sessions/{id}/jobs
  void handleEnqueueSessionJob(W& w, R& r);      // POST /api/sessions/{id}/jobs
  void handleClaimSessionJob(W& w, R& r);        // POST /api/sessions/{id}/jobs/claim
  void handleDrainSessionJobs(W& w, R& r);       // POST /api/sessions/{id}/jobs/drain
  void handleRecoverSessionJobs(W& w, R& r);     // POST /api/sessions/{id}/jobs/recover
  void handleCancelQueuedSessionJobs(W& w, R& r);  // POST /api/sessions/{id}/jobs/cancel-queued
  void handleCompleteSessionJob(W& w, R& r);       // POST /api/sessions/{id}/jobs/{jobId}/complete
  void handleCancelSessionJob(W& w, R& r);         // POST /api/sessions/{id}/jobs/{jobId}/cancel
  void handleDocsStatus(W& w, R& r);               // GET /api/sessions/{id}/docs/status
  void handleCommit(W& w, R& r);                   // POST /api/sessions/{id}/commit
  void handleListChanges(W& w, R& r);              // GET /api/sessions/{id}/changes
  void handleKeepAll(W& w, R& r);                  // POST /api/sessions/{id}/changes/keep-all
  void handleUndoAll(W& w, R& r);                  // POST /api/sessions/{id}/changes/undo-all
  void handleDiscardAll(W& w, R& r);               // POST /api/sessions/{id}/changes/discard-all
  void handleKeepPath(W& w, R& r);                 // POST /api/sessions/{id}/changes/keep-path
  void handleDiscardPath(W& w, R& r);              // POST /api/sessions/{id}/changes/discard-path
  void handleUndoPath(W& w, R& r);                 // POST /api/sessions/{id}/changes/undo-path
  void handleReadChange(W& w, R& r);               // GET /api/sessions/{id}/changes/{changeId}
  void handleKeepChange(W& w, R& r);  // POST /api/sessions/{id}/changes/{changeId}/keep
  void handleUndoChange(W& w, R& r);  // POST /api/sessions/{id}/changes/{changeId}/undo

 private:
  App() = default;

  // Per-workspace services, copied out under the read lock by the guards.
  struct Scoped {
    std::string workspace;
    bool broad_confirmed = false;
    // The user trusted the programs the workspace's git configuration names
    // (stores made for it and for its nested repositories run them).
    bool repo_config_trusted = false;
    std::shared_ptr<docs::FileStore> doc_store;
    std::shared_ptr<commandrunner::Runner> commands;
    std::shared_ptr<gitstore::Store> git;
    // Branch, HEAD, status and merge state of the workspace, kept while git
    // would see no change; shared by the chat turn, its context and routes.
    std::shared_ptr<gitfacts::Cache> git_facts;
    std::shared_ptr<localenv::Store> local_env;
    // Pending changes: the per-thread change sets of this workspace.
    std::shared_ptr<changes::Store> changes;
    // Workspace files.
    std::shared_ptr<files::Browser> files;
    std::shared_ptr<loop::Service> loop;
    std::shared_ptr<packages::LocalRegistry> packages;
    // Deployment records and their pipelines, <ws>/.quendal/deployments.
    std::shared_ptr<deployments::Store> deployments;
  };
  Scoped scoped() const;

  // Guards: the service, or the no-workspace reply sent and nullptr.
  std::shared_ptr<docs::FileStore> docsOr(W& w) const;
  std::shared_ptr<commandrunner::Runner> commandsOr(W& w) const;
  std::shared_ptr<localenv::Store> localEnvOr(W& w) const;
  std::shared_ptr<changes::Store> changesOr(W& w) const;
  std::shared_ptr<files::Browser> filesOr(W& w) const;
  std::shared_ptr<packages::LocalRegistry> packagesOr(W& w) const;
  // Deployments and env templates: the workspace root and its deployments
  // store, or the 400 "open a workspace folder before using deployments"
  // sent and an empty store.
  struct DeploymentDeps {
    std::string workspace;
    std::shared_ptr<deployments::Store> store;
  };
  DeploymentDeps deploymentDeps(W& w) const;
  // Ends the pipelines of a deployments store that is being replaced.
  static void stopDeployments(const std::shared_ptr<deployments::Store>& store);
  // Stops the MCP servers; a later use starts a fresh pool unless `final`.
  void stopMCPServers(bool final);
  // How an MCP server's command passes the approval gate for one chat.
  mcp::Gate mcpGate(const core::ContextPtr& ctx) const;
  // Takes the account's server list into the pool (none when not linked); a
  // failed listing keeps the known list.
  void refreshMCPServers(const core::ContextPtr& ctx, mcp::Pool& pool) const;
  // A git store for a repository folder relative to the workspace.
  std::optional<gitstore::Store> gitForRepo(W& w, std::string_view repo) const;
  // The user's stored answer on the programs a folder's git configuration
  // names; nullopt when never asked.
  std::optional<bool> repoConfigAnswer(const core::ContextPtr& ctx, const std::string& ws) const;
  // What the git configuration of a folder and of the repositories nested
  // in it would run, for the question asked before opening it.
  std::vector<gitstore::RepoProgram> repoConfigPrograms(const core::ContextPtr& ctx,
                                                        const std::string& ws) const;

  // Threads, job queue and live events.
  std::shared_ptr<docs::FileStore> docsStore() const;
  std::shared_ptr<loop::Service> loopService() const;
  core::Status withSessionJobLock(const std::string& id,
                                  const std::function<core::Status(docs::FileStore&)>& fn);
  void drainServerSessionJobs(const core::ContextPtr& ctx, const std::string& id);
  core::Status executeServerJob(const core::ContextPtr& ctx, const std::string& id,
                                const docs::Job& job);
  core::Status runLoopJob(const core::ContextPtr& ctx, const std::string& id, const docs::Job& job);
  core::Status runStepJob(const core::ContextPtr& ctx, const std::string& id, const docs::Job& job);
  bool shouldResumeLoop(loop::Service& service, docs::Store& store, const std::string& id,
                        const docs::Session& record);
  core::Status waitLoopDone(const core::ContextPtr& ctx, loop::Service& service,
                            const std::string& id);
  core::Result<LoopPreflight> preflightLoopSession(const core::ContextPtr& ctx,
                                                   const std::string& id,
                                                   const std::string& agent_id,
                                                   const docs::Session& record);
  std::optional<sessionevents::Snapshot> buildLoopSnapshot(const core::ContextPtr& ctx,
                                                           const std::string& id);
  void setSessionArchived(W& w, R& r, bool archived);
  void handlePresetThreadSessionKind(W& w, R& r, const std::string& kind);
  SessionTimings sessionTimings() const;
  LoopGate loopGate() const;
  LoopServiceFactory loopServiceFactory() const;
  // Autonomous runs.
  std::shared_ptr<loop::Service> makeLoopService(const std::string& ws,
                                                 const std::shared_ptr<docs::FileStore>& store,
                                                 const std::shared_ptr<changes::Store>& pending);
  agentrun::Config runConfigFor(const std::string& ws,
                                const std::shared_ptr<docs::FileStore>& store,
                                const std::string& id, const std::string& goal,
                                agentrun::Budget budget);
  LoopGate defaultLoopGate();
  LoopToolsFactory loopToolsFactory() const;
  std::string powerSupplyRoot() const;
  // Stops the loop tasks of a service taken out of the App (called without
  // the App's lock held).
  static void stopLoopService(const std::shared_ptr<loop::Service>& service);

  // The git facts and repo gist of the open workspace, read now.
  void refreshWorkspaceGit(const core::ContextPtr& ctx);

  // ---- Workspace files and git --------------------------------------------
  // Sets `ignored` on the listed items git ignores; never fails.
  void markGitIgnored(const core::ContextPtr& ctx, std::vector<files::TreeItem>& items) const;
  // The agent's commit message for the changes; "" on any failure.
  std::string suggestCommitWithAI(const core::ContextPtr& ctx, std::string_view agent_id,
                                  const std::vector<std::string>& paths,
                                  std::string_view stat) const;

  // Hands one settings section to the manager link for settings sync; the
  // caller waits and ignores the outcome.
  void pushManagerSection(const core::ContextPtr& ctx, std::string_view section,
                          const nlohmann::ordered_json& value);
  // The "agents" section: every profile (never a key) and the settings'
  // default agent id; skipped when the profiles cannot be read.
  void pushAgentsSection(const core::ContextPtr& ctx);
  // The resource monitor measures the current workspace and models folder.
  void syncResourceMonitorPaths();
  std::string modelsDir() const;
  void stopResourceMonitor();

  httpserver::Handler Bind(void (App::*fn)(W&, R&));

  core::Result<std::shared_ptr<agents::Agent>> resolveAgentWithTimeout(
      const core::ContextPtr& ctx, std::string_view id, std::chrono::nanoseconds timeout) const;
  std::shared_ptr<InstalledModels> installedModels() const;

  std::string app_dir_;
  std::string listen_host_ = "127.0.0.1";
  ProcessStores stores_;
  bool owns_runtime_ = false;  // this App made the runtime and stops it
  mutable std::mutex models_mu_;
  std::shared_ptr<InstalledModels> models_ = NoInstalledModels();
  bool restore_workspace_ = false;

  mutable std::shared_mutex mu_;
  // One repo gist build at a time.
  mutable std::mutex gist_mu_;
  Scoped scoped_;

  std::function<void(const std::string&)> on_title_change_;
  std::function<void()> persist_open_windows_;
  std::mutex callbacks_mu_;

  // Pending approvals of agent commands; made in NewApp, never replaced.
  std::shared_ptr<commandapproval::Manager> cmd_approval_;
  // The MCP servers of the open workspace, made on first use.
  mutable std::mutex mcp_mu_;
  mutable std::shared_ptr<mcp::Pool> mcp_pool_;
  bool mcp_final_ = false;  // shut down for good

  mutable std::mutex agent_live_mu_;
  std::map<std::string, AgentLiveStatus> agent_live_;

  // ---- Machine resources and keep-awake (one of each per App) ------------
  std::shared_ptr<awake::Manager> awake_;
  std::shared_ptr<resources::Monitor> resource_mon_;
  std::thread resource_task_;  // samples until stopResourceMonitor
  core::CancelFunc stop_resource_task_;
  std::mutex resource_task_mu_;
  std::string models_dir_;  // the models folder chosen at start

  // ---- Models -----------------------------------------------------------
  bool owns_models_ = false;  // this App made the process's models manager
  // ---- Sign-in and telemetry ---------------------------------------------
  bool owns_telemetry_ = false;  // this App made the telemetry client
  std::unique_ptr<modelcatalog::BackgroundRefresher> catalog_refresher_;
  mutable std::mutex model_timings_mu_;
  ModelCatalogTimings model_timings_;
  // Threads, job queue and live events.
  std::shared_ptr<sessionevents::Hub> session_hub_;
  mutable std::mutex session_cfg_mu_;
  SessionTimings session_timings_;
  LoopGate loop_gate_;
  LoopServiceFactory loop_factory_;
  // Autonomous runs (under session_cfg_mu_).
  LoopToolsFactory loop_tools_;
  std::string power_root_;
  // Last member: its tasks use the members above and are joined first.
  std::unique_ptr<SessionTasks> session_tasks_;
};

}  // namespace quendaldesktop
