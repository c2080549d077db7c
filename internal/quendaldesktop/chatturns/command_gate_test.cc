/*
 * Checks when the command gate lets an agent's command through, what it refuses and with which
 * error. Each test gets its own temporary directory, with a settings store and an app-state store
 * that the gate shares with the test. Tests change the policy through the gate or the stores, then
 * look at the gate's answer and at what a fresh load returns. Where a question has to wait, the
 * gate runs on a second thread while the test ends the turn's context. No command is run here,
 * since the gate only decides.
 */
#include "internal/quendaldesktop/chatturns/command_gate.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "internal/quendaldesktop/appstate/store.h"
#include "internal/quendaldesktop/chatturns/approval_testing.h"
#include "internal/quendaldesktop/commandrunner/commandrunner.h"
#include "internal/quendaldesktop/commandrunner/policy.h"
#include "internal/quendaldesktop/config/file_store.h"
#include "internal/shared/core/uuid.h"
#include "internal/shared/testutil/testutil.h"

namespace quendaldesktop::chatturns {
namespace {

using namespace std::chrono_literals;

class Gate : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_ = config::NewFileStore(dir_.Sub("appdir/config.json"));
    app_state_ = appstate::NewStore(dir_.Sub("appdir/app.json"));
    gate_ = std::make_unique<CommandGate>(cfg_, app_state_);
  }

  // Reads the list through the store, not through the gate. A failed load looks like an empty
  // list, so an emptiness check alone does not prove that the state was readable.
  std::vector<std::string> Trusted() {
    auto st = app_state_->Load(bg_);
    return st ? st->trusted_commands : std::vector<std::string>{};
  }
  void SetAllowAll(bool on) {
    // The assertion leaves only this helper when the update fails; the calling test goes on with
    // the old setting.
    ASSERT_TRUE(cfg_->Update(bg_, [&](config::Config& c) -> core::Status {
      c.commands.allow_all = on;
      return {};
    }));
  }

  testutil::TempDir dir_;
  std::shared_ptr<config::FileStore> cfg_;
  std::shared_ptr<appstate::Store> app_state_;
  std::unique_ptr<CommandGate> gate_;
  // Carries no notifier, so a command that needs approval is refused at once with this context
  // instead of waiting for an answer.
  core::ContextPtr bg_ = core::Context::Background();
};

TEST_F(Gate, PolicyWithoutAsking) {
  ASSERT_TRUE(gate_->Trust(bg_, "npm run test"));
  // Trusted like the first one, so its refusal below comes from the command being destructive and
  // not from a missing fingerprint.
  ASSERT_TRUE(gate_->Trust(bg_, "npm uninstall left-pad"));
  struct Case {
    commandrunner::Request req;
    bool passes;
  } cases[] = {
      {Cmd("npm", {"run", "test"}), true},
      {Cmd(" npm ", {"run test"}), true},  // the same fingerprint
      {Cmd("npm", {"run", "test", "--watch"}), false},
      {Cmd("npm", {"uninstall", "left-pad"}), false},  // destructive: trust does not help
      {Cmd("go", {"test", "./..."}), false},
  };
  for (const auto& c : cases) {
    auto st = gate_->EnsureAllowed(bg_, c.req);
    EXPECT_EQ(st.has_value(), c.passes) << commandrunner::Fingerprint(c.req.command, *c.req.args);
    if (!st) {
      // Outside the streaming chat nothing can be asked: refused at once.
      EXPECT_TRUE(st.error().Is(ErrCommandRejected));
      EXPECT_EQ(
          st.error().message(),
          "command rejected by user: " + commandrunner::Fingerprint(c.req.command, *c.req.args) +
              " requires approval (enable Allow all commands in Settings › Advanced)");
    }
  }
  // The setting stays on for the rest of the test, so the refusals have to be checked before it.
  // The gate reads its policy at each call and needs no rebuild.
  SetAllowAll(true);
  for (const auto& c : cases) EXPECT_TRUE(gate_->EnsureAllowed(bg_, c.req));
  // Allowing all commands also covers destructive ones, which a trusted fingerprint does not.
  EXPECT_TRUE(gate_->EnsureAllowed(bg_, Cmd("rm", {"-rf", "/"})));
}

TEST_F(Gate, NotifierLookup) {
  EXPECT_FALSE(commandApprovalNotifierFrom(bg_));
  // A value of another type under the key makes the any_cast give null, and the lookup answers
  // with an empty notifier.
  auto other = core::WithValue(bg_, &commandApprovalNotifierKey, std::string("not a notifier"));
  EXPECT_FALSE(commandApprovalNotifierFrom(other));
  int calls = 0;
  auto ctx = withCommandApprovalNotifier(bg_, [&](const commandapproval::Pending&) { ++calls; });
  // The address of calls serves merely as a key that differs from the gate's own.
  auto fn = commandApprovalNotifierFrom(core::WithValue(ctx, &calls, 1));  // seen through children
  ASSERT_TRUE(fn);
  fn({});
  EXPECT_EQ(calls, 1);
}

TEST_F(Gate, TrustIsOneAtomicUpdate) {
  // Trusts and workspace selections race; none of them is lost.
  constexpr int kTrusters = 12;
  std::vector<std::thread> threads;
  for (int i = 0; i < kTrusters; ++i) {
    threads.emplace_back([&, i] { (void)gate_->Trust(bg_, "go test ./p" + std::to_string(i)); });
  }
  std::string ws = dir_.Mkdir("ws");
  // Selecting a workspace writes the same app state as the trusts, so an update that saved an
  // outdated copy would drop an entry or the selection.
  threads.emplace_back([&] { (void)app_state_->Select(bg_, ws, false); });
  for (auto& t : threads) t.join();
  auto st = app_state_->Load(bg_);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->trusted_commands.size(), static_cast<size_t>(kTrusters));
  EXPECT_EQ(st->selected_workspace, ws);
  EXPECT_TRUE(gate_->Trust(bg_, "   "));  // blank: nothing written
  EXPECT_EQ(Trusted().size(), static_cast<size_t>(kTrusters));
}

// A question the turn stopped waiting for (Stop, a closed page, the turn's
// own limit) says so in a sentence; callers still tell the stop by its
// identity, and nothing is trusted.
TEST_F(Gate, AQuestionThatEndsUnansweredSaysSo) {
  struct Case {
    std::string name;
    bool cancel;  // else a deadline ends the turn
    const core::ErrorKind* kind;
  } cases[] = {{"stopped", true, &core::kCanceled},
               {"past the turn's limit", false, &core::kDeadlineExceeded}};
  for (const auto& c : cases) {
    Announced ann;
    core::ScopedContext turn(c.cancel ? core::WithCancel(bg_) : core::WithTimeout(bg_, 50ms));
    auto ctx = withCommandApprovalNotifier(turn.get(), ann.fn());
    core::Status out;
    // EnsureAllowed blocks until the question ends, so it needs its own thread. The result is read
    // only after the join.
    std::thread agent([&] { out = gate_->EnsureAllowed(ctx, Cmd("make", {"deploy"})); });
    // Ending the turn before the question is out would not test the wait.
    ann.WaitNext(1);
    if (c.cancel) turn.Cancel();
    agent.join();
    ASSERT_FALSE(out) << c.name;
    const std::string& text = out.error().message();
    EXPECT_TRUE(text.starts_with("the question to run make deploy was not answered in ")) << text;
    // The waited time varies and is rounded to whole seconds, so only the text around it is
    // compared; 50 ms rounds to zero seconds.
    EXPECT_TRUE(text.ends_with("s; nothing ran")) << text;
    EXPECT_TRUE(out.error().Is(*c.kind)) << c.name;
    EXPECT_FALSE(out.error().Is(ErrCommandRejected)) << c.name;
    // A question that ended must not stay behind for a later answer.
    EXPECT_EQ(gate_->approvals()->PendingCount(), 0u) << c.name;
  }
  EXPECT_TRUE(Trusted().empty());
}

}  // namespace
}  // namespace quendaldesktop::chatturns
