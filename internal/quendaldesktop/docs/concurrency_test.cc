// Many writers on one thread at once: chat turns, run step marks, activity,
// documents and readers. Nothing may be lost. Also meant for the
// ThreadSanitizer build.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "internal/quendaldesktop/docs/store.h"
#include "internal/shared/jsonutil/json.h"
#include "internal/shared/testutil/testutil.h"

namespace docs {
namespace {

// Each writer gives its messages, steps and events names made of its number and the round, such as
// m2-7. The sets gathered after the join therefore shrink if one write overwrites another, and the
// expected counts follow from the writer and round constants alone.
TEST(StoreConcurrency, ConcurrentWritersLoseNothing) {
  testutil::TempDir tmp;
  FileStore store(tmp.Sub(".quendal/sessions"));
  store.SetWorkspaceRoot(tmp.path());
  // Atomic because writer threads may run the notifier at the same time.
  std::atomic<int> notified{0};
  store.SetActivityNotify([&](const std::string& id) {
    // The notifier may read the thread back, as the live snapshot does.
    (void)store.GetSession(core::Context::Background(), id);
    (void)store.ListActivityEvents(core::Context::Background(), id);
    notified++;
  });
  auto ctx = core::Context::Background();
  Session s = store.CreateSession(ctx, "race").value();

  constexpr int kWriters = 4;
  constexpr int kEach = 15;
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    // The writer number is captured by value since the loop goes on changing it. The rest is
    // captured by reference and has to outlive the join below.
    threads.emplace_back([&, w] {  // chat turns, half of them through the route's form
      for (int i = 0; i < kEach; ++i) {
        std::vector<Message> m = {
            {.role = "user", .content = "m" + std::to_string(w) + "-" + std::to_string(i)}};
        if (w % 2) {
          EXPECT_TRUE(store.AppendMessagesJSON(ctx, s.id, m, ""));
        } else {
          EXPECT_TRUE(store.AppendMessages(ctx, s.id, m, ""));
        }
      }
    });
    threads.emplace_back([&, w] {  // a run marking steps on a fresh copy
      for (int i = 0; i < kEach; ++i) {
        // UpdateSession holds the thread's job lock from its read to its save, and appending
        // messages takes the same lock, so neither can save over the other from a stale copy.
        auto r = UpdateSession(ctx, store, s.id, [&](Session& fresh) -> core::Status {
          MarkStep(fresh, "s" + std::to_string(w) + "-" + std::to_string(i), "complete", "");
          return {};
        });
        EXPECT_TRUE(r);
      }
    });
    threads.emplace_back([&, w] {  // activity and documents
      for (int i = 0; i < kEach; ++i) {
        EmitSessionActivity(ctx, store, s.id, "file",
                            "e" + std::to_string(w) + "-" + std::to_string(i), "success", "", {});
        // Each writer rewrites a document of its own, so its rounds land in order and the last one
        // stays.
        EXPECT_TRUE(store.SaveDoc(ctx, s.id, "round-" + std::to_string(w) + ".md",
                                  "round " + std::to_string(i)));
      }
    });
  }
  threads.emplace_back([&] {  // readers
    for (int i = 0; i < kEach * 2; ++i) {
      EXPECT_TRUE(store.ListSessions(ctx));
      EXPECT_TRUE(store.GetSession(ctx, s.id));
      std::string list;
      EXPECT_TRUE(store.AppendSessionsJSON(ctx, list));
    }
  });
  for (auto& t : threads) t.join();

  Session got = store.GetSession(ctx, s.id).value();
  std::set<std::string> contents, steps, titles;
  for (const auto& m : got.messages) contents.insert(m.content);
  for (const auto& st : got.steps) steps.insert(st.name);
  auto events = store.ListActivityEvents(ctx, s.id).value();
  for (const auto& e : events) titles.insert(e.title);
  // The extra message is the goal "race", which CreateSession stores as the first user message: 1
  // + 4 * 15 = 61.
  EXPECT_EQ(contents.size(), 1u + kWriters * kEach);
  EXPECT_EQ(steps.size(), size_t{kWriters * kEach});
  EXPECT_EQ(titles.size(), size_t{kWriters * kEach});
  // One notification is expected for each emitted event, 60 in all.
  EXPECT_EQ(notified.load(), kWriters * kEach);
  std::string list;
  ASSERT_TRUE(store.AppendSessionsJSON(ctx, list));
  // The folder holds one thread, so the list is an array of one record. A reply kept from the
  // middle of the writes would differ from the final record here.
  EXPECT_EQ(list, "[" + jsonutil::Marshal(ToJson(got)) + "]");
  for (int w = 0; w < kWriters; ++w) {
    // Looks at the mirrored copy under the workspace root, which must hold the last round, "round
    // 14".
    EXPECT_EQ(testutil::ReadFileOrEmpty(
                  tmp.Sub("docs/loops/" + s.id + "/round-" + std::to_string(w) + ".md")),
              "round " + std::to_string(kEach - 1));
  }
}

}  // namespace
}  // namespace docs
