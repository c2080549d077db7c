// GET and POST /api/config: the settings document, tokens masked, and the
// sections the manager link keeps in sync.
#include "internal/quendaldesktop/app.h"
#include "internal/quendaldesktop/config/file_store.h"
#include "internal/quendaldesktop/config/mask.h"
#include "internal/quendaldesktop/reply.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/jsonutil/json.h"

namespace quendaldesktop {

void App::handleGetConfig(W& w, R& r) {
  auto cfg = stores_.cfg_store->Load(r.ctx());
  if (!cfg) return writeErr(w, 500, cfg.error());
  writeJSON(w, 200, config::ToJson(config::Masked(*cfg)));
}

void App::handleSaveConfig(W& w, R& r) {
  // The body is the whole document: keys it lacks take their defaults.
  config::Config cfg = config::Default();
  if (auto st = readJSON(r, cfg); !st) return writeErr(w, 400, st.error());
  // A token sent back in its masked form is the stored token.
  auto stored = stores_.cfg_store->Load(r.ctx());
  config::KeepMaskedTokens(cfg, stored ? *stored : config::Config{});
  if (auto st = stores_.cfg_store->Save(r.ctx(), cfg); !st) return writeErr(w, 500, st.error());

  pushManagerSection(r.ctx(), "editor",
                     jsonutil::Object()
                         .Put("inlineCompletions", cfg.editor.inline_completions)
                         .Put("formatOnSave", cfg.editor.format_on_save));
  const auto& rc = cfg.resources;
  pushManagerSection(r.ctx(), "resources",
                     jsonutil::Object()
                         .Put("profile", rc.profile)
                         .Put("maxCpuPercent", rc.max_cpu_percent)
                         .Put("maxMemoryPercent", rc.max_memory_percent)
                         .Put("maxParallelLoops", rc.max_parallel_loops)
                         .Put("maxContextSize", rc.max_context_size)
                         .Put("maxModelStorageGb", rc.max_model_storage_gb)
                         .Put("maxCommandConcurrent", rc.max_command_concurrent)
                         .Put("blockLoopsOnBattery", rc.block_loops_on_battery));
  // With a default agent named, the profiles follow with it.
  if (!core::TrimSpace(cfg.default_agent_id).empty()) pushAgentsSection(r.ctx());
  writeJSON(w, 200, config::ToJson(config::Masked(cfg)));
}

// Settings sync with a manager service is not part of this build: with no
// manager link there is nothing to send, which is also what a linked
// account's failed push looks like to the caller.
void App::pushManagerSection(const core::ContextPtr& ctx, std::string_view section,
                             const nlohmann::ordered_json& value) {
  (void)ctx;
  (void)section;
  (void)value;
}

}  // namespace quendaldesktop
