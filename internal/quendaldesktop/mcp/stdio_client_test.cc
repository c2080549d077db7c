#include "internal/quendaldesktop/mcp/stdio_client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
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
  const testutil::KnownProcess server = testing::ReadKnown(dir.Sub("pid"));
  ASSERT_GT(server.start, 0u);
  EXPECT_FALSE(testutil::ProcessAlive(server));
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
  const testutil::KnownProcess server = testing::ReadKnown(dir.Sub("pid"));
  ASSERT_TRUE(testutil::ProcessAlive(server));

  // A call whose own context ends stops waiting for an answer.
  auto [call_ctx, cancel_call] = core::WithTimeout(bg(), std::chrono::milliseconds(200));
  auto hung = (*client)->CallTool(call_ctx, "hang", jsonutil::Object());
  cancel_call();
  ASSERT_FALSE(hung);
  EXPECT_TRUE(hung.error().Is(core::kDeadlineExceeded)) << hung.error().message();
  EXPECT_TRUE(testutil::ProcessAlive(server));

  // The connect context ending kills the child; later calls fail.
  scoped.Cancel();
  EXPECT_TRUE(
      testutil::Eventually([&] { return !(*client)->CallTool(bg(), "echo", jsonutil::Object()); }));
  (void)(*client)->Close();
  EXPECT_FALSE(testutil::ProcessAlive(server));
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

// A launcher (as npx starts node) that leaves helpers behind: one in its
// process group and one that left its session; `$1` names their pid files,
// the rest is the server it then becomes. With `keep_output` the helper in
// a session of its own keeps the server's output open. Each pid file holds
// the helper's pid and its start (the 22nd field of its /proc stat): a test
// may look only after the helper has ended.
std::string WriteLauncher(const testutil::TempDir& dir, const std::string& secs, bool keep_output) {
  return testutil::WriteScript(
      dir.Sub(keep_output ? "launcher-keeping-output" : "launcher"),
      "h=\"$1\"; shift\nsleep " + secs +
          " &\necho $! $(cut -d' ' -f22 /proc/$!/stat) > \"$h.tmp\"; mv \"$h.tmp\" \"$h\"\n"
          "setsid sh -c 'echo $$ $(cut -d\" \" -f22 /proc/$$/stat) > \"$0.tmp\"; "
          "mv \"$0.tmp\" \"$0\"; exec sleep " +
          secs + "' \"$h-setsid\" </dev/null " + (keep_output ? "" : ">/dev/null ") +
          "&\nwhile [ ! -e \"$h-setsid\" ]; do sleep 0.01; done\nexec \"$@\"");
}

// What a server leaves behind ends with it: when it is closed, when its
// context ends, and when it exits by itself; a helper that keeps its output
// open holds no exchange.
TEST(StdioClient, WhatAServerLeavesEndsWithIt) {
  struct Case {
    std::string name;
    std::string ended_by;  // "close", "context", or "" when it exits by itself
  };
  const std::vector<Case> cases = {
      {"closed", "close"}, {"its context ended", "context"}, {"exits by itself", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    const std::string secs = std::to_string(1403000 + ::getpid() % 1000);
    const std::string launcher = WriteLauncher(dir, secs, /*keep_output=*/true);
    core::ScopedContext scoped(core::WithCancel(bg()));
    std::vector<std::string> args = {dir.Sub("helper"), testing::FakeServerPath(), "--tools",
                                     kTools};
    if (c.ended_by.empty()) args.push_back("--exit-after-init");
    auto client = ConnectStdio(scoped.get(), launcher, args);
    ASSERT_TRUE(client) << client.error().message();
    // (A server that exits after its handshake may be gone already.)
    const testutil::KnownProcess server = testutil::Know((*client)->pid());
    // The helpers, as the launcher recorded them: a server that exits after
    // its handshake may have taken them with it already.
    const std::vector<testutil::KnownProcess> helpers = {
        testing::ReadKnown(dir.Sub("helper")), testing::ReadKnown(dir.Sub("helper-setsid"))};
    for (const auto& helper : helpers) {
      ASSERT_GT(helper.start, 0u);
      if (!c.ended_by.empty()) ASSERT_TRUE(testutil::ProcessAlive(helper));
    }
    std::atomic<bool> done{false};
    std::jthread ending([&] {
      if (c.ended_by == "context") scoped.Cancel();
      // A server that exited answers no more, however long its helper lives.
      if (c.ended_by.empty()) EXPECT_FALSE((*client)->ListTools(bg()));
      (void)(*client)->Close();
      done = true;
    });
    const bool answered = testutil::Eventually([&] { return done.load(); });
    EXPECT_TRUE(answered) << "held by a helper that keeps the server's output";
    if (!answered) {
      for (pid_t p : testutil::ProcessesRunning({"sleep", secs})) ::kill(p, SIGKILL);
    }
    ending.join();
    EXPECT_FALSE(testutil::ProcessAlive(server));
    for (const auto& helper : helpers) {
      EXPECT_FALSE(testutil::ProcessAlive(helper))
          << "helper " << testutil::DescribeProcess(helper.pid) << " outlived the server";
    }
    for (pid_t p : testutil::ProcessesRunning({"sleep", secs})) ::kill(p, SIGKILL);
  }
}

// Run by ServersAndTheirHelpersEndWhenTheServerIsKilled as the server: one
// MCP server busy in a tool call and one still in its handshake, each started
// through a launcher that leaves helpers of its own behind, and waits to be
// killed.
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
  for (int sig : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(strsignal(sig));
    testutil::TempDir dir;
    const std::string secs = std::to_string(1404000 + ::getpid() % 1000);
    WriteLauncher(dir, secs, /*keep_output=*/false);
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
    std::vector<std::pair<std::string, testutil::KnownProcess>> started;
    for (const char* name : {"busy", "busy-helper", "busy-helper-setsid", "handshake",
                             "handshake-helper", "handshake-helper-setsid"}) {
      started.emplace_back(name, testing::ReadKnown(dir.Sub(name)));
      EXPECT_TRUE(testutil::ProcessAlive(started.back().second)) << name;
    }
    ::kill(server->pid(), sig);
    server->Wait();
    for (const auto& [name, known] : started) {
      EXPECT_TRUE(testutil::Eventually([known = known] { return !testutil::ProcessAlive(known); }))
          << name << " (pid " << known.pid << ") outlived the server";
    }
    for (pid_t p : testutil::ProcessesRunning({"sleep", secs})) ::kill(p, SIGKILL);
    for (const auto& [name, known] : started) {
      if (testutil::ProcessAlive(known)) ::kill(known.pid, SIGKILL);
    }
  }
}

}  // namespace
}  // namespace mcp
