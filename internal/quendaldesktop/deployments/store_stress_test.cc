#include <gtest/gtest.h>

#include <thread>

#include "internal/quendaldesktop/deployments/store.h"
#include "internal/shared/testutil/testutil.h"

namespace quendaldesktop::deployments {
namespace {

// Writers of different records, readers, and pipelines that start and are
// cancelled meanwhile: every event survives and every task is joined.
TEST(StoreStressTest, ConcurrentWritersAndPipelines) {
  testutil::TempDir dir;
  auto store = NewStore(dir.path());
  auto ctx = core::Context::Background();
  constexpr int kWriters = 6;
  constexpr int kSteps = 15;
  for (int i = 0; i < kWriters; ++i) {
    Deployment d;
    d.id = "d" + std::to_string(i);
    ASSERT_TRUE(store->Create(ctx, {}, d));
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([&, i] {
      Deployment d = *store->Get(ctx, "d" + std::to_string(i));
      for (int s = 0; s < kSteps; ++s) {
        d.status = "step" + std::to_string(s);
        ASSERT_TRUE(store->Update(ctx, {NewEvent(d.id, 1, d.status, "info", "m")}, d));
        (void)store->List(ctx);
      }
    });
    threads.emplace_back([&, i] {
      const std::string id = "p" + std::to_string(i);
      store->pipelines().Start(id, [&, id](const core::ContextPtr& task_ctx) {
        (void)store->Events(task_ctx, id);
        task_ctx->WaitFor(std::chrono::milliseconds(50));
      });
      if (i % 2 == 0) store->pipelines().Cancel(id);
    });
  }
  for (auto& t : threads) t.join();
  store->Shutdown();
  for (int i = 0; i < kWriters; ++i) {
    auto events = *store->Events(ctx, "d" + std::to_string(i));
    ASSERT_EQ(events.size(), static_cast<size_t>(kSteps));
    EXPECT_EQ(events.back().phase, "step" + std::to_string(kSteps - 1));
  }
}

}  // namespace
}  // namespace quendaldesktop::deployments
