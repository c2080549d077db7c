/*
 * Runs Pool against real child processes: a fake server whose flags choose the tools it offers,
 * whether it answers and where it writes its pid. A typical test hands SetServers a list, lets
 * turn call StartDue and WaitStarted, then compares what List, RegisterTools and the process
 * checks say. Where a test sets a time limit, it is either short, to be reached on purpose, or a
 * minute or more, so that a slow machine is not mistaken for a hang. Eventually polls where a
 * change comes from another task or process.
 */
#include "internal/quendaldesktop/mcp/pool.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "internal/quendaldesktop/managerlink/records.h"
#include "internal/quendaldesktop/mcp/testsupport.h"
#include "internal/shared/agentloop/registry.h"
#include "internal/shared/testutil/testutil.h"

namespace mcp {
namespace {

using std::chrono::milliseconds;

core::ContextPtr bg() { return core::Context::Background(); }

// Fills the record by position, so the order here must follow the fields of MCPServer; the second
// one is left empty because no test here depends on it.
managerlink::MCPServer server(const std::string& id, const std::string& name,
                              const std::string& command, std::vector<std::string> args,
                              bool enabled = true) {
  return managerlink::MCPServer{id, "", name, "stdio", command, std::move(args), enabled};
}

// The hyphen in the tool name shows up as "_" in the registered name, and the schema's path
// property is what the instructions test expects to see described.
const std::string kReadFile =
    R"([{"name":"read-file","description":"Reads a file.",)"
    R"("inputSchema":{"type":"object","properties":{"path":{"type":"string"}}}}])";
// The order matters: a test compares the registered names as a list. "echo" returns its arguments,
// and "hang" is called to run into the call limit.
const std::string kTools =
    R"([{"name":"echo","description":"Echoes."},{"name":"hang"},{"name":"fail"}])";

// A gate that lets everything through without asking.
Gate allowAll() {
  // The ask function can stay empty because allowed says yes to each command, which leaves no
  // question to put.
  return Gate{[](const std::string&, const std::vector<std::string>&) { return true; }, nullptr};
}

// A gate that asks for everything and answers with `answer`, counting the
// questions by command line.
struct AskingGate {
  // A default Status carries no error, so the gate approves unless a test replaces this.
  std::function<core::Status()> answer = [] { return core::Status{}; };
  std::vector<std::string> asked;
  std::mutex mu;

  // Both functions go into the Gate by value but the second captures this, so the AskingGate must
  // outlive the StartDue call that uses it. The mutex is still held while answer runs, so an
  // answer must not call count, which locks the same mutex.
  Gate gate() {
    return Gate{[](const std::string&, const std::vector<std::string>&) { return false; },
                [this](const std::string& command, const std::vector<std::string>& args) {
                  std::lock_guard lock(mu);
                  std::string line = command;
                  for (const auto& a : args) line += " " + a;
                  asked.push_back(line);
                  return answer();
                }};
  }
  size_t count() {
    std::lock_guard lock(mu);
    return asked.size();
  }
};

// Takes a fresh snapshot on each call, which lets Eventually poll it. An unknown id marks the test
// as failed and yields a blank state instead of stopping the test.
ServerState stateOf(Pool& pool, const std::string& id) {
  for (auto& s : pool.List()) {
    if (s.id == id) return s;
  }
  ADD_FAILURE() << "no server " << id;
  return {};
}

// A pool started once with the given gate, waited for.
void turn(Pool& pool, const Gate& gate) {
  // StartDue returns once the questions are answered, with servers possibly still starting;
  // WaitStarted then blocks until none is, so the states read afterwards are settled.
  pool.StartDue(gate);
  pool.WaitStarted(bg());
}

TEST(MCPPool, ServersToolsAndStates) {
  const std::string fake = testing::FakeServerPath();
  auto pool = Pool::New();
  pool->SetServers({
      server("s1", "My Server", fake, {"--tools", kReadFile}),
      server("s2", "Off", fake, {}, /*enabled=*/false),
      server("s3", "Blank", "  ", {}),
      server("s4", "Ghost", "no-such-mcp-binary", {}),
      server("s5", "Empty-One", fake, {}),
      server("s6", "Quits", "false", {}),
  });
  // Known before anything starts.
  auto idle = pool->List();
  // Six servers are listed and four kept: s2 is disabled and the command of s3 is only blanks. The
  // indexes 0 to 3 below therefore mean s1, s4, s5 and s6.
  ASSERT_EQ(idle.size(), 4u);
  EXPECT_EQ(idle[0].state, kStateIdle);

  turn(*pool, allowAll());
  auto states = pool->List();
  ASSERT_EQ(states.size(), 4u);
  // The comparison of the whole text also pins the key names and shows that a connected server has
  // no reason key.
  EXPECT_EQ(jsonutil::Marshal(ToJson(states[0])),
            jsonutil::Marshal(jsonutil::Object()
                                  .Put("id", "s1")
                                  .Put("name", "My Server")
                                  .Put("command", fake)
                                  .Put("args", std::vector<std::string>{"--tools", kReadFile})
                                  .Put("enabled", true)
                                  .Put("connected", true)
                                  .Put("toolCount", 1)
                                  .Put("state", "connected")));
  EXPECT_EQ(states[1].state, kStateFailed);
  // This command cannot be found, so no process runs at all; s6 below does run and fails because
  // it exits before it answers.
  EXPECT_NE(states[1].reason.find("executable file not found"), std::string::npos)
      << states[1].reason;
  EXPECT_FALSE(states[1].connected);
  EXPECT_EQ(states[2].state, kStateConnected);
  EXPECT_EQ(states[2].tool_count, 0);
  EXPECT_EQ(states[3].state, kStateFailed);
  // Only the end of the reason is compared: the exit status of "false" is what this case is about,
  // not the wording before it.
  EXPECT_TRUE(states[3].reason.ends_with("(the server exited with status 1)")) << states[3].reason;

  // Only tools that can answer are offered: no placeholders for the server
  // that failed or the one without tools.
  agentloop::Registry tools;
  pool->RegisterTools(&tools);
  // "My Server" gives my_server and "read-file" gives read_file, joined behind the mcp_ prefix.
  // The other connected server, s5, has no tools and so adds no name.
  EXPECT_EQ(tools.Names(), (std::vector<std::string>{"mcp_my_server_read_file"}));
  EXPECT_NE(tools.Instructions().find("MCP (My Server): Reads a file."), std::string::npos);
  EXPECT_NE(tools.Instructions().find(R"({"arguments":{"path":"string"}})"), std::string::npos)
      << tools.Instructions();

  // A model may wrap the tool's input in "arguments" or pass it flat. An object under that key is
  // sent as it is; without one, the whole map is the input. In the third case "arguments" is a
  // string, so it is kept as an ordinary key beside path.
  struct Case {
    agentloop::Args args;
    std::string want;
  } cases[] = {
      {{{"arguments", jsonutil::Object().Put("path", "a")}}, R"({"path":"a"})"},
      {{{"path", "a"}}, R"({"path":"a"})"},
      {{{"arguments", "x"}, {"path", "a"}}, R"({"arguments":"x","path":"a"})"},
  };
  for (const auto& c : cases) {
    auto out = tools.execute(bg(), "mcp_my_server_read_file", c.args);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(*out, c.want);
  }
}

// What the servers list shows masks the secrets a server's arguments carry
// and those its refusal quotes.
TEST(MCPPool, StatesShowNoSecret) {
  // The state is filled by hand, so no pool or process takes part. The expected text keeps what
  // helps to recognise the server, such as the flag name and the host of the URL, and replaces
  // only the value after "=", the user and password part, and the token inside the reason.
  ServerState s;
  s.id = "s1";
  s.name = "gh";
  s.command = "npx";
  s.args = {"-y", "server-github", "--api-key=sk-abcdefghijkl", "--url",
            "https://u:pw-Secret1@h/x"};
  s.state = std::string(kStateFailed);
  s.reason = "mcp initialize: bad credentials ghp_abcdefghijklmnop123";
  EXPECT_EQ(jsonutil::Marshal(ToJson(s)),
            jsonutil::Marshal(
                jsonutil::Object()
                    .Put("id", "s1")
                    .Put("name", "gh")
                    .Put("command", "npx")
                    .Put("args", std::vector<std::string>{"-y", "server-github", "--api-key=••••",
                                                          "--url", "https://••••@h/x"})
                    .Put("enabled", false)
                    .Put("connected", false)
                    .Put("toolCount", 0)
                    .Put("state", "failed")
                    .Put("reason", "mcp initialize: bad credentials ••••")));
}

TEST(MCPPool, AServerThatNeverAnswersHoldsUpNothing) {
  testutil::TempDir dir;
  // A handshake limit only a hang reaches: the fast server connects however
  // long its start takes here, while the hung one is still waiting.
  auto pool = Pool::New({.handshake = std::chrono::minutes(10)});
  pool->SetServers({
      server("hung", "Hung", testing::FakeServerPath(), {"--mute", "--pidfile", dir.Sub("pid")}),
      server("fast", "Fast", testing::FakeServerPath(), {"--tools", kTools}),
  });
  pool->StartDue(allowAll());
  // The states answer at once while the servers start.
  EXPECT_EQ(stateOf(*pool, "hung").state, kStateStarting);
  // Polls for this one server, since WaitStarted would also wait for the hung one, up to its ten
  // minutes.
  ASSERT_TRUE(
      testutil::Eventually([&] { return stateOf(*pool, "fast").state == kStateConnected; }));
  EXPECT_EQ(stateOf(*pool, "hung").state, kStateStarting);
  const testutil::KnownProcess hung = testing::ReadKnown(dir.Sub("pid"));
  EXPECT_TRUE(testutil::ProcessAlive(hung));
  // Only the connected server offers tools.
  agentloop::Registry tools;
  pool->RegisterTools(&tools);
  // The hung server has no entry, not even a placeholder; the three names keep the order of the
  // fast server's own tool list.
  EXPECT_EQ(tools.Names(),
            (std::vector<std::string>{"mcp_fast_echo", "mcp_fast_hang", "mcp_fast_fail"}));
  // One handshake is still open here with minutes left, so the process can only be gone soon if
  // Shutdown breaks it off.
  pool->Shutdown();
  EXPECT_TRUE(testutil::Eventually([&] { return !testutil::ProcessAlive(hung); }));
}

TEST(MCPPool, AServerThatNeverAnswersFailsAtTheHandshakeLimit) {
  auto pool = Pool::New({.handshake = milliseconds(300)});
  pool->SetServers({server("hung", "Hung", testing::FakeServerPath(), {"--mute"})});
  // Taken before the start, so that the comparison below is about the processes this pool adds and
  // not about others the test program may have.
  const auto running_before = testutil::ChildProcesses(::getpid(), "fake-mcp-server");
  const auto start = std::chrono::steady_clock::now();
  pool->StartDue(allowAll());
  pool->WaitStarted(bg());
  // A loose bound that only catches a wait without an end; the reason text below is what ties the
  // failure to the 300 ms limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));

  auto hung = stateOf(*pool, "hung");
  EXPECT_EQ(hung.state, kStateFailed);
  EXPECT_EQ(hung.reason, "no answer within 300ms (the handshake limit)");
  // Its process is gone with it (whether or not it got as far as running).
  EXPECT_EQ(testutil::ChildProcesses(::getpid(), "fake-mcp-server"), running_before);
  agentloop::Registry tools;
  pool->RegisterTools(&tools);
  EXPECT_TRUE(tools.Names().empty());

  // A failed start is not tried again at once, so the next turn waits on
  // nothing.
  pool->StartDue(allowAll());
  // Only the handshake limit was set, so the pause before a new try keeps its default of 120
  // seconds. The state is read without waiting: a new try would show as starting.
  EXPECT_EQ(stateOf(*pool, "hung").state, kStateFailed);
}

TEST(MCPPool, AskedOncePerCommandKeptAcrossTurnsAndRestartedWhenDead) {
  testutil::TempDir dir;
  const std::string fake = testing::FakeServerPath();
  const std::vector<std::string> shared = {"--tools", kTools};
  auto pool = Pool::New();
  pool->SetServers({
      server("a", "A", fake, shared),
      server("b", "B", fake, shared),  // the same command: one question
      server("c", "C", fake, {"--tools", kTools, "--pidfile", dir.Sub("c.pid")}),
  });
  AskingGate asking;
  turn(*pool, asking.gate());
  // Three servers make two questions: a and b share command and arguments although their names
  // differ, while the extra pid file argument makes c a command of its own.
  EXPECT_EQ(asking.count(), 2u);
  for (const auto& s : pool->List()) EXPECT_EQ(s.state, kStateConnected) << s.id;
  const pid_t first = testing::ReadPid(dir.Sub("c.pid"));

  // The next turn reuses the running servers and asks nothing.
  turn(*pool, asking.gate());
  EXPECT_EQ(asking.count(), 2u);
  // The same pid shows that the process was kept, which the connected state alone would not tell
  // apart from a restart.
  EXPECT_EQ(testing::ReadPid(dir.Sub("c.pid")), first);
  EXPECT_TRUE(testutil::ProcessAlive(first));

  // A server that dies shows it, and the next turn starts it again without
  // a question.
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(testutil::Eventually([&] { return stateOf(*pool, "c").state == kStateFailed; }));
  EXPECT_EQ(stateOf(*pool, "c").reason,
            "the server was ended by signal 9; it starts again with the next chat message");
  turn(*pool, asking.gate());
  // The approval from the first turn still counts. The pause after a failed start does not apply
  // either, because this server had been connected before it died.
  EXPECT_EQ(asking.count(), 2u);
  EXPECT_EQ(stateOf(*pool, "c").state, kStateConnected);
  EXPECT_NE(testing::ReadPid(dir.Sub("c.pid"), first), first);
}

TEST(MCPPool, RefusalsAndUnansweredQuestions) {
  testutil::TempDir dir;
  const std::string fake = testing::FakeServerPath();
  // The fake server would write to this file if it ran; the check at the end uses it to show that
  // no start slipped through.
  const std::string log = dir.Sub("started.jsonl");
  auto pool = Pool::New();
  pool->SetServers({server("r", "R", fake, {"--log", log})});

  // Nobody could be asked (a chat without approvals, or one that ended):
  // asked again by the next turn.
  AskingGate unanswered;
  // An error without the kErrRejected kind is not a refusal: the server goes back to idle with the
  // message as its reason, and stays due.
  unanswered.answer = [] { return core::Fail("needs your approval in a chat"); };
  turn(*pool, unanswered.gate());
  EXPECT_EQ(stateOf(*pool, "r").state, kStateIdle);
  EXPECT_EQ(stateOf(*pool, "r").reason, "needs your approval in a chat");
  turn(*pool, unanswered.gate());
  // One question in each of the two turns.
  EXPECT_EQ(unanswered.count(), 2u);

  // Refused: not asked again while the pool lives.
  AskingGate refusing;
  // The kind attached to the error marks the refusal. The pool is the same as above, which works
  // because the unanswered questions left nothing decided about this command.
  refusing.answer = [] {
    return core::Fail(core::Error("command rejected by user", &kErrRejected));
  };
  turn(*pool, refusing.gate());
  turn(*pool, refusing.gate());
  // Two turns, one question: the second turn finds the command already refused.
  EXPECT_EQ(refusing.count(), 1u);
  EXPECT_EQ(stateOf(*pool, "r").state, kStateFailed);
  EXPECT_EQ(stateOf(*pool, "r").reason, "command rejected by user");
  EXPECT_EQ(testutil::ReadFileOrEmpty(log), "");
}

TEST(MCPPool, ListChangesStopWhatChanged) {
  testutil::TempDir dir;
  const std::string fake = testing::FakeServerPath();
  auto keep = server("keep", "Keep", fake, {"--pidfile", dir.Sub("keep.pid")});
  auto change = server("change", "Change", fake, {"--pidfile", dir.Sub("change.pid")});
  auto drop = server("drop", "Drop", fake, {"--pidfile", dir.Sub("drop.pid")});
  auto pool = Pool::New();
  pool->SetServers({keep, change, drop});
  turn(*pool, allowAll());
  const testutil::KnownProcess keep_server = testing::ReadKnown(dir.Sub("keep.pid"));
  const testutil::KnownProcess change_server = testing::ReadKnown(dir.Sub("change.pid"));
  const testutil::KnownProcess drop_server = testing::ReadKnown(dir.Sub("drop.pid"));
  // Without this check, the later tests for ended processes would also pass if a server had not
  // come up at all.
  for (const auto& p : {keep_server, change_server, drop_server}) {
    ASSERT_TRUE(testutil::ProcessAlive(p));
  }

  change.args.push_back("--noise");
  // One call covers three cases: keep is unchanged, change has one more argument, and drop is
  // missing. The processes are checked right after it without polling, so SetServers has to return
  // only when the stopped ones have ended.
  pool->SetServers({keep, change});
  EXPECT_TRUE(testutil::ProcessAlive(keep_server));
  EXPECT_FALSE(testutil::ProcessAlive(change_server));
  EXPECT_FALSE(testutil::ProcessAlive(drop_server));
  auto states = pool->List();
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0].state, kStateConnected);
  // Idle and not starting: SetServers only stops what changed, and the new command waits for the
  // next StartDue.
  EXPECT_EQ(states[1].state, kStateIdle);
}

TEST(MCPPool, CallsHaveTheCallLimitAndNoticeADeadServer) {
  testutil::TempDir dir;
  {
    // The block ends this pool and its server before the second part builds a pool with another
    // limit.
    auto pool = Pool::New({.call = milliseconds(200)});
    pool->SetServers({server("s", "S", testing::FakeServerPath(), {"--tools", kTools})});
    turn(*pool, allowAll());
    agentloop::Registry tools;
    pool->RegisterTools(&tools);

    // The late answer costs only this call: the server is kept connected, as the echo call below
    // shows.
    auto late = tools.execute(bg(), "mcp_s_hang", {});
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message(),
              R"(mcp server "S" gave no answer within 200ms (the per-call limit))");
    // The server still answers later calls (a busy machine may make one
    // miss the short limit now and then).
    core::Result<std::string> echo;
    EXPECT_TRUE(testutil::Eventually([&] {
      echo = tools.execute(bg(), "mcp_s_echo", {{"x", 1}});
      return echo.has_value();
    }));
    ASSERT_TRUE(echo) << echo.error().message();
    EXPECT_EQ(*echo, R"({"x":1})");
  }

  // A call finds a server that died, with a limit that only a hang reaches.
  auto pool = Pool::New({.call = std::chrono::minutes(10)});
  pool->SetServers({server("s", "S", testing::FakeServerPath(),
                           {"--tools", kTools, "--pidfile", dir.Sub("pid")})});
  turn(*pool, allowAll());
  agentloop::Registry tools;
  pool->RegisterTools(&tools);
  // Nothing asks for the states between the kill and the call, so the call itself has to find the
  // dead server and mark it failed.
  ASSERT_EQ(::kill(testing::ReadPid(dir.Sub("pid")), SIGKILL), 0);
  auto dead = tools.execute(bg(), "mcp_s_echo", {});
  ASSERT_FALSE(dead);
  EXPECT_NE(dead.error().message().find("starts again with the next message"), std::string::npos)
      << dead.error().message();
  EXPECT_EQ(stateOf(*pool, "s").state, kStateFailed);
}

TEST(MCPPool, ShutdownStopsServersAndTasks) {
  testutil::TempDir dir;
  auto pool = Pool::New({.handshake = std::chrono::minutes(1)});
  pool->SetServers({
      server("up", "Up", testing::FakeServerPath(), {"--pidfile", dir.Sub("up.pid")}),
      server("hung", "Hung", testing::FakeServerPath(),
             {"--mute", "--pidfile", dir.Sub("hung.pid")}),
  });
  pool->StartDue(allowAll());
  const testutil::KnownProcess up = testing::ReadKnown(dir.Sub("up.pid"));
  const testutil::KnownProcess hung = testing::ReadKnown(dir.Sub("hung.pid"));
  ASSERT_TRUE(testutil::ProcessAlive(up));
  ASSERT_TRUE(testutil::ProcessAlive(hung));
  // Shutdown is to meet both kinds at once: a connected server and one still in its handshake.
  ASSERT_TRUE(testutil::Eventually([&] { return stateOf(*pool, "up").state == kStateConnected; }));

  std::atomic<bool> background_ended{false};
  // The task ends only when its context does, so it would block Shutdown for good if the pool
  // joined it without cancelling first. It writes to a local variable by reference, which is fine
  // because Shutdown joins it before the test returns.
  ASSERT_TRUE(pool->RunInBackground([&](const core::ContextPtr& ctx) {
    ctx->Wait();
    background_ended = true;
  }));
  // The first task is still waiting on its context, so the pool's single background place is
  // taken.
  EXPECT_FALSE(pool->RunInBackground([](const core::ContextPtr&) {}));

  // Returns without waiting out the handshake in progress.
  pool->Shutdown();
  // Read without polling: the flag is set only if Shutdown joined the task before it returned.
  EXPECT_TRUE(background_ended);
  EXPECT_FALSE(testutil::ProcessAlive(up));
  EXPECT_FALSE(testutil::ProcessAlive(hung));
  // The gate allows the command, yet the stopped pool launches nothing and the server stays idle.
  pool->StartDue(allowAll());
  EXPECT_EQ(stateOf(*pool, "up").state, kStateIdle);
  pool->Shutdown();
}

// Turns, listings, list changes and tool calls at once; also run under
// ThreadSanitizer.
TEST(MCPPool, ConcurrentTurnsListingsAndListChanges) {
  const std::string fake = testing::FakeServerPath();
  const std::vector<managerlink::MCPServer> both = {
      server("a", "A", fake, {"--tools", kTools}),
      server("b", "B", fake, {"--tools", kTools, "--noise"}),
  };
  const std::vector<managerlink::MCPServer> one = {both[0]};
  // Limits only a hang reaches: every server connects and every call is
  // answered, however slow the machine.
  auto pool = Pool::New({.handshake = std::chrono::minutes(10), .call = std::chrono::minutes(10)});
  pool->SetServers(both);
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  // Four threads run 15 turns with two tools each, so at most 120 calls can be answered.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 15; ++i) {
        turn(*pool, allowAll());
        agentloop::Registry tools;
        pool->RegisterTools(&tools);
        for (const auto& name : {"mcp_a_echo", "mcp_b_echo"}) {
          // Server b may have left the list since the turn, so its tool can be missing or its call
          // can fail. Neither is an error here; only answered calls are counted.
          if (!tools.resolveToolName(name).empty() && tools.execute(bg(), name, {{"i", i}})) {
            ++answered;
          }
        }
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 200; ++i) (void)pool->List();
  });
  threads.emplace_back([&] {
    // Even rounds list only a and odd rounds list both, so b is stopped and listed again while
    // turns and calls are using it.
    for (int i = 0; i < 10; ++i) pool->SetServers(i % 2 ? both : one);
  });
  for (auto& t : threads) t.join();
  // How many calls succeed depends on how the threads interleave, so the test asks only for at
  // least one.
  EXPECT_GT(answered.load(), 0);
  // With the other threads joined, one quiet turn must bring both servers up, whatever state the
  // races left behind.
  pool->SetServers(both);
  turn(*pool, allowAll());
  for (const auto& s : pool->List()) EXPECT_EQ(s.state, kStateConnected) << s.id;
  pool->Shutdown();
}

TEST(MCPPool, SanitizeName) {
  // Trimming comes first, so outer blanks leave no underscores and a text of blanks falls back to
  // "server". Lower-casing covers letters beyond ASCII, and dots and slashes are kept.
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
