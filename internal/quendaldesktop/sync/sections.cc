/*
 * Turns agent profiles and the local config into the JSON objects that settings sync sends, one
 * function per section. The functions only read their arguments, and the member names are spelled
 * out here, so renaming a C++ field leaves the wire format as it is.
 */
#include "internal/quendaldesktop/sync/sections.h"

#include "internal/quendaldesktop/agents/profile.h"
#include "internal/quendaldesktop/config/config.h"
#include "internal/shared/jsonutil/json.h"

namespace quendaldesktop::sync {

jsonutil::Json AgentsSection(const std::vector<agents::Config>& profiles,
                             std::string_view default_agent_id) {
  jsonutil::Json list = jsonutil::Json::array();
  for (const auto& p : profiles) {
    // Fields are copied one by one, so a new profile field stays local until it is added here. The
    // key itself is reduced to the yes or no of hasKey.
    list.push_back(jsonutil::Object()
                       .Put("id", p.id)
                       .Put("name", p.name)
                       .Put("kind", p.kind)
                       .Put("provider", p.provider)
                       .Put("baseUrl", p.base_url)
                       .Put("model", p.model)
                       .Put("default", p.is_default)
                       .Put("createdAt", p.created_at)
                       .Put("hasKey", agents::HasKey(p)));
  }
  return jsonutil::Object().Put("defaultAgentId", default_agent_id).Put("agents", list);
}

jsonutil::Json EditorSection(const config::Config& cfg) {
  return jsonutil::Object()
      .Put("inlineCompletions", cfg.editor.inline_completions)
      .Put("formatOnSave", cfg.editor.format_on_save);
}

// llama_threads is left out on purpose of this list's contract: the header names the eight members
// sent.
jsonutil::Json ResourcesSection(const config::Config& cfg) {
  const auto& rc = cfg.resources;
  return jsonutil::Object()
      .Put("profile", rc.profile)
      .Put("maxCpuPercent", rc.max_cpu_percent)
      .Put("maxMemoryPercent", rc.max_memory_percent)
      .Put("maxParallelLoops", rc.max_parallel_loops)
      .Put("maxContextSize", rc.max_context_size)
      .Put("maxModelStorageGb", rc.max_model_storage_gb)
      .Put("maxCommandConcurrent", rc.max_command_concurrent)
      .Put("blockLoopsOnBattery", rc.block_loops_on_battery);
}

}  // namespace quendaldesktop::sync
