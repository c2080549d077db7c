/*
 * Runs account server listings through a real Registry, with a fake manager giving the listing and
 * a fake MCP program as the child, and checks the states, tool names and answers that result. A
 * test sets the listing through its Fixture and calls SyncFromManager, then looks at List or has
 * RegisterTools fill an agentloop::Registry. The sync has to come first, since the tools are built
 * from what it found. Child processes are real, so pid and log files show what was started and
 * what has ended.
 */
#include "internal/quendaldesktop/mcp/registry.h"

#include <gtest/gtest.h>

#include "internal/quendaldesktop/managerlink/client.h"
#include "internal/quendaldesktop/managerlink/fakemanager/fakemanager.h"
#include "internal/quendaldesktop/mcp/testsupport.h"
#include "internal/shared/agentloop/registry.h"
#include "internal/shared/testutil/testutil.h"

namespace mcp {
namespace {

core::ContextPtr bg() { return core::Context::Background(); }

// A default core::Status means success, so this gate lets each command through. A test that needs
// a running server must pass it, because a Registry without a gate starts none.
core::Status allowAll(const core::ContextPtr&, const std::string&,
                      const std::vector<std::string>&) {
  return {};
}

jsonutil::Json server(const std::string& id, const std::string& name, const std::string& command,
                      std::vector<std::string> args, bool enabled = true) {
  // Serialising managerlink's own struct keeps the fake reply in step with the field names its
  // ToJson writes. The initialiser is positional, so a field added in the middle of MCPServer
  // would shift these values.
  return managerlink::ToJson(managerlink::MCPServer{id, "", name, "stdio", command, args, enabled});
}

// The hyphen lets the tests see the name change to "read_file" when the tool is registered.
const std::string kReadFile = R"([{"name":"read-file","description":"Reads a file."}])";

// Member order matters: client is built from mgr.url(), so mgr must be declared before it.
struct Fixture {
  testutil::TempDir dir;
  fakemanager::Server mgr;
  managerlink::Client client = managerlink::New(mgr.url(), "tok");

  void Servers(std::vector<jsonutil::Json> list) {
    mgr.SetMCPReply(jsonutil::Object().Put("servers", list));
  }
};

TEST(MCPRegistry, ServersToolsAndPlaceholders) {
  Fixture f;
  const std::string fake = testing::FakeServerPath();
  // One server per outcome: s1 connects with a tool, s2 is disabled, s3 has a blank command, s4
  // cannot be found and s5 connects without tools. s2 and s3 are left out, which makes three
  // states: s1, s4, s5.
  f.Servers({
      server("s1", "My Server", fake, {"--tools", kReadFile}),
      server("s2", "Off", fake, {}, /*enabled=*/false),
      server("s3", "Blank", "  ", {}),
      server("s4", "Ghost", "no-such-mcp-binary", {}),
      server("s5", "Empty-One", fake, {}),
  });
  Registry reg(allowAll);
  ASSERT_TRUE(reg.SyncFromManager(bg(), &f.client));
  auto states = reg.List();
  ASSERT_EQ(states.size(), 3u);
  // Comparing marshalled text also pins the key names, such as "toolCount".
  EXPECT_EQ(jsonutil::Marshal(ToJson(states[0])),
            jsonutil::Marshal(jsonutil::Object()
                                  .Put("id", "s1")
                                  .Put("name", "My Server")
                                  .Put("command", fake)
                                  .Put("args", std::vector<std::string>{"--tools", kReadFile})
                                  .Put("enabled", true)
                                  .Put("connected", true)
                                  .Put("toolCount", 1)));
  EXPECT_FALSE(states[1].connected);
  EXPECT_EQ(states[1].tool_count, 0);
  EXPECT_TRUE(states[2].connected);
  EXPECT_EQ(states[2].tool_count, 0);

  agentloop::Registry tools;
  reg.RegisterTools(&tools);
  EXPECT_EQ(tools.Names(),
            (std::vector<std::string>{"mcp_my_server_read_file", "mcp_ghost", "mcp_empty_one"}));
  EXPECT_NE(tools.Instructions().find("MCP (My Server): Reads a file."), std::string::npos);
  EXPECT_NE(tools.Instructions().find("MCP server \"Ghost\" is configured but offline."),
            std::string::npos);

  // An object under "arguments" is passed on by itself; with no such key, or a string there, the
  // whole argument set goes to the tool. For the placeholders the query is trimmed, and the number
  // 3, not being a string, counts as empty.
  struct Case {
    std::string tool;
    agentloop::Args args;
    std::string want;
  } cases[] = {
      {"mcp_my_server_read_file",
       {{"arguments", jsonutil::Object().Put("path", "a")}},
       R"({"path":"a"})"},
      {"mcp_my_server_read_file", {{"path", "a"}}, R"({"path":"a"})"},
      {"mcp_my_server_read_file",
       {{"arguments", "x"}, {"path", "a"}},
       R"({"arguments":"x","path":"a"})"},
      {"mcp_ghost", {{"query", "  hello "}}, R"(MCP server "Ghost" is offline. Query: hello)"},
      {"mcp_empty_one", {{"query", 3}}, R"(MCP server "Empty-One" is offline. Query: )"},
  };
  for (const auto& c : cases) {
    auto out = tools.execute(bg(), c.tool, c.args);
    ASSERT_TRUE(out) << c.tool << ": " << out.error().message();
    EXPECT_EQ(*out, c.want) << c.tool;
  }
}

TEST(MCPRegistry, CommandsRunOnlyThroughTheGate) {
  Fixture f;
  const std::string log = f.dir.Sub("started.jsonl");
  f.Servers({server("s1", "A", testing::FakeServerPath(), {"--tools", kReadFile, "--log", log})});
  std::vector<std::string> asked;
  auto refuse = [&](const core::ContextPtr&, const std::string& cmd,
                    const std::vector<std::string>& args) -> core::Status {
    asked.push_back(cmd + " " + std::to_string(args.size()));
    return core::Fail("command rejected by user");
  };
  // A refusing gate and a missing one must end alike: the server stays listed, unconnected, with
  // its placeholder "mcp_a".
  for (CommandGate gate : {CommandGate(refuse), CommandGate(nullptr)}) {
    Registry reg(gate);
    ASSERT_TRUE(reg.SyncFromManager(bg(), &f.client));
    ASSERT_EQ(reg.List().size(), 1u);
    EXPECT_FALSE(reg.List()[0].connected);
    agentloop::Registry tools;
    reg.RegisterTools(&tools);
    EXPECT_EQ(tools.Names(), std::vector<std::string>{"mcp_a"});
  }
  // One entry for two rounds: the refusing gate was asked once. The 4 counts "--tools", its value,
  // "--log" and its value.
  EXPECT_EQ(asked, std::vector<std::string>{testing::FakeServerPath() + " 4"});
  // The fake server logs the lines it reads, so an empty log means that no handshake reached it.
  EXPECT_EQ(testutil::ReadFileOrEmpty(log), "");
}

TEST(MCPRegistry, ChildrenEndWithTheRegistry) {
  Fixture f;
  const std::string pidfile = f.dir.Sub("pid");
  f.Servers(
      {server("s1", "A", testing::FakeServerPath(), {"--tools", kReadFile, "--pidfile", pidfile})});
  // Declared outside the inner scope so that the registered tool outlives the Registry that made
  // it.
  agentloop::Registry tools;
  pid_t pid = 0;
  {
    Registry reg(allowAll);
    ASSERT_TRUE(reg.SyncFromManager(bg(), &f.client));
    reg.RegisterTools(&tools);
    pid = std::stoi(testutil::ReadFileOrEmpty(pidfile));
    EXPECT_TRUE(testutil::ProcessAlive(pid));
  }
  // Checked without waiting, because the Registry's destructor has to kill and reap before it
  // returns.
  EXPECT_FALSE(testutil::ProcessAlive(pid));
  // A tool that outlived its registry reports the server as gone.
  auto out = tools.execute(bg(), "mcp_a_read_file", {});
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().message().find(R"(mcp server "A" not connected)"), std::string::npos);
}

TEST(MCPRegistry, ListingFailures) {
  Fixture f;
  Registry reg(allowAll);
  auto none = reg.SyncFromManager(bg(), nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "manager client required");

  // This sync succeeds although its server cannot start, and leaves one entry for the failed
  // listing below to preserve.
  f.Servers({server("s1", "A", "no-such-mcp-binary", {})});
  ASSERT_TRUE(reg.SyncFromManager(bg(), &f.client));
  f.mgr.Override("GET", "/api/account/mcp/servers", {500, "oops"});
  auto failed = reg.SyncFromManager(bg(), &f.client);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "manager GET /api/account/mcp/servers: oops");
  EXPECT_EQ(reg.List().size(), 1u);
}

TEST(MCPRegistry, SanitizeName) {
  // Covers trimming, the fallback for a blank name and lower-casing beyond ASCII; "." and "/" pass
  // through unchanged.
  struct Case {
    std::string in, want;
  } cases[] = {{"My Server", "my_server"},
               {" read-file ", "read_file"},
               {"   ", "server"},
               {"Ünï Cödé", "ünï_cödé"},
               {"a.b/c", "a.b/c"}};
  for (const auto& c : cases) EXPECT_EQ(sanitizeName(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace mcp
