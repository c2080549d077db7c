// The settings sections that settings sync sends to a linked manager
// account. (Nested namespace: a global `sync` would clash with sync(2).)
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string_view>
#include <vector>

namespace agents {
struct Config;
}

namespace quendaldesktop::sync {

// The "agents" section: {"defaultAgentId": id, "agents": [{"id", "name",
// "kind", "provider", "baseUrl", "model", "default", "createdAt",
// "hasKey"}...]} in list order. Never carries a key.
nlohmann::ordered_json AgentsSection(const std::vector<agents::Config>& profiles,
                                     std::string_view default_agent_id);

}  // namespace quendaldesktop::sync
