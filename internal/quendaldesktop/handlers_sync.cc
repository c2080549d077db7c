// Settings sync with the linked manager account: status, pull and push
// routes (the pushes of settings and profile saves are accountlink's).
#include "internal/quendaldesktop/accountlink/account_link.h"
#include "internal/quendaldesktop/app.h"
#include "internal/quendaldesktop/config/file_store.h"
#include "internal/quendaldesktop/config/mask.h"
#include "internal/quendaldesktop/reply/reply.h"
#include "internal/quendaldesktop/sync/service.h"
#include "internal/shared/core/strings.h"

namespace quendaldesktop {
namespace {

constexpr std::string_view kExperimentalOff =
    "experimental features disabled — enable in Settings → Advanced";

struct pushBody {
  std::string section;
  jsonutil::Json value;
};

core::Status FromJson(const jsonutil::Json& j, pushBody& b) {
  jsonutil::ObjectReader rd(j);
  rd("section", b.section);
  if (const jsonutil::Json* v = jsonutil::Find(j, "value")) b.value = *v;
  return rd.status();
}

}  // namespace

void App::handleManagerSyncStatus(W& w, R& r) {
  writeJSON(w, 200, account_->Sync().Status(r.ctx()));
}

void App::handleManagerSyncPull(W& w, R& r) {
  int64_t previous = 0;
  if (auto cfg = processStores().cfg_store->Load(r.ctx())) previous = cfg->manager.sync_revision;
  sync::Service svc = account_->Sync();
  auto pulled = svc.Pull(r.ctx());
  if (!pulled) return writeErr(w, 502, pulled.error());
  auto applied = svc.ApplyPull(r.ctx(), *pulled);
  jsonutil::Object reply;
  reply.Put("applied", applied.has_value());
  // The settings go out as GET /api/config shows them: tokens masked.
  if (applied) reply.Put("config", config::ToJson(config::Masked(*applied)));
  reply.Put("remoteNewer", previous > 0 && previous < pulled->revision)
      .Put("revision", pulled->revision)
      .Put("settings", pulled->settings)
      .Put("updatedAt", pulled->updated_at);
  writeJSON(w, 200, std::move(reply).Build());
}

void App::handleManagerSyncPush(W& w, R& r) {
  auto cfg = processStores().cfg_store->Load(r.ctx());
  if (!cfg) return writeErr(w, 500, cfg.error());
  if (!cfg->ui.ExperimentalEnabled()) return writeErr(w, 403, kExperimentalOff);
  pushBody body;
  if (auto st = readJSON(r, body); !st) return writeErr(w, 400, st.error());
  if (core::TrimSpace(body.section).empty()) return writeErr(w, 400, "section required");
  auto cache = account_->Sync().PushSection(r.ctx(), body.section, body.value);
  if (!cache) return writeErr(w, 502, cache.error());
  writeJSON(w, 200, sync::ToJson(*cache));
}

}  // namespace quendaldesktop
