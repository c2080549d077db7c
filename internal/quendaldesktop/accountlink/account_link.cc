/*
 * Pushes settings sections through settings sync and words the local runtime's state. PushAgents
 * builds its section and hands it to PushSection, which uses a sync service made anew for the call
 * over the shared settings store and app directory. BackupKey stands apart and needs only a loaded
 * config.
 */
#include "internal/quendaldesktop/accountlink/account_link.h"

#include "internal/quendaldesktop/agents/profile.h"
#include "internal/quendaldesktop/backups/seal.h"
#include "internal/quendaldesktop/config/file_store.h"
#include "internal/quendaldesktop/llama/llama.h"
#include "internal/quendaldesktop/sync/sections.h"
#include "internal/quendaldesktop/sync/service.h"
#include "internal/shared/core/strings.h"

namespace quendaldesktop::accountlink {

AccountLink::AccountLink(Deps deps) : deps_(std::move(deps)) {}

sync::Service AccountLink::Sync() const { return sync::Service(deps_.cfg, deps_.app_dir); }

void AccountLink::PushSection(const core::ContextPtr& ctx, std::string_view section,
                              const nlohmann::ordered_json& value) const {
  (void)Sync().PushSection(ctx, section, value);
}

void AccountLink::PushAgents(const core::ContextPtr& ctx) const {
  auto list = deps_.agents->List(ctx);
  if (!list) return;
  std::string default_id;
  // When the settings cannot be loaded the default id stays empty and the profiles are still
  // pushed.
  if (auto cfg = deps_.cfg->Load(ctx)) default_id = cfg->default_agent_id;
  PushSection(ctx, "agents", sync::AgentsSection(*list, default_id));
}

std::string AccountLink::RuntimeStatus(const core::ContextPtr& ctx) const {
  llama::RuntimeStatus st = deps_.runtime->Status(ctx);
  std::string label = core::TrimSpaceCopy(st.Status);
  if (!label.empty()) return label;
  return st.Reachable ? "ready" : "idle";
}

std::string BackupKey(const config::Config& cfg) {
  // A token of only spaces counts as none, so no key is derived from it.
  if (core::TrimSpace(cfg.manager.session_token).empty()) return "";
  return backups::DeriveKey(cfg.manager.session_token, cfg.node_token);
}

}  // namespace quendaldesktop::accountlink
