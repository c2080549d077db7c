#include "internal/quendaldesktop/sync/sections.h"

#include "internal/quendaldesktop/agents/profile.h"
#include "internal/shared/jsonutil/json.h"

namespace quendaldesktop::sync {

jsonutil::Json AgentsSection(const std::vector<agents::Config>& profiles,
                             std::string_view default_agent_id) {
  jsonutil::Json list = jsonutil::Json::array();
  for (const auto& p : profiles) {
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

}  // namespace quendaldesktop::sync
