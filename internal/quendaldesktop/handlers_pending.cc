// Handlers of route families that this build does not serve yet: each
// answers 501 with a JSON error naming its route.
#include "internal/quendaldesktop/app.h"

namespace quendaldesktop {

// clang-format off
void App::handleNodeInfo(W& w, R&) { notBuilt(w, "GET /api/node/info"); }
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
// clang-format on

}  // namespace quendaldesktop
