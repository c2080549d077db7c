// The settings sections that settings sync sends to a linked manager
// account. (Nested namespace: a global `sync` would clash with sync(2).)
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string_view>
#include <vector>

namespace agents {
struct Config;
}
namespace config {
struct Config;
}

namespace quendaldesktop::sync {

// The "agents" section: {"defaultAgentId": id, "agents": [{"id", "name",
// "kind", "provider", "baseUrl", "model", "default", "createdAt",
// "hasKey"}...]} in list order. Never carries a key.
nlohmann::ordered_json AgentsSection(const std::vector<agents::Config>& profiles,
                                     std::string_view default_agent_id);

// The "editor" section: {"inlineCompletions", "formatOnSave"}.
nlohmann::ordered_json EditorSection(const config::Config& cfg);

// The "resources" section: {"profile", "maxCpuPercent", "maxMemoryPercent",
// "maxParallelLoops", "maxContextSize", "maxModelStorageGb",
// "maxCommandConcurrent", "blockLoopsOnBattery"}.
nlohmann::ordered_json ResourcesSection(const config::Config& cfg);

}  // namespace quendaldesktop::sync
