/*
 * Exercises the token usage routes and the recorder behind them on an App kept in a temporary
 * folder. Counts go in through ChatTurns::RecordUsage, land in token-usage.json in the app folder,
 * and are shown and cleared through /api/token-usage. The first test takes one store from empty
 * through recorded and cleared to unreadable, so its steps depend on their order. The second
 * builds a new App per case to see which settings let a turn be counted.
 */
#include <gtest/gtest.h>

#include "internal/quendaldesktop/agentloop/agentloop.h"
#include "internal/quendaldesktop/app.h"
#include "internal/quendaldesktop/chatturns/chat_turns.h"
#include "internal/quendaldesktop/handlers_testing.h"
#include "internal/quendaldesktop/tokenusage/store.h"
#include "internal/shared/core/files.h"
#include "internal/shared/testutil/testutil.h"

namespace quendaldesktop {
namespace {

agentloop::Result LoopRun(int64_t prompt, int64_t completion, int64_t total) {
  agentloop::Result r;
  r.usage = {prompt, completion, total};
  return r;
}

class TokenUsageRoutesTest : public ::testing::Test {
 protected:
  // Members are built in this order: the paths below come from dir_, and both environment
  // overrides have to be in place before NewApp runs.
  testutil::TempDir dir_;
  testutil::ScopedEnv bus_{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
  testutil::ScopedEnv runtime_{"XDG_RUNTIME_DIR", dir_.path()};
  std::string appdir_ = dir_.Sub("app");
  std::string file_ = appdir_ + "/token-usage.json";
  RouteCaller api_{App::NewApp(appdir_, "", false)};
  core::ContextPtr ctx_ = core::Context::Background();
};

TEST_F(TokenUsageRoutesTest, RecordShowAndClear) {
  const std::string empty_day =
      R"({"group":"day","totalTokens":0,"promptTokens":0,"completionTokens":0,"requests":0,)"
      R"("rows":[]})"
      "\n";
  EXPECT_EQ(api_.Call("GET", "/api/token-usage").body(), empty_day);

  // A turn without usage changes nothing.
  api_.app().chatTurns().RecordUsage(ctx_, {});
  api_.app().chatTurns().RecordUsage(ctx_, {LoopRun(0, 0, 0), LoopRun(0, 0, 0)});
  EXPECT_FALSE(core::PathExists(file_));

  // One turn of three runs (a continuation and an overflow retry among
  // them) counts every run once, as one request; a run without a total
  // counts prompt plus completion.
  api_.app().chatTurns().RecordUsage(ctx_,
                                     {LoopRun(100, 20, 0), LoopRun(50, 5, 60), LoopRun(7, 3, 10)});
  auto day = api_.JSON("GET", "/api/token-usage?group=day");
  EXPECT_EQ(day["group"], "day");
  EXPECT_EQ(day["requests"], 1);
  EXPECT_EQ(day["promptTokens"], 157);
  EXPECT_EQ(day["completionTokens"], 28);
  // 120 for the first run, which has no total (100 + 20), 60 as reported for the second although
  // its parts make 55, and 10.
  EXPECT_EQ(day["totalTokens"], 190);
  ASSERT_EQ(day["rows"].size(), 1u);
  EXPECT_EQ(day["rows"][0]["period"].get<std::string>().size(), 10u);

  // Decodes to " MONTH ": the group is matched without regard to case or surrounding spaces.
  auto month = api_.JSON("GET", "/api/token-usage?group=%20MONTH%20");
  EXPECT_EQ(month["group"], "month");
  EXPECT_EQ(month["rows"][0]["period"].get<std::string>().size(), 7u);
  EXPECT_EQ(month["totalTokens"], 190);

  EXPECT_EQ(api_.Call("DELETE", "/api/token-usage").body(), "{\"ok\":true}\n");
  // Clearing with nothing left to clear succeeds too.
  EXPECT_EQ(api_.Call("DELETE", "/api/token-usage").body(), "{\"ok\":true}\n");
  EXPECT_EQ(api_.Call("GET", "/api/token-usage").body(), empty_day);

  // Valid JSON of the wrong shape is an error, not an empty count.
  dir_.Write("app/token-usage.json", "[1,2]");
  EXPECT_EQ(api_.Call("GET", "/api/token-usage").code(), 500);
}

TEST_F(TokenUsageRoutesTest, FollowsTheTrackingSetting) {
  struct Case {
    std::string name;
    std::string settings;  // "" leaves no file
    bool counted;
  } cases[] = {
      {"no settings file: the default tracks", "", true},
      {"tracking on", R"({"ui":{"trackTokenUsage":true}})", true},
      {"tracking off", R"({"ui":{"trackTokenUsage":false}})", false},
      {"unreadable settings count", "{broken", true},
  };
  for (const auto& c : cases) {
    testutil::TempDir dir;
    if (!c.settings.empty()) dir.Write("app/config.json", c.settings);
    RouteCaller api(App::NewApp(dir.Sub("app"), "", false));
    api.app().chatTurns().RecordUsage(ctx_, {LoopRun(1, 2, 3)});
    EXPECT_EQ(core::PathExists(dir.Sub("app/token-usage.json")), c.counted) << c.name;
    // The store is there even with tracking off; the turn is just not recorded, so the summary
    // succeeds with 0 requests.
    auto summary = api.app().processStores().token_usage->Summary("day");
    ASSERT_TRUE(summary) << c.name;
    EXPECT_EQ(summary->requests, c.counted ? 1 : 0) << c.name;
  }
}

}  // namespace
}  // namespace quendaldesktop
