#include "internal/shared/agentloop/tool_time.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "internal/shared/agentloop/registry.h"
#include "internal/shared/core/timefmt.h"

namespace agentloop {
namespace {

using namespace std::chrono_literals;

// A tool that waits for the user (held) while several of its time-outs pass,
// then either finishes or waits for its context to end.
TEST(ToolTimeHold, AWaitForTheUserIsNotCountedAgainstTheTimeOut) {
  for (bool finish : {true, false}) {
    // A hold that comes only after the whole time is spent (a stalled
    // machine) proves nothing: the same again with a longer limit.
    for (auto limit = std::chrono::nanoseconds(100ms);; limit *= 2) {
      ASSERT_LT(limit, 60s) << "the hold never came in time";
      bool late = false;
      bool ended_while_held = false;
      Registry r = NewRegistry(
          {Tool{"ask", "", "",
                [&](const core::ContextPtr& ctx, const Args&) -> core::Result<std::string> {
                  {
                    ToolTimeHold hold(ctx);
                    late = hold.Late();
                    if (late) return core::Fail("late");
                    ended_while_held = ctx->WaitFor(limit * 3);
                  }
                  if (finish) return std::string("ran");
                  // The time left runs on once the wait is over.
                  ctx->Wait();
                  return core::Fail("interrupted");
                }}});
      r.SetTimeoutFuncForTesting([&](std::string_view) { return limit; });
      auto out = r.execute(core::Context::Background(), "ask", {});
      if (late) continue;
      EXPECT_FALSE(ended_while_held);
      if (finish) {
        ASSERT_TRUE(out) << out.error().message();
        EXPECT_EQ(*out, "ran");
      } else {
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().message(), "ask timed out after " + core::FormatDuration(limit));
      }
      break;
    }
  }

  // Outside a tool call a hold holds nothing.
  ToolTimeHold none(core::Context::Background());
  EXPECT_FALSE(none.Late());
}

// Holds from several threads at once, taken and let go around the moment
// the time runs out: a hold that came in time keeps the call's context
// running, and once every hold is gone the time-out still comes.
TEST(ToolTimeHold, HoldsRaceTheTimeOut) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> micros(0, 2000);
  std::atomic<int> in_time{0};
  std::atomic<int> late{0};  // how the race went, for the record
  for (int round = 0; round < 200; ++round) {
    const auto limit = std::chrono::microseconds(micros(rng));
    bool ended = false;
    Registry r = NewRegistry({Tool{
        "tick", "", "", [&](const core::ContextPtr& ctx, const Args&) -> core::Result<std::string> {
          std::vector<std::thread> askers;
          for (int t = 0; t < 3; ++t) {
            askers.emplace_back([&] {
              for (int i = 0; i < 20; ++i) {
                ToolTimeHold hold(ctx);
                if (hold.Late()) {
                  ++late;
                  continue;
                }
                ++in_time;
                std::this_thread::yield();
                EXPECT_FALSE(ctx->Done()) << "the call ended during a hold that came in time";
              }
            });
          }
          for (auto& a : askers) a.join();
          // A limit only a hang reaches.
          ended = ctx->WaitFor(60s);
          return core::Fail("interrupted");
        }}});
    r.SetTimeoutFuncForTesting([&](std::string_view) { return limit; });
    auto out = r.execute(core::Context::Background(), "tick", {});
    ASSERT_TRUE(ended) << "no time-out after the holds (limit " << limit.count() << "µs)";
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), "tick timed out after " + core::FormatDuration(limit));
  }
  RecordProperty("holds_in_time", in_time.load());
  RecordProperty("holds_late", late.load());
}

}  // namespace
}  // namespace agentloop
