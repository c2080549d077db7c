// Settings sync with the linked manager account: status, pull and push
// routes (the pushes of settings and profile saves are accountlink's).
#include "internal/quendaldesktop/accountlink/account_link.h"
#include "internal/quendaldesktop/app.h"
#include "internal/quendaldesktop/config/file_store.h"
#include "internal/quendaldesktop/config/mask.h"
#include "internal/quendaldesktop/handler_bodies.h"
#include "internal/quendaldesktop/reply/reply.h"
#include "internal/quendaldesktop/sync/service.h"
#include "internal/shared/core/strings.h"

namespace quendaldesktop {
namespace {

// Answers the settings sync routes through the service that account_->Sync() gives. Status is a
// plain read, pull fetches the remote settings and then applies them, and push sends one named
// section. Pull and push load the local config first, for its sync revision and its experimental
// flag. A failed fetch or push answers 502.
constexpr std::string_view kExperimentalOff =
    "experimental features disabled — enable in Settings → Advanced";

}  // namespace

void App::handleManagerSyncStatus(W& w, R& r) {
  writeJSON(w, 200, account_->Sync().Status(r.ctx()));
}

void App::handleManagerSyncPull(W& w, R& r) {
  int64_t previous = 0;
  // Read before ApplyPull, so remoteNewer compares against the revision held before this pull. A
  // failed load leaves 0 and does not stop the pull.
  if (auto cfg = processStores().cfg_store->Load(r.ctx())) previous = cfg->manager.sync_revision;
  sync::Service svc = account_->Sync();
  auto pulled = svc.Pull(r.ctx());
  if (!pulled) return writeErr(w, 502, pulled.error());
  // A failed apply still answers 200, with applied false and no config.
  auto applied = svc.ApplyPull(r.ctx(), *pulled);
  jsonutil::Object reply;
  reply.Put("applied", applied.has_value());
  // The settings go out as GET /api/config shows them: tokens masked.
  if (applied) reply.Put("config", config::ToJson(config::Masked(*applied)));
  // From 4 to 7 is newer; 7 to 7 is not, nor is 0 to 7.
  reply.Put("remoteNewer", previous > 0 && previous < pulled->revision)
      .Put("revision", pulled->revision)
      .Put("settings", pulled->settings)
      .Put("updatedAt", pulled->updated_at);
  writeJSON(w, 200, std::move(reply).Build());
}

core::Result<App::Json> App::handleManagerSyncPush(R& r, const Decoded<PushBody>& decoded) {
  auto cfg = processStores().cfg_store->Load(r.ctx());
  if (!cfg) return FailWith(500, cfg.error());
  if (!cfg->ui.ExperimentalEnabled()) return FailWith(403, kExperimentalOff);
  // Checked after the flag, so a malformed body gets 403 while experimental features are off.
  if (!decoded.status) return FailWith(400, decoded.status.error());
  const PushBody& body = decoded.value;
  // Trimmed for this check only; PushSection gets the section as sent.
  if (core::TrimSpace(body.section).empty()) return FailWith(400, "section required");
  auto cache = account_->Sync().PushSection(r.ctx(), body.section, body.value);
  if (!cache) return FailWith(502, cache.error());
  return sync::ToJson(*cache);
}

}  // namespace quendaldesktop
