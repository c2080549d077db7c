#include "internal/quendaldesktop/sync/sections.h"

#include <gtest/gtest.h>

#include "internal/quendaldesktop/agents/profile.h"
#include "internal/shared/jsonutil/json.h"

namespace quendaldesktop::sync {
namespace {

TEST(AgentsSection, ListsProfilesWithoutKeys) {
  agents::Config a{.id = "a",
                   .name = "A",
                   .kind = "api",
                   .provider = "acme",
                   .base_url = "https://models.example/v1",
                   .model = "m",
                   .api_key = "sk-secret-value-1234",
                   .is_default = true,
                   .created_at = "2026-01-02T03:04:05Z",
                   .max_steps = 9};
  agents::Config b{.id = "b", .name = "B", .kind = "local", .api_key = "  "};
  EXPECT_EQ(jsonutil::Marshal(AgentsSection({a, b}, "a")),
            R"({"defaultAgentId":"a","agents":[)"
            R"({"id":"a","name":"A","kind":"api","provider":"acme",)"
            R"("baseUrl":"https://models.example/v1","model":"m","default":true,)"
            R"("createdAt":"2026-01-02T03:04:05Z","hasKey":true},)"
            R"({"id":"b","name":"B","kind":"local","provider":"","baseUrl":"","model":"",)"
            R"("default":false,"createdAt":"","hasKey":false}]})");
  EXPECT_EQ(jsonutil::Marshal(AgentsSection({}, "")), R"({"defaultAgentId":"","agents":[]})");
}

}  // namespace
}  // namespace quendaldesktop::sync
