// Concurrent changes to one profile store (also run under ThreadSanitizer).
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "internal/quendaldesktop/agents/profile.h"
#include "internal/shared/jsonutil/json.h"
#include "internal/shared/testutil/testutil.h"

namespace agents {
namespace {

// Eight threads each run twelve rounds of Save, SetDefault, Delete and List on one store. However
// the calls interleave, no profile may be lost, no key mixed up, and one default must remain.
TEST(StoreStress, ConcurrentChangesAreAllKept) {
  testutil::TempDir dir;
  auto secrets = std::make_shared<FileSecretStore>(dir.path() + "/agent-keys.json");
  Store store(dir.path() + "/agents.json", secrets);
  auto ctx = core::Context::Background();
  constexpr int kThreads = 8, kEach = 12;
  {
    // The vector has its own block because a jthread joins when destroyed: all the threads have
    // finished before the checks below read the store.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          Config c;
          c.name = fmt::format("p{}-{}", t, i);
          c.base_url = "http://models.example";
          c.api_key = fmt::format("key-{}-{}", t, i);
          auto saved = store.Save(ctx, c);
          ASSERT_TRUE(saved) << saved.error().message();
          // Every third profile is made the default, every fourth removed.
          if (i % 3 == 0) {
            ASSERT_TRUE(store.SetDefault(ctx, saved->id));
          }
          if (i % 4 == 0) {
            ASSERT_TRUE(store.Delete(ctx, saved->id));
          }
          ASSERT_TRUE(store.List(ctx));
        }
      });
    }
  }
  auto list = store.List(ctx);
  ASSERT_TRUE(list);
  // Rounds 0, 4 and 8 delete what they saved, so each thread leaves 12 - 12 / 4 = 9 profiles, 8 *
  // 9 = 72 in total.
  EXPECT_EQ(list->size(), size_t{kThreads * (kEach - kEach / 4)});
  int defaults = 0;
  std::set<std::string> ids;
  for (const auto& p : *list) {
    defaults += p.is_default;
    ids.insert(p.id);
    // The expected key is rebuilt from the name, p3-5 giving key-3-5, which exposes a key filed
    // under another profile's id.
    EXPECT_EQ(p.api_key, "key-" + p.name.substr(1)) << p.name;
  }
  EXPECT_EQ(defaults, 1);
  EXPECT_EQ(ids.size(), list->size());
  // Removed profiles took their keys with them.
  auto keys = jsonutil::Parse(testutil::ReadFileOrEmpty(dir.path() + "/agent-keys.json"));
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->size(), list->size());
}

}  // namespace
}  // namespace agents
