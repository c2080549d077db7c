#include "internal/shared/core/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "internal/shared/core/deadline_timer.h"
#include "internal/shared/testutil/testutil.h"

namespace core {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenAndHooks) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [child, child_cancel] = WithTimeout(parent, 1h);
  auto value_ctx = WithValue(child, &kCanceled, std::string("v"));
  std::atomic<int> hooks{0};
  value_ctx->AfterDone([&] { hooks++; });
  EXPECT_FALSE(value_ctx->Done());
  cancel();
  EXPECT_TRUE(child->Done());
  EXPECT_TRUE(value_ctx->Done());
  EXPECT_TRUE(value_ctx->Err()->Is(kCanceled));
  EXPECT_EQ(hooks.load(), 1);
  // A hook added after the end runs at once.
  value_ctx->AfterDone([&] { hooks++; });
  EXPECT_EQ(hooks.load(), 2);
  EXPECT_EQ(std::any_cast<std::string>(*value_ctx->Value(&kCanceled)), "v");
  EXPECT_EQ(value_ctx->Value(&kNotExist), nullptr);
}

TEST(Context, DeadlineFiresAndWakesWaiters) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
  auto start = std::chrono::steady_clock::now();
  // Woken by the deadline, not by the end of its own wait (which would take
  // the full two minutes).
  EXPECT_TRUE(ctx->WaitFor(120s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  EXPECT_TRUE(ctx->Err()->Is(kDeadlineExceeded));
  // A child of an expired parent is born done, with the parent's reason.
  auto [child, c2] = WithCancel(ctx);
  EXPECT_TRUE(child->Err()->Is(kDeadlineExceeded));
}

TEST(Context, ChildKeepsEarlierParentDeadline) {
  auto [parent, c1] = WithTimeout(Context::Background(), 10s);
  auto [child, c2] = WithTimeout(parent, 1h);
  ASSERT_TRUE(child->Deadline());
  EXPECT_EQ(*child->Deadline(), *parent->Deadline());
}

TEST(Context, ManyShortLivedChildrenDoNotPileUpOnParent) {
  auto [parent, cancel] = WithCancel(Context::Background());
  for (int i = 0; i < 10000; ++i) {
    auto [c, cc] = WithCancel(parent);
    cc();
  }
  std::atomic<bool> fired{false};
  parent->AfterDone([&] { fired = true; });
  cancel();
  EXPECT_TRUE(fired);
}

TEST(Context, ConcurrentCancelIsSafe) {
  for (int round = 0; round < 50; ++round) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::atomic<int> n{0};
    ctx->AfterDone([&] { n++; });
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; ++i) ts.emplace_back([c = cancel] { c(); });
    for (auto& t : ts) t.join();
    EXPECT_EQ(n.load(), 1);
  }
}

// A deadline timer ends when it goes, whatever its thread was doing then:
// not yet started, about to wait, waiting for a first deadline or for a far
// one. (A stop asked between the thread's check and its wait was lost, and
// the process hung in its exit.) Many timers on several threads make that
// moment likely to be hit.
TEST(DeadlineTimer, EndsWhateverItsThreadWasDoing) {
  constexpr int kThreads = 8;
  constexpr int kTimers = 2000;
  std::atomic<int> finished{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kTimers; ++i) {
        internal::DeadlineTimer timer;
        if (i % 3 == 1) timer.Add(std::chrono::steady_clock::now() + 1h, {});
        for (int y = 0; y < i % 4; ++y) std::this_thread::yield();
      }
      ++finished;
    });
  }
  // A timer that lost its stop waits for good: a hang, which the threads
  // cannot be joined out of.
  if (!testutil::Eventually([&] { return finished == kThreads; }, 5min)) {
    std::fprintf(stderr, "a deadline timer did not end when it was destroyed\n");
    std::_Exit(1);
  }
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace core
