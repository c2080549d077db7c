// The account's MCP servers through the App: listing route and the chat's
// registry, with every command passing the command approval gate.
#include <gtest/gtest.h>

#include "internal/quendaldesktop/app.h"
#include "internal/quendaldesktop/command_gate.h"
#include "internal/quendaldesktop/commandapproval/commandapproval.h"
#include "internal/quendaldesktop/commandrunner/policy.h"
#include "internal/quendaldesktop/config/file_store.h"
#include "internal/quendaldesktop/handlers_testing.h"
#include "internal/quendaldesktop/managerlink/fakemanager/fakemanager.h"
#include "internal/quendaldesktop/managerlink/records.h"
#include "internal/quendaldesktop/mcp/registry.h"
#include "internal/quendaldesktop/mcp/testsupport.h"
#include "internal/shared/agentloop/registry.h"
#include "internal/shared/testutil/testutil.h"

namespace quendaldesktop {
namespace {

core::ContextPtr bg() { return core::Context::Background(); }

class MCPRoutesTest : public ::testing::Test {
 protected:
  testutil::TempDir dir_;
  fakemanager::Server mgr_;
  std::string log_ = dir_.Sub("started.jsonl");
  std::vector<std::string> args_ = {"--tools", R"([{"name":"read-file","description":"Reads."}])",
                                    "--log", log_};
  RouteCaller api_{App::NewApp(dir_.Sub("app"), "", false)};

  void SetUp() override {
    mgr_.SetMCPReply(jsonutil::Object().Put(
        "servers",
        std::vector<jsonutil::Json>{managerlink::ToJson(managerlink::MCPServer{
            "s1", "", "My Server", "stdio", mcp::testing::FakeServerPath(), args_, true})}));
  }
  void Change(const std::function<void(config::Config&)>& fn) {
    ASSERT_TRUE(api_.app().cfgStore()->Update(bg(), [&](config::Config& c) -> core::Status {
      fn(c);
      return {};
    }));
  }
  void Link() {
    Change([&](config::Config& c) {
      c.manager.endpoint = mgr_.url();
      c.manager.session_token = "account-token";
    });
  }
  bool Started() const { return !testutil::ReadFileOrEmpty(log_).empty(); }
};

TEST_F(MCPRoutesTest, ListingStartsOnlyAllowedCommands) {
  EXPECT_EQ(api_.Call("GET", "/api/manager/mcp").body(), "{\"servers\":[]}\n");
  EXPECT_EQ(api_.app().mcpRegistryForChat(bg()), nullptr);
  EXPECT_TRUE(mgr_.Requests().empty());

  Link();
  // Nobody allowed the command and nobody can be asked: it does not run.
  auto refused = api_.JSON("GET", "/api/manager/mcp");
  ASSERT_EQ(refused["servers"].size(), 1u);
  EXPECT_EQ(refused["servers"][0]["connected"], false);
  EXPECT_EQ(refused["servers"][0]["toolCount"], 0);
  EXPECT_FALSE(Started());

  // A command the user trusted before starts.
  ASSERT_TRUE(api_.app().trustCommand(
      bg(), commandrunner::Fingerprint(mcp::testing::FakeServerPath(), args_)));
  auto trusted = api_.JSON("GET", "/api/manager/mcp");
  EXPECT_EQ(trusted["servers"][0]["connected"], true);
  EXPECT_EQ(trusted["servers"][0]["toolCount"], 1);
  EXPECT_TRUE(Started());

  mgr_.Override("GET", "/api/account/mcp/servers", {500, "down"});
  EXPECT_EQ(api_.Call("GET", "/api/manager/mcp").body(), "{\"servers\":[]}\n");
}

TEST_F(MCPRoutesTest, ChatRegistryAsksTheUser) {
  Link();
  std::vector<std::string> announced;
  auto notifier = [&](const commandapproval::Pending& p) {
    announced.push_back(p.command);
    api_.app().cmdApproval()->Resolve(p.id, std::string(commandapproval::kAllowOnce));
  };
  auto registry = api_.app().mcpRegistryForChat(withCommandApprovalNotifier(bg(), notifier));
  ASSERT_NE(registry, nullptr);
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_NE(announced[0].find("fake-mcp-server"), std::string::npos);
  ASSERT_TRUE(registry->List()[0].connected);

  agentloop::Registry tools;
  registry->RegisterTools(&tools);
  auto out = tools.execute(bg(), "mcp_my_server_read_file",
                           {{"arguments", jsonutil::Object().Put("path", "a")}});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, R"({"path":"a"})");

  // Rejected: offline placeholder only.
  auto reject = [&](const commandapproval::Pending& p) {
    api_.app().cmdApproval()->Resolve(p.id, std::string(commandapproval::kReject));
  };
  auto none = api_.app().mcpRegistryForChat(withCommandApprovalNotifier(bg(), reject));
  agentloop::Registry offline;
  none->RegisterTools(&offline);
  EXPECT_EQ(offline.Names(), std::vector<std::string>{"mcp_my_server"});
}

}  // namespace
}  // namespace quendaldesktop
