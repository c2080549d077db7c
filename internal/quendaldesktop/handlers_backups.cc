// Session backups on the linked manager account: list, upload a thread
// folder (sealed with the account's key) and restore one into a thread.
#include "internal/quendaldesktop/accountlink/account_link.h"
#include "internal/quendaldesktop/app.h"
#include "internal/quendaldesktop/backups/archive.h"
#include "internal/quendaldesktop/backups/remote.h"
#include "internal/quendaldesktop/backups/seal.h"
#include "internal/quendaldesktop/config/file_store.h"
#include "internal/quendaldesktop/docs/names.h"
#include "internal/quendaldesktop/docs/store.h"
#include "internal/quendaldesktop/handler_bodies.h"
#include "internal/quendaldesktop/managerlink/client.h"
#include "internal/quendaldesktop/reply/reply.h"
#include "internal/quendaldesktop/sync/service.h"
#include "internal/quendaldesktop/workspacescope/scope.h"
#include "internal/shared/core/strings.h"

namespace quendaldesktop {

// Having no linked account is an ordinary state for the list, so it answers 200 with an empty
// array, while upload and restore refuse with 400. A failure at the manager gives 502.
void App::handleSessionBackupList(W& w, R& r) {
  auto cfg = processStores().cfg_store->Load(r.ctx());
  if (!cfg) return writeErr(w, 500, cfg.error());
  auto client = managerlink::FromConfig(*cfg);
  if (!client) {
    return writeJSON(w, 200, jsonutil::Object().Put("backups", jsonutil::Json::array()));
  }
  auto list = backups::List(r.ctx(), &*client);
  if (!list) return writeErr(w, 502, list.error());
  writeJSON(w, 200, jsonutil::Object().Put("backups", *list));
}

core::Result<App::Json> App::handleSessionBackupUpload(R& r, const UploadBody& body) {
  std::string id = core::TrimSpaceCopy(body.session_id);
  if (id.empty()) return FailWith(400, "sessionId required");
  // The id becomes a folder name through SessionDir, so values such as "a/b" or ".." must be
  // refused before any path is built from it.
  if (auto st = docs::ValidateSessionID(id); !st) return FailWith(400, st.error());
  auto cfg = processStores().cfg_store->Load(r.ctx());
  if (!cfg) return FailWith(500, cfg.error());
  auto client = managerlink::FromConfig(*cfg);
  if (!client) return FailWith(400, sync::kNotLinked);
  // One Get serves the whole request, so the folder that is packed and the workspace named in the
  // metadata belong together.
  workspacescope::Scoped s = scope_->Get();
  if (s.workspace.empty() || !s.doc_store) return core::Fail(kErrNoWorkspace);
  // Answered as every route on one thread answers a thread the workspace
  // does not hold.
  if (auto got = s.doc_store->HasSession(r.ctx(), id); !got && got.error().Is(core::kNotExist)) {
    return FailWith(404, "thread not found");
  }

  // The thread folder as it is written: not through a link below the
  // workspace.
  auto archive = backups::PackSession(s.doc_store->SessionDir(id), {}, s.workspace);
  if (!archive) {
    return FailWith(archive.error().Is(backups::kErrBackupTooLarge) ? 413 : 400, archive.error());
  }
  auto meta = backups::SessionMeta(s.workspace, id, body.label);
  if (auto st = backups::Upload(r.ctx(), &*client, std::move(meta), *archive,
                                accountlink::BackupKey(*cfg));
      !st) {
    return FailWith(502, st.error());
  }
  // The size is that of the packed archive before sealing, not of the payload the manager stores.
  return jsonutil::Object().Put("bytes", static_cast<int64_t>(archive->size())).Put("ok", true);
}

// Unpacks a backup into the thread folder, then mends the record's id, then tells the windows. The
// target thread need not exist, so unlike upload there is no 404 for it.
core::Result<App::Json> App::handleSessionBackupRestore(R& r, const RestoreBody& body) {
  std::string backup_id = core::TrimSpaceCopy(body.backup_id);
  std::string id = core::TrimSpaceCopy(body.session_id);
  if (backup_id.empty() || id.empty()) {
    return FailWith(400, "backupId and sessionId required");
  }
  if (auto st = docs::ValidateSessionID(id); !st) return FailWith(400, st.error());
  auto cfg = processStores().cfg_store->Load(r.ctx());
  if (!cfg) return FailWith(500, cfg.error());
  auto client = managerlink::FromConfig(*cfg);
  if (!client) return FailWith(400, sync::kNotLinked);
  workspacescope::Scoped s = scope_->Get();
  auto store = s.doc_store;
  if (!store) return core::Fail(kErrNoWorkspace);
  auto skipped = backups::Restore(r.ctx(), &*client, backup_id, store->SessionDir(id),
                                  accountlink::BackupKey(*cfg), s.workspace);
  if (!skipped) {
    // 502 is the default and also covers an archive refused for its entries. A backup sealed under
    // another key gives 409, one that is too large 413.
    int status = 502;
    if (skipped.error().Is(backups::kErrKeyMismatch)) status = 409;
    if (skipped.error().Is(backups::kErrBackupTooLarge)) status = 413;
    return FailWith(status, skipped.error());
  }
  // The record answers to the thread it was restored into, whatever thread
  // the backup was taken from.
  {
    // The lock spans both the read and the save, so a job on this thread that takes the same lock
    // cannot change the record in between. A backup of t1 restored into t2 arrives with id t1 and
    // is saved as t2.
    std::lock_guard lock(docs::SessionJobLock(id));
    auto record = store->GetSession(r.ctx(), id);
    if (record && record->id != id) {
      record->id = id;
      if (auto st = store->SaveSession(r.ctx(), *record); !st) {
        return FailWith(
            500, "restored, but the thread record keeps its old id: " + st.error().message());
      }
    }
  }
  // Every window's thread list learns of the restored thread.
  store->NotifyReplaced(r.ctx(), id);
  jsonutil::Json left_out = jsonutil::Json::array();
  for (const auto& e : *skipped) {
    left_out.push_back(jsonutil::Object().Put("name", e.name).Put("type", e.type).Build());
  }
  return jsonutil::Object().Put("ok", true).Put("sessionId", id).Put("skipped", left_out);
}

}  // namespace quendaldesktop
