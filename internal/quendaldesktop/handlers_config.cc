// GET and POST /api/config: the settings document, tokens masked, and the
// sections the manager link keeps in sync.
#include "internal/quendaldesktop/accountlink/account_link.h"
#include "internal/quendaldesktop/app.h"
#include "internal/quendaldesktop/config/file_store.h"
#include "internal/quendaldesktop/config/mask.h"
#include "internal/quendaldesktop/reply/reply.h"
#include "internal/quendaldesktop/sync/sections.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/jsonutil/json.h"

namespace quendaldesktop {

void App::handleGetConfig(W& w, R& r) {
  auto cfg = processStores().cfg_store->Load(r.ctx());
  if (!cfg) return writeErr(w, 500, cfg.error());
  writeJSON(w, 200, config::ToJson(config::Masked(*cfg)));
}

core::Result<App::Json> App::handleSaveConfig(R& r, config::Config cfg) {
  // A token sent back in its masked form is the stored token.
  auto stored = processStores().cfg_store->Load(r.ctx());
  config::KeepMaskedTokens(cfg, stored ? *stored : config::Config{});
  if (auto st = processStores().cfg_store->Save(r.ctx(), cfg); !st)
    return FailWith(500, st.error());

  account_->PushSection(r.ctx(), "editor", sync::EditorSection(cfg));
  account_->PushSection(r.ctx(), "resources", sync::ResourcesSection(cfg));
  // With a default agent named, the profiles follow with it.
  if (!core::TrimSpace(cfg.default_agent_id).empty()) account_->PushAgents(r.ctx());
  return config::ToJson(config::Masked(cfg));
}

}  // namespace quendaldesktop
