#include "internal/shared/core/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "internal/shared/testutil/testutil.h"

namespace core {
namespace {

using namespace std::chrono_literals;

// A task body that runs until it is asked to stop.
void UntilStopped(std::stop_token stop) {
  while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
}

TEST(TaskGroup, KeyedTasksRunOneAtATimeAndEndOnRequest) {
  TaskGroup g("test");
  std::atomic<int> ended{0};
  auto blocker = [&](const ContextPtr& ctx) {
    ctx->Wait();
    ++ended;
  };
  ASSERT_TRUE(g.Start("a", blocker));
  EXPECT_FALSE(g.Start("a", blocker));  // one task per key
  EXPECT_TRUE(g.Running("a"));
  ASSERT_TRUE(g.Start("b", blocker));
  ASSERT_TRUE(g.Go(blocker));  // anonymous tasks never collide
  ASSERT_TRUE(g.Go(blocker));
  ASSERT_TRUE(g.Start("quick", [&](const ContextPtr&) { ++ended; }));
  g.Wait("quick");
  EXPECT_EQ(ended, 1);
  EXPECT_FALSE(g.Running("quick"));

  g.Cancel("a");  // stops and waits for that task only
  EXPECT_EQ(ended, 2);
  EXPECT_FALSE(g.Running("a"));
  EXPECT_TRUE(g.Running("b"));
  ASSERT_TRUE(g.Start("a", blocker));  // the key is free again

  g.Cancel("unknown");  // nothing to end
  g.Wait("unknown");

  g.Stop();
  EXPECT_TRUE(g.Stopped());
  g.Wait();
  EXPECT_EQ(ended, 6);
  EXPECT_EQ(g.Size(), 0u);
  EXPECT_FALSE(g.Go(blocker));
  EXPECT_FALSE(g.Start("c", blocker));
  g.Stop();  // twice is fine
}

TEST(TaskGroup, StopReachesTokensAndContexts) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  static const char kKey = 0;
  auto with_value = WithValue(parent, &kKey, std::string("v"));
  std::atomic<int> ended{0};
  std::string seen;
  {
    TaskGroup g("test", with_value);
    ASSERT_TRUE(g.Go([&](std::stop_token stop) {
      UntilStopped(stop);
      ++ended;
    }));
    ASSERT_TRUE(g.Start("ctx", [&](const ContextPtr& ctx) {
      seen = std::any_cast<std::string>(*ctx->Value(&kKey));
      ctx->Wait();
      if (ctx->Err()->Is(kCanceled)) ++ended;
    }));
    // RequestStop alone does not wait.
    g.RequestStop("ctx");
    EXPECT_TRUE(testutil::Eventually([&] { return !g.Running("ctx"); }));
    EXPECT_EQ(ended, 1);
    // The destructor stops and joins the rest.
  }
  EXPECT_EQ(ended, 2);
  EXPECT_EQ(seen, "v");

  // The parent's end reaches the tasks as well.
  TaskGroup g("test", parent);
  ASSERT_TRUE(g.Go([&](const ContextPtr& ctx) {
    ctx->Wait();
    ++ended;
  }));
  cancel_parent();
  g.Wait();
  EXPECT_EQ(ended, 3);
}

TEST(TaskGroup, ThrowingTasksAreLoggedAndContained) {
  TaskGroup g("refresh");
  testing::internal::CaptureStderr();
  ASSERT_TRUE(g.Start("k", [](std::stop_token) { throw std::runtime_error("boom"); }));
  g.Wait("k");
  ASSERT_TRUE(g.Go([](const ContextPtr&) { throw 42; }));
  g.Wait();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("refresh: boom\n"), std::string::npos) << err;
  EXPECT_NE(err.find("refresh: unknown failure\n"), std::string::npos) << err;
  // The key is free after a throw.
  std::atomic<bool> ran{false};
  ASSERT_TRUE(g.Start("k", [&](std::stop_token) { ran = true; }));
  g.Wait("k");
  EXPECT_TRUE(ran);
}

TEST(TaskGroup, EndedTasksAreJoinedByTheNextStart) {
  TaskGroup g("test");
  for (int i = 0; i < 50; ++i) {
    const std::string key = "k" + std::to_string(i);
    ASSERT_TRUE(g.Start(key, [](std::stop_token) {}));
    // Only the task just started is held: the ended one before it is joined.
    EXPECT_EQ(g.Size(), 1u);
    ASSERT_TRUE(testutil::Eventually([&] { return !g.Running(key); }));
  }
  ASSERT_TRUE(g.Go(UntilStopped));
  EXPECT_EQ(g.Size(), 1u);
  g.Stop();
  g.Wait();
  EXPECT_EQ(g.Size(), 0u);
}

// An owner whose last reference goes with its own task's captures, and a
// task that stops and waits for its own group: neither hangs nor crashes.
struct Owner {
  explicit Owner(std::atomic<bool>& ended_off_main) : ended_off_main(ended_off_main) {}
  ~Owner() { ended_off_main = std::this_thread::get_id() != main_thread; }
  std::atomic<bool>& ended_off_main;
  const std::thread::id main_thread = std::this_thread::get_id();
  TaskGroup tasks{"owner"};
};

TEST(TaskGroup, OwnerMayEndOnItsOwnTask) {
  std::atomic<bool> released{false};
  std::atomic<bool> ended_off_main{false};
  std::atomic<bool> other_ended{false};
  {
    auto owner = std::make_shared<Owner>(ended_off_main);
    ASSERT_TRUE(owner->tasks.Go([&](std::stop_token stop) {
      UntilStopped(stop);
      other_ended = true;
    }));
    ASSERT_TRUE(owner->tasks.Start("self", [&, owner](std::stop_token) {
      owner->tasks.Wait("self");  // returns at once: a task never waits for itself
      while (!released) std::this_thread::sleep_for(1ms);
    }));
  }
  released = true;  // the task now holds the only reference
  EXPECT_TRUE(testutil::Eventually([&] { return other_ended.load(); }));
  EXPECT_TRUE(ended_off_main);

  std::atomic<bool> waited{false};
  TaskGroup g("test");
  ASSERT_TRUE(g.Go([&](std::stop_token) {
    g.Stop();
    g.Wait();  // waits for the others, not for itself
    waited = true;
  }));
  EXPECT_TRUE(testutil::Eventually([&] { return waited.load(); }));
  g.Wait();
  EXPECT_EQ(g.Size(), 0u);
}

// Starts, stops, cancels and waits from many threads over a few keys: never
// two tasks of one key at once, every accepted task runs once, and all of
// them are joined.
TEST(TaskGroupStress, ConcurrentStartsStopsAndWaits) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  const std::vector<std::string> keys = {"a", "b", "c", "d"};
  std::mutex mu;
  std::map<std::string, int> inside;
  std::atomic<int> overlaps{0};
  std::atomic<int> accepted{0};
  std::atomic<int> ran{0};
  TaskGroup g("stress");
  auto body = [&](const std::string& key) {
    return [&, key](const ContextPtr& ctx) {
      {
        std::lock_guard lock(mu);
        if (++inside[key] > 1) ++overlaps;
      }
      ctx->WaitFor(200us);
      {
        std::lock_guard lock(mu);
        --inside[key];
      }
      ++ran;
    };
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const std::string& key = keys[(t + i) % keys.size()];
        switch (i % 5) {
          case 0:
          case 1:
            if (g.Start(key, body(key))) ++accepted;
            break;
          case 2:
            if (g.Go([&](std::stop_token) { ++ran; })) ++accepted;
            break;
          case 3:
            g.Cancel(key);
            break;
          default:
            g.Wait(key);
            (void)g.Running(key);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  g.Stop();
  g.Wait();
  EXPECT_EQ(overlaps, 0);
  EXPECT_EQ(ran, accepted);
  EXPECT_EQ(g.Size(), 0u);
}

}  // namespace
}  // namespace core
