#include "internal/quendaldesktop/extensions/extensions.h"

#include <gtest/gtest.h>

#include "internal/shared/jsonutil/json.h"

namespace extensions {
namespace {

TEST(Catalog, SixEntriesServicesAndPanels) {
  auto list = Catalog();
  ASSERT_EQ(list.size(), 6u);
  const char* ids[] = {"database-postgres", "database-redis",  "messaging-kafka",
                       "storage-minio",     "panel-local-env", "panel-commands"};
  for (size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].id, ids[i]);
    bool panel = list[i].category == "panel";
    // Services name their kind of service; panels name their panel.
    EXPECT_EQ(list[i].panel_id.empty(), !panel) << list[i].id;
    EXPECT_EQ(list[i].service_type.empty(), panel) << list[i].id;
    EXPECT_EQ(list[i].status, panel ? "available" : "coming_soon") << list[i].id;
  }
  // Callers get their own copy.
  list[0].name = "changed";
  EXPECT_EQ(Catalog()[0].name, "PostgreSQL");
}

TEST(Catalog, JsonShape) {
  auto list = Catalog();
  EXPECT_EQ(jsonutil::Marshal(ToJson(list[1])),
            R"({"id":"database-redis","name":"Redis","description":"In-memory cache and pub/sub )"
            R"(for sessions, queues, and rate limits.","category":"database","status":)"
            R"("coming_soon","serviceType":"redis","tags":["cache","redis"]})");
  EXPECT_EQ(jsonutil::Marshal(ToJson(list[5])),
            R"({"id":"panel-commands","name":"Runnable commands","description":"Scan Makefiles )"
            R"(and package.json for safe dev commands.","category":"panel","status":"available",)"
            R"("panelId":"commands","tags":["dev","make"]})");
}

}  // namespace
}  // namespace extensions
