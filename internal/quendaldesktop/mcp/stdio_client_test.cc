#include "internal/quendaldesktop/mcp/stdio_client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>
#include <utility>
#include <vector>

#include "internal/quendaldesktop/mcp/testsupport.h"
#include "internal/shared/core/environ.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/testutil/testutil.h"

namespace mcp {
namespace {

core::ContextPtr bg() { return core::Context::Background(); }

const char kTools[] =
    R"([{"name":" read-file ","description":"  Reads a file. ","inputSchema":{"type":"object"}},)"
    R"({"name":"  ","description":"blank"},{"name":"echo"}])";

TEST(StdioClient, HandshakeToolsAndCalls) {
  testutil::TempDir dir;
  const std::string log = dir.Sub("log.jsonl");
  auto client = ConnectStdio(bg(), testing::FakeServerPath(), {"--tools", kTools, "--log", log});
  ASSERT_TRUE(client) << client.error().message();
  // The notification has no answer: wait until the server has read it.
  std::vector<std::string> lines;
  ASSERT_TRUE(testutil::Eventually([&] {
    lines = core::Split(core::TrimSpace(testutil::ReadFileOrEmpty(log)), "\n");
    return lines.size() >= 2;
  }));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":)"
            R"("2024-11-05","capabilities":{},"clientInfo":{"name":"tidewell","version":"1.0"}}})");
  EXPECT_EQ(lines[1], R"({"jsonrpc":"2.0","method":"notifications/initialized"})");

  auto tools = (*client)->ListTools(bg());
  ASSERT_TRUE(tools) << tools.error().message();
  ASSERT_EQ(tools->size(), 2u);
  EXPECT_EQ((*tools)[0].name, "read-file");
  EXPECT_EQ((*tools)[0].description, "Reads a file.");
  EXPECT_EQ(jsonutil::Marshal((*tools)[0].input_schema), R"({"type":"object"})");
  EXPECT_EQ((*tools)[1].name, "echo");

  struct Case {
    std::string tool;
    std::string args;
    std::string want;
    std::string want_err;
  } cases[] = {
      {"echo", R"({"path":"a"})", R"({"path":"a"})", ""},
      {"fail", "{}", "denied", ""},
      {"fail-empty", "{}", "mcp tool error", ""},
      {"raw", "{}", R"("just text")", ""},
      {"multi", "{}", "one\ntwo", ""},
      {"missing", "{}", "", "mcp tools/call: unknown tool"},
  };
  for (const auto& c : cases) {
    auto out = (*client)->CallTool(bg(), c.tool, *jsonutil::Parse(c.args));
    if (c.want_err.empty()) {
      ASSERT_TRUE(out) << c.tool << ": " << out.error().message();
      EXPECT_EQ(*out, c.want) << c.tool;
    } else {
      ASSERT_FALSE(out) << c.tool;
      EXPECT_EQ(out.error().message(), c.want_err);
    }
  }
}

TEST(StdioClient, AnswersAreMatchedById) {
  auto client = ConnectStdio(bg(), testing::FakeServerPath(), {"--noise", "--tools", kTools});
  ASSERT_TRUE(client) << client.error().message();
  auto tools = (*client)->ListTools(bg());
  ASSERT_TRUE(tools) << tools.error().message();
  EXPECT_EQ(tools->size(), 2u);
  auto out = (*client)->CallTool(bg(), "echo", jsonutil::Object().Put("n", 1));
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, R"({"n":1})");
}

TEST(StdioClient, FailedStartsAndHandshakes) {
  testutil::TempDir dir;
  struct Case {
    std::string command;
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {"  ", {}, "mcp command required"},
      {"no-such-mcp-server-here", {}, "executable file not found"},
      {testing::FakeServerPath(),
       {"--init-error", "--pidfile", dir.Sub("pid")},
       "mcp initialize: boom"},
  };
  for (const auto& c : cases) {
    auto client = ConnectStdio(bg(), c.command, c.args);
    ASSERT_FALSE(client) << c.command;
    EXPECT_NE(client.error().message().find(c.want), std::string::npos) << client.error().message();
  }
  // The server that failed its handshake is gone.
  pid_t pid = testing::ReadPid(dir.Sub("pid"));
  EXPECT_FALSE(testutil::ProcessAlive(pid));
}

TEST(StdioClient, CommandFromThePath) {
  testutil::TempDir dir;
  dir.Mkdir("bin");
  ASSERT_EQ(::symlink(testing::FakeServerPath().c_str(), dir.Sub("bin/my-mcp").c_str()), 0);
  testutil::ScopedEnv path("PATH", dir.Sub("bin"));
  auto client = ConnectStdio(bg(), " my-mcp ", {});
  ASSERT_TRUE(client) << client.error().message();
}

TEST(StdioClient, ContextEndsTheChildAndTheExchange) {
  testutil::TempDir dir;
  core::ScopedContext scoped(core::WithCancel(bg()));
  auto client = ConnectStdio(scoped.get(), testing::FakeServerPath(),
                             {"--tools", kTools, "--pidfile", dir.Sub("pid")});
  ASSERT_TRUE(client) << client.error().message();
  pid_t pid = testing::ReadPid(dir.Sub("pid"));

  // A call whose own context ends stops waiting for an answer.
  auto [call_ctx, cancel_call] = core::WithTimeout(bg(), std::chrono::milliseconds(200));
  auto hung = (*client)->CallTool(call_ctx, "hang", jsonutil::Object());
  cancel_call();
  ASSERT_FALSE(hung);
  EXPECT_TRUE(hung.error().Is(core::kDeadlineExceeded)) << hung.error().message();
  EXPECT_TRUE(testutil::ProcessAlive(pid));

  // The connect context ending kills the child; later calls fail.
  scoped.Cancel();
  EXPECT_TRUE(
      testutil::Eventually([&] { return !(*client)->CallTool(bg(), "echo", jsonutil::Object()); }));
  (void)(*client)->Close();
  EXPECT_FALSE(testutil::ProcessAlive(pid));
}

TEST(StdioClient, DeadServerGivesReadErrors) {
  auto client = ConnectStdio(bg(), testing::FakeServerPath(), {"--exit-after-init"});
  ASSERT_TRUE(client) << client.error().message();
  auto tools = (*client)->ListTools(bg());
  ASSERT_FALSE(tools);
  // Either the write finds the pipe closed or the read finds the end.
  const std::string& msg = tools.error().message();
  EXPECT_TRUE(msg == "EOF" || msg.find("broken pipe") != std::string::npos) << msg;
}

// Run by ServersAndTheirHelpersEndWhenTheServerIsKilled as the server: one
// MCP server busy in a tool call and one still in its handshake, each started
// through a launcher that leaves a helper of its own behind (as npx starts
// node), and waits to be killed.
TEST(StdioClient, HelperHoldsServersBusy) {
  const char* dir_env = std::getenv("QD_MCP_HELPER_DIR");
  if (!dir_env) GTEST_SKIP() << "started by ServersAndTheirHelpersEndWhenTheServerIsKilled";
  const std::string dir = dir_env;
  const std::string launcher = dir + "/launcher";
  std::thread([&] {
    auto c =
        ConnectStdio(bg(), launcher,
                     {dir + "/busy-helper", testing::FakeServerPath(), "--pidfile", dir + "/busy"});
    if (c) (void)(*c)->CallTool(bg(), "hang", jsonutil::Json::object());
  }).detach();
  std::thread([&] {
    (void)ConnectStdio(bg(), launcher,
                       {dir + "/handshake-helper", testing::FakeServerPath(), "--mute", "--pidfile",
                        dir + "/handshake"});
  }).detach();
  for (;;) ::pause();
}

TEST(StdioClient, ServersAndTheirHelpersEndWhenTheServerIsKilled) {
  testutil::TempDir dir;
  testutil::WriteScript(dir.Sub("launcher"),
                        "h=\"$1\"; shift\nsleep 600 &\necho $! > \"$h.tmp\"; mv \"$h.tmp\" \"$h\"\n"
                        "exec \"$@\"");
  const std::string exe = core::ExecutablePath();
  process::Spec s;
  s.path = exe;
  s.argv = {exe, "--gtest_filter=StdioClient.HelperHoldsServersBusy"};
  auto env = core::Environ();
  env.push_back("QD_MCP_HELPER_DIR=" + dir.path());
  s.env = env;
  s.stdout_fd = s.stderr_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  auto server = process::Spawn(s);
  ::close(s.stdout_fd);
  ASSERT_TRUE(server) << server.error().message();
  std::vector<std::pair<std::string, pid_t>> started;
  for (const char* name : {"busy", "busy-helper", "handshake", "handshake-helper"}) {
    started.emplace_back(name, testing::ReadPid(dir.Sub(name)));
    EXPECT_TRUE(testutil::ProcessAlive(started.back().second)) << name;
  }
  ::kill(server->pid(), SIGKILL);
  server->Wait();
  for (const auto& [name, pid] : started) {
    EXPECT_TRUE(testutil::Eventually([pid = pid] { return !testutil::ProcessAlive(pid); }))
        << name << " (pid " << pid << ") outlived the server";
    if (testutil::ProcessAlive(pid)) ::kill(pid, SIGKILL);
  }
}

}  // namespace
}  // namespace mcp
