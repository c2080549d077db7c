// Handlers of route families that this build does not serve yet: each
// answers 501 with a JSON error naming its route.
#include "internal/quendaldesktop/app.h"

namespace quendaldesktop {

// clang-format off
void App::handleNodeInfo(W& w, R&) { notBuilt(w, "GET /api/node/info"); }
void App::handleAuthInfo(W& w, R&) { notBuilt(w, "GET /api/auth/info"); }
void App::handleAuthMe(W& w, R&) { notBuilt(w, "GET /api/auth/me"); }
void App::handleAuthExchange(W& w, R&) { notBuilt(w, "POST /api/auth/exchange"); }
void App::handleAuthLogout(W& w, R&) { notBuilt(w, "POST /api/auth/logout"); }
void App::handleAuthCallback(W& w, R&) { notBuilt(w, "GET /auth/callback"); }
void App::handleBugReport(W& w, R&) { notBuilt(w, "POST /api/bug-report"); }
void App::handleManagerSyncStatus(W& w, R&) { notBuilt(w, "GET /api/manager/sync/status"); }
void App::handleManagerSyncPull(W& w, R&) { notBuilt(w, "POST /api/manager/sync/pull"); }
void App::handleManagerSyncPush(W& w, R&) { notBuilt(w, "POST /api/manager/sync/push"); }
void App::handleManagerPair(W& w, R&) { notBuilt(w, "POST /api/manager/pair"); }
void App::handleManagerMCP(W& w, R&) { notBuilt(w, "GET /api/manager/mcp"); }
void App::handleManagerPackages(W& w, R&) { notBuilt(w, "GET /api/manager/packages"); }
void App::handleManagerPackagesSync(W& w, R&) { notBuilt(w, "POST /api/manager/packages/sync"); }
void App::handleInstallPackageFromManifest(W& w, R&) { notBuilt(w, "POST /api/packages/install-manifest"); }
void App::handleSessionBackupList(W& w, R&) { notBuilt(w, "GET /api/manager/backups"); }
void App::handleSessionBackupUpload(W& w, R&) { notBuilt(w, "POST /api/manager/backups"); }
void App::handleSessionBackupRestore(W& w, R&) { notBuilt(w, "POST /api/manager/backups/restore"); }
void App::handleChat(W& w, R&) { notBuilt(w, "POST /api/chat"); }
void App::handleChatStream(W& w, R&) { notBuilt(w, "POST /api/chat/stream"); }
void App::handleEditorComplete(W& w, R&) { notBuilt(w, "POST /api/editor/complete"); }
void App::handleModelForgePython(W& w, R&) { notBuilt(w, "GET /api/modelforge/python"); }
void App::handleListPersonalities(W& w, R&) { notBuilt(w, "GET /api/modelforge/personalities"); }
void App::handleCreatePersonality(W& w, R&) { notBuilt(w, "POST /api/modelforge/personalities"); }
void App::handleUpdatePersonality(W& w, R&) { notBuilt(w, "POST /api/modelforge/personalities/{id}"); }
void App::handleDeletePersonality(W& w, R&) { notBuilt(w, "DELETE /api/modelforge/personalities/{id}"); }
void App::handleListDatasets(W& w, R&) { notBuilt(w, "GET /api/modelforge/datasets"); }
void App::handleCreateDataset(W& w, R&) { notBuilt(w, "POST /api/modelforge/datasets"); }
void App::handleGetDataset(W& w, R&) { notBuilt(w, "GET /api/modelforge/datasets/{id}"); }
void App::handleValidateDataset(W& w, R&) { notBuilt(w, "GET /api/modelforge/datasets/{id}/validate"); }
void App::handleExportDataset(W& w, R&) { notBuilt(w, "GET /api/modelforge/datasets/{id}/export"); }
void App::handleAddExample(W& w, R&) { notBuilt(w, "POST /api/modelforge/datasets/{id}/examples"); }
void App::handleDeleteExample(W& w, R&) { notBuilt(w, "DELETE /api/modelforge/datasets/{id}/examples/{exampleId}"); }
void App::handleListJobs(W& w, R&) { notBuilt(w, "GET /api/modelforge/jobs"); }
void App::handleCreateJob(W& w, R&) { notBuilt(w, "POST /api/modelforge/jobs"); }
void App::handleUpdateJob(W& w, R&) { notBuilt(w, "POST /api/modelforge/jobs/{id}"); }
void App::handlePrepareJob(W& w, R&) { notBuilt(w, "POST /api/modelforge/jobs/{id}/prepare"); }
void App::handlePublishTargets(W& w, R&) { notBuilt(w, "GET /api/modelforge/publish/targets"); }
void App::handleExportPersonalityPackage(W& w, R&) { notBuilt(w, "POST /api/modelforge/personalities/{id}/package"); }
void App::handleExportDatasetPackage(W& w, R&) { notBuilt(w, "POST /api/modelforge/datasets/{id}/package"); }
void App::handleListPackages(W& w, R&) { notBuilt(w, "GET /api/packages"); }
void App::handlePackageSources(W& w, R&) { notBuilt(w, "GET /api/packages/sources"); }
void App::handleReadPackageManifest(W& w, R&) { notBuilt(w, "GET /api/packages/{id}"); }
void App::handleUninstallPackage(W& w, R&) { notBuilt(w, "DELETE /api/packages/{id}"); }
void App::handleInstallLocalPackage(W& w, R&) { notBuilt(w, "POST /api/packages/install-local"); }
void App::handleExportPackage(W& w, R&) { notBuilt(w, "POST /api/packages/{id}/export"); }
void App::handleListEnvTemplates(W& w, R&) { notBuilt(w, "GET /api/localenv/templates"); }
void App::handleSuggestEnvTemplatesAI(W& w, R&) { notBuilt(w, "POST /api/localenv/templates/suggest-ai"); }
void App::handleApplyEnvTemplate(W& w, R&) { notBuilt(w, "POST /api/localenv/templates/apply"); }
void App::handleDeploymentRuntime(W& w, R&) { notBuilt(w, "GET /api/deployments/runtime"); }
void App::handleAnalyzeDeployments(W& w, R&) { notBuilt(w, "GET /api/deployments/analyze"); }
void App::handleAnalyzeDeploymentsAI(W& w, R&) { notBuilt(w, "POST /api/deployments/analyze-ai"); }
void App::handleListDeployments(W& w, R&) { notBuilt(w, "GET /api/deployments"); }
void App::handleCreateDeployment(W& w, R&) { notBuilt(w, "POST /api/deployments"); }
void App::handleDeploymentEvents(W& w, R&) { notBuilt(w, "GET /api/deployments/{id}/events"); }
void App::handleDeploymentLogs(W& w, R&) { notBuilt(w, "GET /api/deployments/{id}/logs"); }
void App::handleStopDeployment(W& w, R&) { notBuilt(w, "POST /api/deployments/{id}/stop"); }
void App::handleDestroyDeployment(W& w, R&) { notBuilt(w, "POST /api/deployments/{id}/destroy"); }
void App::handleRunStep(W& w, R&) { notBuilt(w, "POST /api/sessions/{id}/step"); }
void App::handleResumeLoop(W& w, R&) { notBuilt(w, "POST /api/sessions/{id}/loop/resume"); }
void App::handleLoopPreflight(W& w, R&) { notBuilt(w, "GET /api/sessions/{id}/loop/preflight"); }
// clang-format on

}  // namespace quendaldesktop
