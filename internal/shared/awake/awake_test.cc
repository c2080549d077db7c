#include "internal/shared/awake/awake.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "internal/shared/core/strings.h"
#include "internal/shared/jsonutil/json.h"
#include "internal/shared/testutil/testutil.h"

namespace awake {
namespace {

// The support check ends as soon as the stand-in does; a limit only a hang
// reaches keeps a busy machine from making it "unsupported".
constexpr std::chrono::milliseconds kProbeLimit{60000};

// A stand-in for systemd-inhibit: the support check (which runs "true")
// exits with `probe_exit`; a hold logs its arguments and sleeps.
std::string FakeInhibitor(const testutil::TempDir& dir, int probe_exit) {
  std::string log = dir.Sub("holds.log");
  return testutil::WriteScript(dir.Sub("bin/systemd-inhibit"),
                               "for a in \"$@\"; do last=\"$a\"; done\n"
                               "if [ \"$last\" = true ]; then exit " +
                                   std::to_string(probe_exit) +
                                   "; fi\n"
                                   "echo \"$*\" >> '" +
                                   log +
                                   "'\n"
                                   "exec sleep 1000\n");
}

size_t HoldsLogged(const testutil::TempDir& dir) {
  std::string log(core::TrimSpace(testutil::ReadFileOrEmpty(dir.Sub("holds.log"))));
  return log.empty() ? 0 : core::Split(log, "\n").size();
}

// The number of holds started; a started child logs on its own schedule, so
// this waits until at least one has logged.
size_t HoldsStarted(const testutil::TempDir& dir) {
  testutil::Eventually([&] { return HoldsLogged(dir) > 0; });
  return HoldsLogged(dir);
}

TEST(Manager, UnsupportedHoldsNothing) {
  struct Case {
    std::string name;
    bool missing;
    std::string reason;
  } cases[] = {
      {"no inhibitor on the system", true, "systemd-inhibit not found"},
      {"logind does not answer", false, "systemd-logind is not available"},
  };
  for (const auto& c : cases) {
    testutil::TempDir dir;
    std::string exe = c.missing ? dir.Sub("bin/systemd-inhibit") : FakeInhibitor(dir, 1);
    Manager m(Options{.inhibitor = exe, .probe_limit = kProbeLimit});
    EXPECT_FALSE(m.Supported()) << c.name;
    auto st = m.Enable(core::Context::Background());
    ASSERT_TRUE(st) << c.name;
    EXPECT_EQ(*st, (Status{.supported = false, .enabled = false, .pid = 0, .reason = c.reason}))
        << c.name;
    EXPECT_TRUE(m.EnableForLoop(core::Context::Background())) << c.name;
    EXPECT_FALSE(m.Status().enabled) << c.name;
    EXPECT_EQ(jsonutil::Marshal(ToJson(m.Disable())),
              R"({"supported":false,"enabled":false,"reason":")" + c.reason + "\"}")
        << c.name;
    EXPECT_EQ(testutil::ReadFileOrEmpty(dir.Sub("holds.log")), "") << c.name;
  }
}

TEST(Manager, OwnershipRules) {
  // U+ Enable, U- Disable, L+ EnableForLoop, L- DisableForLoop.
  struct Case {
    std::string ops;
    bool enabled_after;
  } cases[] = {
      {"U+ L+ L-", true},   // the user's hold was there before the loop
      {"L+ U+ L-", true},   // the user took the loop's hold over
      {"L+ U- L-", false},  // the user ended it during the loop
      {"L+ L-", false},     // the loop's own hold ends with it
      {"L+ L+ L-", false},  // no count of loops: the first end ends it
      {"U+ L-", true},      // a loop's end never touches the user's hold
      {"U+ U-", false},
  };
  for (const auto& c : cases) {
    testutil::TempDir dir;
    Manager m(Options{.inhibitor = FakeInhibitor(dir, 0), .probe_limit = kProbeLimit});
    auto ctx = core::Context::Background();
    for (const auto& op : core::Fields(c.ops)) {
      if (op == "U+") {
        ASSERT_TRUE(m.Enable(ctx)) << c.ops;
      } else if (op == "U-") {
        m.Disable();
      } else if (op == "L+") {
        ASSERT_TRUE(m.EnableForLoop(ctx)) << c.ops;
      } else if (op == "L-") {
        m.DisableForLoop();
      }
    }
    Status st = m.Status();
    EXPECT_TRUE(st.supported) << c.ops;
    EXPECT_EQ(st.enabled, c.enabled_after) << c.ops;
    EXPECT_EQ(st.pid > 0, c.enabled_after) << c.ops;
    EXPECT_LE(HoldsLogged(dir), 1u) << c.ops;  // never a second child
    const testutil::KnownProcess hold = testutil::Know(static_cast<pid_t>(st.pid));
    m.Stop();
    if (hold.pid > 0) {
      EXPECT_FALSE(testutil::ProcessAlive(hold)) << c.ops;
    }
    EXPECT_FALSE(m.Status().enabled) << c.ops;
  }
}

TEST(Manager, HoldArgumentsAndSamePidWhenEnabledTwice) {
  testutil::TempDir dir;
  Manager m(Options{.inhibitor = FakeInhibitor(dir, 0), .probe_limit = kProbeLimit});
  auto first = m.Enable(core::Context::Background());
  auto second = m.Enable(core::Context::Background());
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(first->enabled);
  EXPECT_EQ(first->pid, second->pid);
  EXPECT_EQ(HoldsStarted(dir), 1u);
  std::string line(core::TrimSpace(testutil::ReadFileOrEmpty(dir.Sub("holds.log"))));
  EXPECT_TRUE(line.starts_with("--what=idle:sleep ")) << line;
  EXPECT_TRUE(line.ends_with(" --mode=block sleep infinity")) << line;
}

TEST(Manager, HoldThatEndsOnItsOwnIsNoLongerReported) {
  testutil::TempDir dir;
  auto m = std::make_unique<Manager>(
      Options{.inhibitor = FakeInhibitor(dir, 0), .probe_limit = kProbeLimit});
  auto st = m->Enable(core::Context::Background());
  ASSERT_TRUE(st && st->enabled);
  ::kill(static_cast<pid_t>(st->pid), SIGKILL);
  EXPECT_TRUE(testutil::Eventually([&] { return !m->Status().enabled; }));
  // A new hold can be taken afterwards.
  auto again = m->Enable(core::Context::Background());
  ASSERT_TRUE(again && again->enabled);
  EXPECT_NE(again->pid, st->pid);
  const testutil::KnownProcess hold = testutil::Know(static_cast<pid_t>(again->pid));
  ASSERT_TRUE(testutil::ProcessAlive(hold));
  m.reset();  // the destructor ends the hold
  EXPECT_FALSE(testutil::ProcessAlive(hold));
}

}  // namespace
}  // namespace awake
