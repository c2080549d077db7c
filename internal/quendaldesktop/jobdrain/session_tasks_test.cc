// Drain-task triggers under load; also run in the ThreadSanitizer build.
#include "internal/quendaldesktop/jobdrain/session_tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>
#include <vector>

#include "internal/shared/testutil/testutil.h"

namespace quendaldesktop::jobdrain {
namespace {

bool WaitUntil(const std::function<bool()>& pred) { return testutil::Eventually(pred); }

TEST(SessionTasks, StartsDuringAPassCauseExactlyOneMorePass) {
  SessionTasks tasks("test");
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> passes{0};
  auto fn = [&](const core::ContextPtr&) {
    int n = ++passes;
    if (n == 1) {  // the first pass waits until every trigger came in
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return release; });
    }
  };
  tasks.Start("t", fn);
  ASSERT_TRUE(WaitUntil([&] { return passes == 1; }));
  std::vector<std::thread> triggers;
  for (int i = 0; i < 16; ++i) {
    triggers.emplace_back([&] {
      for (int k = 0; k < 20; ++k) tasks.Start("t", fn);
    });
  }
  for (auto& t : triggers) t.join();
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(WaitUntil([&] { return !tasks.Alive("t"); }));
  EXPECT_EQ(passes.load(), 2);
  // A start after the task ended starts a new task.
  tasks.Start("t", fn);
  ASSERT_TRUE(WaitUntil([&] { return !tasks.Alive("t") && passes == 3; }));
}

TEST(SessionTasks, OnePassAtATimePerKeyUnderLoad) {
  SessionTasks tasks("test");
  constexpr int kKeys = 4;
  std::atomic<int> inside[kKeys] = {};
  std::atomic<int> overlap{0};
  std::atomic<int> passes{0};
  std::atomic<int> last_seen[kKeys] = {};
  std::atomic<int> requested[kKeys] = {};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        int key = (t + i) % kKeys;
        ++requested[key];
        tasks.Start("k" + std::to_string(key), [&, key](const core::ContextPtr&) {
          if (++inside[key] != 1) overlap++;
          // Each pass sees every request made before it started.
          int seen = requested[key].load();
          int prev = last_seen[key].load();
          while (seen > prev && !last_seen[key].compare_exchange_weak(prev, seen)) {
          }
          passes++;
          std::this_thread::yield();
          inside[key]--;
        });
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int k = 0; k < kKeys; ++k) {
    ASSERT_TRUE(WaitUntil([&] { return !tasks.Alive("k" + std::to_string(k)); }));
    // No request is left without a pass that started after it.
    EXPECT_EQ(last_seen[k].load(), requested[k].load()) << k;
  }
  EXPECT_EQ(overlap.load(), 0);
  EXPECT_GT(passes.load(), 0);
}

TEST(SessionTasks, ShutdownCancelsJoinsAndRefusesLaterStarts) {
  SessionTasks tasks("test");
  std::atomic<bool> ended{false};
  tasks.Start("t", [&](const core::ContextPtr& ctx) {
    ctx->Wait();  // a loop wait that only shutdown ends
    ended = true;
  });
  std::atomic<bool> once{false};
  tasks.Go([&](const core::ContextPtr& ctx) {
    ctx->Wait();
    once = true;
  });
  tasks.Shutdown();
  EXPECT_TRUE(ended);
  EXPECT_TRUE(once);
  std::atomic<int> late{0};
  tasks.Start("t", [&](const core::ContextPtr&) { late++; });
  tasks.Start("u", [&](const core::ContextPtr&) { late++; });
  tasks.Go([&](const core::ContextPtr&) { late++; });
  tasks.Shutdown();
  EXPECT_EQ(late.load(), 0);
}

// No task may outlive shutdown: not one that keeps re-arming its own key,
// not one busy when shutdown comes, not the one that calls it.
TEST(SessionTasks, ShutdownLeavesNoTaskBehind) {
  SessionTasks tasks("test");
  auto token = std::make_shared<int>(0);
  // Every task holds a copy of the token while it may run.
  auto held = [&token](SessionTasks::Fn fn) {
    return [token, fn = std::move(fn)](const core::ContextPtr& ctx) { fn(ctx); };
  };
  std::atomic<int> passes{0};
  SessionTasks::Fn rearm = [&](const core::ContextPtr&) {
    passes++;
    tasks.Start("again", held(rearm));  // asks for one more pass each time
    std::this_thread::yield();
  };
  tasks.Start("again", held(rearm));
  std::atomic<bool> busy{false};
  tasks.Start("busy", held([&](const core::ContextPtr& ctx) {
                busy = true;
                while (!ctx->Done()) std::this_thread::yield();  // ends only on cancel
              }));
  std::atomic<bool> shut_from_task{false};
  std::atomic<bool> cancelled{false};
  std::atomic<long> held_after_inner_shutdown{0};
  tasks.Go(held([&](const core::ContextPtr& ctx) {
    while (passes < 4 || !busy) std::this_thread::yield();
    tasks.Shutdown();  // a task may run the owner's shutdown
    cancelled = ctx->Done();
    held_after_inner_shutdown = token.use_count();
    shut_from_task = true;
  }));
  ASSERT_TRUE(WaitUntil([&] { return shut_from_task.load(); }));
  // Only this task and the test still hold the token: the others ended.
  EXPECT_EQ(held_after_inner_shutdown.load(), 2);
  EXPECT_TRUE(cancelled);
  tasks.Shutdown();
  EXPECT_EQ(token.use_count(), 1);
  EXPECT_FALSE(tasks.Alive("again"));
  EXPECT_FALSE(tasks.Alive("busy"));
  int after = passes.load();
  tasks.Start("again", held(rearm));
  EXPECT_FALSE(tasks.Alive("again"));
  EXPECT_EQ(passes.load(), after);
  EXPECT_EQ(token.use_count(), 1);
}

}  // namespace
}  // namespace quendaldesktop::jobdrain
