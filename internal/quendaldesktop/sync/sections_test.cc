/*
 * Pins the exact JSON text of the three settings sections. Whole marshalled strings are compared,
 * so a renamed, reordered or extra member fails a test just as a wrong value does.
 */
#include "internal/quendaldesktop/sync/sections.h"

#include <gtest/gtest.h>

#include "internal/quendaldesktop/agents/profile.h"
#include "internal/quendaldesktop/config/config.h"
#include "internal/shared/jsonutil/json.h"

namespace quendaldesktop::sync {
namespace {

TEST(AgentsSection, ListsProfilesWithoutKeys) {
  // Sets a key and max_steps, neither of which may show up in the output; the key is visible only
  // as "hasKey":true.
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
  // A key of two spaces counts as no key, hence "hasKey":false. The fields left unset must appear
  // as empty strings or false, not vanish from the object.
  agents::Config b{.id = "b", .name = "B", .kind = "local", .api_key = "  "};
  EXPECT_EQ(jsonutil::Marshal(AgentsSection({a, b}, "a")),
            R"({"defaultAgentId":"a","agents":[)"
            R"({"id":"a","name":"A","kind":"api","provider":"acme",)"
            R"("baseUrl":"https://models.example/v1","model":"m","default":true,)"
            R"("createdAt":"2026-01-02T03:04:05Z","hasKey":true},)"
            R"({"id":"b","name":"B","kind":"local","provider":"","baseUrl":"","model":"",)"
            R"("default":false,"createdAt":"","hasKey":false}]})");
  // With no profiles the list must be [], not null or absent.
  EXPECT_EQ(jsonutil::Marshal(AgentsSection({}, "")), R"({"defaultAgentId":"","agents":[]})");
}

TEST(SettingsSections, EditorAndResources) {
  config::Config cfg;
  cfg.editor.format_on_save = true;
  // llama_threads is given a value so that the comparison below would catch it leaking into the
  // section. 12.5 checks that the storage limit keeps its fraction.
  cfg.resources = config::ResourcesConfig{.profile = "eco",
                                          .max_parallel_loops = 2,
                                          .max_cpu_percent = 60,
                                          .max_memory_percent = 70,
                                          .llama_threads = 4,
                                          .max_context_size = 8192,
                                          .max_model_storage_gb = 12.5,
                                          .max_command_concurrent = 3,
                                          .block_loops_on_battery = true};
  EXPECT_EQ(jsonutil::Marshal(EditorSection(cfg)),
            R"({"inlineCompletions":false,"formatOnSave":true})");
  EXPECT_EQ(jsonutil::Marshal(ResourcesSection(cfg)),
            R"({"profile":"eco","maxCpuPercent":60,"maxMemoryPercent":70,"maxParallelLoops":2,)"
            R"("maxContextSize":8192,"maxModelStorageGb":12.5,"maxCommandConcurrent":3,)"
            R"("blockLoopsOnBattery":true})");
}

}  // namespace
}  // namespace quendaldesktop::sync
