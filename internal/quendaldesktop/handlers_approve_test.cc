// The command approval gate answered through POST /api/commands/approve.
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "internal/quendaldesktop/app.h"
#include "internal/quendaldesktop/appstate/store.h"
#include "internal/quendaldesktop/chatturns/approval_testing.h"
#include "internal/quendaldesktop/chatturns/command_gate.h"
#include "internal/quendaldesktop/commandrunner/commandrunner.h"
#include "internal/quendaldesktop/commandrunner/policy.h"
#include "internal/quendaldesktop/config/file_store.h"
#include "internal/quendaldesktop/reply/reply.h"
#include "internal/shared/core/uuid.h"
#include "internal/shared/httptest/httptest.h"
#include "internal/shared/testutil/testutil.h"

namespace quendaldesktop {
namespace {

using namespace std::chrono_literals;
using chatturns::CommandApprovalNotifier;
using chatturns::ErrCommandRejected;
using chatturns::withCommandApprovalNotifier;

using chatturns::Announced;
using chatturns::Cmd;

// Each test gets a new App over its own temporary directory, so a command trusted in one test is
// unknown in the next. The tests play both sides of the gate: a second thread waits in
// EnsureAllowed while the test thread answers through Approve.
class Gate : public ::testing::Test {
 protected:
  void SetUp() override { app_ = App::NewApp(dir_.Sub("appdir"), "", false); }

  httptest::Recorder Approve(const std::string& body) {
    // Built on the first call, since app_ is only set in SetUp, and reused by later calls in the
    // same test.
    if (!router_) router_ = *app_->Router();
    auto req = httpserver::NewLocalRequest("POST", "/api/commands/approve", body);
    httptest::Recorder rec;
    router_->ServeHTTP(rec, req);
    return rec;
  }
  // A failed load reads as an empty list.
  std::vector<std::string> Trusted() {
    auto st = app_->appState()->Load(bg_);
    return st ? st->trusted_commands : std::vector<std::string>{};
  }
  void SetAllowAll(bool on) {
    ASSERT_TRUE(app_->cfgStore()->Update(bg_, [&](config::Config& c) -> core::Status {
      c.commands.allow_all = on;
      return {};
    }));
  }

  // Declared before app_, so it is destroyed after it and the directory outlives the App that
  // works in it.
  testutil::TempDir dir_;
  std::shared_ptr<App> app_;
  std::optional<httpserver::Router> router_;
  core::ContextPtr bg_ = core::Context::Background();
};

TEST_F(Gate, DecisionsThroughTheApproveRoute) {
  struct Case {
    std::string decision;
    bool passes;
    bool trusted_after;
  } cases[] = {
      {"allow_once", true, false},
      {"reject", false, false},
      {"allow", true, true},
  };
  // "allow" has to be the last case: it makes the command trusted, and a later round with the same
  // command would wait for an announcement that never comes.
  for (const auto& c : cases) {
    Announced ann;
    auto ctx = withCommandApprovalNotifier(bg_, ann.fn());
    core::Status out;
    // EnsureAllowed does not return until the request is answered, so it needs its own thread. out
    // is read only after join.
    std::thread agent([&] {
      out = app_->commandGate().EnsureAllowed(ctx, Cmd("go", {"test", "./x y"}));
    });
    commandapproval::Pending p = ann.WaitNext(1);
    EXPECT_EQ(p.command, R"(go test "./x y")");  // argument boundaries are visible
    EXPECT_FALSE(p.destructive);
    EXPECT_TRUE(core::IsUUIDv4(p.id)) << p.id;
    // The id and the decision are padded with spaces, and the 200 below shows that the route trims
    // both.
    auto rec = Approve(R"({"id":" )" + p.id + R"( ","decision":" )" + c.decision + R"( "})");
    EXPECT_EQ(rec.code(), 200);
    EXPECT_EQ(rec.body(), "{\"status\":\"ok\"}\n");
    agent.join();
    EXPECT_EQ(out.has_value(), c.passes) << c.decision;
    if (!out) {
      EXPECT_TRUE(out.error().Is(ErrCommandRejected));
    }
    // A second answer finds nothing.
    EXPECT_EQ(Approve(R"({"id":")" + p.id + R"(","decision":"allow"})").code(), 404);
    EXPECT_EQ(Trusted().size(), c.trusted_after ? 1u : 0u) << c.decision;
  }
  // The trusted entry has no quotes around the last argument, unlike the text shown in the
  // request.
  EXPECT_EQ(Trusted(), std::vector<std::string>{"go test ./x y"});
  // Trusted now: no request at all.
  EXPECT_TRUE(app_->commandGate().EnsureAllowed(bg_, Cmd("go", {"test", "./x y"})));
}

TEST_F(Gate, DestructiveAllowedStillAsksEveryTime) {
  Announced ann;
  auto ctx = withCommandApprovalNotifier(bg_, ann.fn());
  // Both rounds share one Announced, so round 2 waits for a second announcement. It comes although
  // round 1 already stored the command as trusted.
  for (size_t round = 1; round <= 2; ++round) {
    core::Status out;
    std::thread agent([&] {
      out = app_->commandGate().EnsureAllowed(ctx, Cmd("npm", {"uninstall", "left-pad"}));
    });
    commandapproval::Pending p = ann.WaitNext(round);
    EXPECT_TRUE(p.destructive);
    EXPECT_EQ(Approve(R"({"id":")" + p.id + R"(","decision":"allow"})").code(), 200);
    agent.join();
    EXPECT_TRUE(out);
  }
  // Allowed twice: trusted once, at the front.
  EXPECT_EQ(Trusted(), std::vector<std::string>{"npm uninstall left-pad"});
}

TEST_F(Gate, ClosedChatEndsTheWaitAndLateAnswersGet404) {
  Announced ann;
  core::ScopedContext chat(core::WithCancel(bg_));
  // Derived from chat, so that cancelling chat reaches the waiting call.
  auto ctx = withCommandApprovalNotifier(chat.get(), ann.fn());
  core::Status out;
  std::thread agent([&] { out = app_->commandGate().EnsureAllowed(ctx, Cmd("make", {"deploy"})); });
  // The request must be pending before the cancel, or the test would not cover a wait that is cut
  // short.
  commandapproval::Pending p = ann.WaitNext(1);
  chat.Cancel();
  // Joining first makes sure the wait is over when the late answer arrives, so the 404 does not
  // depend on timing.
  agent.join();
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().Is(core::kCanceled));
  // A closed chat must stay distinguishable from a user's refusal.
  EXPECT_FALSE(out.error().Is(ErrCommandRejected));
  auto rec = Approve(R"({"id":")" + p.id + R"(","decision":"allow"})");
  EXPECT_EQ(rec.code(), 404);
  EXPECT_EQ(rec.body(), "{\"error\":\"approval request not found or already resolved\"}\n");
  // The late "allow" must not leave the command trusted either.
  EXPECT_TRUE(Trusted().empty());
}

TEST_F(Gate, ApproveRouteValidation) {
  // The cases also fix the order of the checks. An empty body counts as a missing id, not as bad
  // JSON, and the id is checked before the decision. Both come before the lookup: the unknown id
  // "x" with "maybe" gives 400, and only with a valid decision 404. Decisions are case-sensitive.
  struct Case {
    std::string body;
    int code;
    std::string error;
  } cases[] = {
      {"{", 400, "invalid json body"},
      {"", 400, "id is required"},
      {R"({"id":"  ","decision":"allow"})", 400, "id is required"},
      {R"({"id":"x","decision":"maybe"})", 400, "decision must be allow, allow_once, or reject"},
      {R"({"id":"x","decision":"ALLOW"})", 400, "decision must be allow, allow_once, or reject"},
      {R"({"id":"x","decision":"reject"})", 404, "approval request not found or already resolved"},
  };
  for (const auto& c : cases) {
    auto rec = Approve(c.body);
    EXPECT_EQ(rec.code(), c.code) << c.body;
    EXPECT_EQ(rec.body(), "{\"error\":\"" + c.error + "\"}\n") << c.body;
  }
}

}  // namespace
}  // namespace quendaldesktop
