// Chats, skills and loops record into one thread at once while the UI lists
// and keeps: nothing may be lost. Also meant for the ThreadSanitizer build.
#include <gtest/gtest.h>

#include <thread>

#include "internal/quendaldesktop/changes/store.h"
#include "internal/shared/testutil/testutil.h"

namespace changes {
namespace {

// Six writers each put eight files of their own into "t": even ones through RecordEdits, odd ones
// through RecordFromProposals, so both ways in compete for one thread's record. A reader of "t"
// and a recorder and keeper of "other" run beside them. No path is written twice, so the final
// counts show a lost update directly.
TEST(StoreConcurrency, ConcurrentRecordsIntoOneThreadLoseNothing) {
  testutil::TempDir tmp;
  auto store = NewStore(tmp.Sub(".quendal/sessions"), tmp.path(), tmp.Sub(".app"));
  auto ctx = core::Context::Background();
  constexpr int kWriters = 6;
  constexpr int kEach = 8;

  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    // w is copied because the loop changes it while the writers run; the rest is captured by
    // reference and outlives them through the joins.
    threads.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        std::string name = "w" + std::to_string(w) + "/f" + std::to_string(i) + ".txt";
        if (w % 2 == 0) {
          auto r = store->RecordEdits(ctx, "t", {{name, "content " + name, ""}});
          EXPECT_TRUE(r && r->files.size() >= 1);
        } else {
          auto r = store->RecordFromProposals(
              ctx, "t", "=== FILE: " + name + " (created) ===\n```\ncontent " + name + "\n```");
          EXPECT_TRUE(r && r->files.size() >= 1);
        }
      }
    });
  }
  threads.emplace_back([&] {  // the Changes panel reading meanwhile
    for (int i = 0; i < kEach * 2; ++i) {
      EXPECT_TRUE(store->List(ctx, "t"));
      EXPECT_TRUE(store->PendingByPath(ctx, "t"));
    }
  });
  threads.emplace_back([&] {  // another thread's keeps
    for (int i = 0; i < kEach; ++i) {
      auto set = store->RecordEdits(ctx, "other", {{"o" + std::to_string(i) + ".txt", "o", ""}});
      // A failed assertion here leaves only this lambda, so the joins still run.
      ASSERT_TRUE(set);
      EXPECT_TRUE(store->Keep(ctx, "other", set->id));
    }
  });
  for (auto& t : threads) t.join();

  auto by_path = store->PendingByPath(ctx, "t");
  ASSERT_TRUE(by_path);
  EXPECT_EQ(by_path->size(), static_cast<size_t>(kWriters * kEach));
  for (const auto& [path, f] : *by_path) EXPECT_EQ(f.after, "content " + path);
  auto list = store->List(ctx, "t");
  ASSERT_TRUE(list);
  // All 48 files (6 * 8) must sit in one pending set. In "other" each set is kept before the next
  // record, so there 8 separate sets remain.
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->front().files.size(), static_cast<size_t>(kWriters * kEach));
  auto other = store->List(ctx, "other");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->size(), static_cast<size_t>(kEach));
  for (const auto& s : *other) EXPECT_EQ(s.status, "kept");
}

}  // namespace
}  // namespace changes
