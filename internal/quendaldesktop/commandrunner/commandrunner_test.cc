#include "internal/quendaldesktop/commandrunner/commandrunner.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "internal/shared/core/environ.h"
#include "internal/shared/core/files.h"
#include "internal/shared/testutil/testutil.h"

namespace commandrunner {
namespace {

using namespace std::chrono_literals;

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ws_ = tmp_.path();
    mkdir((ws_ + "/sub").c_str(), 0755);
    bin_ = ws_ + "/.bin";
    mkdir(bin_.c_str(), 0755);
    old_path_ = core::Getenv("PATH");
    core::Setenv("PATH", bin_ + ":" + old_path_);
  }
  void TearDown() override { core::Setenv("PATH", old_path_); }

  void Tool(const std::string& name, const std::string& body) {
    std::string p = bin_ + "/" + name;
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    chmod(p.c_str(), 0755);
  }

  std::pair<Result, core::Status> Run(Request r) {
    return Runner(ws_).Run(core::Context::Background(), r);
  }

  testutil::TempDir tmp_;
  std::string ws_, bin_, old_path_;
};

TEST(Runner, ClampTimeout) {
  EXPECT_EQ(ClampTimeout(0), 120s);
  EXPECT_EQ(ClampTimeout(-5), 120s);
  EXPECT_EQ(ClampTimeout(10000), 600s);
  EXPECT_EQ(ClampTimeout(30), 30s);
}

TEST(Runner, RedactRules) {
  struct Case {
    std::vector<std::string> values;
    std::string in, want;
  } cases[] = {
      {{"abc", " abcd "}, "key abc and abcd abcd", "key abc and •••• ••••"},
      {{}, "x", "x"},
      // A short value is masked where it stands whole, never inside words.
      {{"p", "pass"}, "podman password pass", "podman password ••••"},
      {{"hunter22"}, "id=xhunter22", "id=x••••"},
      // Secret forms whatever the list holds.
      {{}, "postgres://u:p@ss-secret@db.example/app", "postgres://u:••••@db.example/app"},
      {{}, "GET /r.git?private_token=t0k3n-value", "GET /r.git?private_token=••••"},
  };
  for (const auto& c : cases) EXPECT_EQ(Redact(c.in, c.values), c.want) << c.in;
}

TEST_F(RunnerTest, RefusedRequests) {
  struct Case {
    Request req;
    std::string err;
  } cases[] = {
      {{.command = "  "}, "command is required"},
      {{.command = "npm run build"},
       "invalid command name: \"npm run build\" (the program and its arguments go apart: "
       "command \"npm\", args [\"run\", \"build\"]; no shell runs it)"},
      {{.command = "python3 test_calc.py", .args = std::vector<std::string>{"-v"}},
       "invalid command name: \"python3 test_calc.py\" (the program and its arguments go "
       "apart: command \"python3\", args [\"test_calc.py\", \"-v\"]; no shell runs it)"},
      {{.command = "./build.sh --fast"}, "invalid command name: \"./build.sh --fast\""},
      {{.command = "./build.sh"}, "invalid command name: \"./build.sh\""},
      // Quoted words are split as a shell would split them.
      {{.command = R"(grep -n "foo bar" 'a b.txt' c\ d)"},
       R"(invalid command name: "grep -n \"foo bar\" 'a b.txt' c\\ d" (the program and its )"
       R"(arguments go apart: command "grep", args ["-n", "foo bar", "a b.txt", "c d"]; no )"
       R"(shell runs it))"},
      {{.command = R"(git commit -m "it's \"done\"")"},
       R"(invalid command name: "git commit -m \"it's \\\"done\\\"\"" (the program and its )"
       R"(arguments go apart: command "git", args ["commit", "-m", "it's \"done\""]; no shell )"
       R"(runs it))"},
      // Pipes, lists and redirections are no program's arguments.
      {{.command = "ls -la | grep x"},
       "invalid command name: \"ls -la | grep x\" (no shell runs it, so a pipe, a list of "
       "commands or a redirection cannot be given: run each program as a command of its own, "
       "with its arguments in args)"},
      {{.command = "a;b"},
       "invalid command name: \"a;b\" (no shell runs it, so a pipe, a list of commands or a "
       "redirection cannot be given: run each program as a command of its own, with its "
       "arguments in args)"},
      {{.command = "make test && make lint > out.txt"},
       "invalid command name: \"make test && make lint > out.txt\" (no shell runs it, so a pipe, "
       "a list of commands or a redirection cannot be given: run each program as a command of "
       "its own, with its arguments in args)"},
      // What only a shell expands is not split into a promise it keeps.
      {{.command = R"(echo "$HOME" *.txt)"},
       R"(invalid command name: "echo \"$HOME\" *.txt" (no shell runs it, so nothing is )"
       R"(expanded: give the program in command and each argument in args as the program )"
       R"(should receive it))"},
      {{.command = "cat 'unclosed"}, "invalid command name: \"cat 'unclosed\""},
      {{.command = "echo 'a|b' \"c;d\""},
       R"(invalid command name: "echo 'a|b' \"c;d\"" (the program and its arguments go apart: )"
       R"(command "echo", args ["a|b", "c;d"]; no shell runs it))"},
      {{.command = "curl", .require_allowed = true}, "command \"curl\" is not allowed"},
      {{.command = "./x", .require_allowed = true}, "command \"./x\" is not allowed"},
      {{.command = "true", .cwd = "../other"}, "path escapes the workspace: \"../other\""},
  };
  for (auto& c : cases) {
    auto [res, st] = Run(c.req);
    ASSERT_FALSE(st) << c.err;
    EXPECT_EQ(st.error().message(), c.err);
    EXPECT_EQ(res.exit_code, 0);
    EXPECT_EQ(res.cwd, "");
    EXPECT_EQ(res.finished_at, "");
    EXPECT_EQ(res.id.size(), 36u);
  }
}

TEST_F(RunnerTest, RunsInConfinedFolderWithExitCode) {
  Tool("where", "pwd; exit 3");
  auto [res, st] = Run({.command = " where ", .args = std::vector<std::string>{}, .cwd = "sub"});
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(res.command, "where");
  EXPECT_EQ(res.exit_code, 3);
  EXPECT_EQ(res.stdout_text, ws_ + "/sub\n");
  EXPECT_EQ(res.cwd, ws_ + "/sub");
  EXPECT_TRUE(res.args && res.args->empty());
  EXPECT_EQ(jsonutil::Marshal(ToJson(Result{})).find("\"args\":null") != std::string::npos, true);
  EXPECT_TRUE(res.started_at.ends_with("Z"));
}

TEST_F(RunnerTest, MissingExecutableIsAStartError) {
  auto [res, st] = Run({.command = "qd-no-such-tool"});
  ASSERT_FALSE(st);
  EXPECT_EQ(res.exit_code, -1);
  EXPECT_FALSE(res.timed_out);
  EXPECT_NE(res.finished_at, "");
}

TEST_F(RunnerTest, OutputCapAndMarker) {
  Tool("exact", "head -c 262144 /dev/zero | tr '\\0' a");
  Tool("over", "head -c 262145 /dev/zero | tr '\\0' a");
  auto [exact, s1] = Run({.command = "exact"});
  EXPECT_EQ(exact.stdout_text, std::string(262144, 'a'));
  auto [over, s2] = Run({.command = "over"});
  EXPECT_EQ(over.stdout_text, std::string(262144, 'a') + std::string(kTruncatedMarker));
}

TEST_F(RunnerTest, SecretsAreMaskedInOutputArgsAndAcrossTheCut) {
  Tool("leak",
       "echo \"token=$1 env=$QD_SECRET\"; head -c 262140 /dev/zero | tr '\\0' a; printf "
       "'SUPERSECRET'");
  Request r{.command = "leak",
            .args = std::vector<std::string>{"SUPERSECRET"},
            .env = {"QD_SECRET=SUPERSECRET"},
            .redact = {"SUPERSECRET"}};
  auto [res, st] = Run(r);
  ASSERT_TRUE(st);
  EXPECT_EQ(res.stdout_text.find("SUPER"), std::string::npos) << "secret prefix leaked at the cut";
  EXPECT_TRUE(res.stdout_text.starts_with("token=•••• env=••••\n"));
  EXPECT_TRUE(res.stdout_text.ends_with(kTruncatedMarker));
  EXPECT_EQ((*res.args)[0], "••••");
}

// What a command prints passes the one masker whole: named secrets (as
// deployments mask them), every key form, and the rest of a token that an
// imported secret only begins.
TEST_F(RunnerTest, OutputLinesMaskedByNameFormAndValue) {
  const std::string hf = "hf_AbCdEfGhIjKlMnOpQrStUvWxYz01234567";
  const std::string pat = "github_pat_11ABCDEFG0123456789abc_0123456789abcdefghijklmnopqrstuvwxyz";
  struct Case {
    std::string printed, shown;
  } cases[] = {
      {"DB_PASSWORD=hunter2", "DB_PASSWORD= ••••"},
      {"API_KEY=abc123", "API_KEY= ••••"},
      {"export AWS_SECRET_ACCESS_KEY=wJalrXUtnFEMI", "export AWS_SECRET_ACCESS_KEY= ••••"},
      {R"({"user": "bob", "password": "p w"})", R"({"user": "bob", "password": "••••"})"},
      {"HUGGINGFACE_TOKEN=" + hf, "HUGGINGFACE_TOKEN=••••"},
      {"using " + hf + " and " + pat, "using •••• and ••••"},
      {"sk-abcdefghijklmnopqrstuvwx", "••••"},
      {"PORT=8080 KEYBOARD=us", "PORT=8080 KEYBOARD=us"},
  };
  std::string printed, want;
  for (const auto& c : cases) {
    printed += c.printed + "\n";
    want += c.shown + "\n";
  }
  std::ofstream(ws_ + "/out.txt") << printed;
  Tool("show", "cat out.txt");
  auto [res, st] = Run({.command = "show", .redact = {"sk-abcdefghijklmnopqrstuv"}});
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(res.stdout_text, want);
}

TEST_F(RunnerTest, EnvPathDoesNotChangeLookup) {
  Tool("mine", "echo found");
  auto [res, st] = Run({.command = "mine", .env = {"PATH=/custom"}});
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(res.stdout_text, "found\n");
}

// Every command gets what the environment function makes of the request's
// variables for its name and folder, and is refused when that fails;
// without a function the request's variables reach it as they are.
TEST_F(RunnerTest, EveryCommandGetsTheEnvironmentTheFunctionMakes) {
  for (const char* name : {"git", "make", "env"}) {
    Tool(name, "echo \"folder=${FOLDER_VAR-unset} guard=${GUARD_VAR-unset} cwd=$(pwd)\"");
  }
  struct Case {
    std::string command;
    bool hook;
    bool request_env;
    std::string want;
  } cases[] = {
      {"git", true, true, "folder=1 guard=1"},       {"git", true, false, "folder=unset guard=1"},
      {"make", true, true, "folder=1 guard=1"},      {"env", true, false, "folder=unset guard=1"},
      {"make", false, true, "folder=1 guard=unset"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    Runner runner(ws_);
    std::string asked_for;
    if (c.hook) {
      runner.SetCommandEnv(
          [&](const core::ContextPtr&, const std::string& command, const std::string& cwd,
              const std::vector<std::string>& vars) -> core::Result<std::vector<std::string>> {
            asked_for = command + " " + cwd;
            std::vector<std::string> env = c.request_env ? vars : std::vector<std::string>{};
            env.push_back("GUARD_VAR=1");
            return env;
          });
    }
    auto [res, st] =
        runner.Run(core::Context::Background(),
                   {.command = " " + c.command, .cwd = "sub", .env = {"FOLDER_VAR=1"}});
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(res.stdout_text, c.want + " cwd=" + ws_ + "/sub\n");
    EXPECT_EQ(asked_for, c.hook ? c.command + " " + ws_ + "/sub" : "");
  }

  Runner refusing(ws_);
  refusing.SetCommandEnv(
      [](const core::ContextPtr&, const std::string&, const std::string&,
         const std::vector<std::string>&) -> core::Result<std::vector<std::string>> {
        return core::Fail("read git config: exit status 128");
      });
  Tool("mark", "touch \"$PWD/ran\"");
  auto [res, st] = refusing.Run(core::Context::Background(), {.command = "mark"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "read git config: exit status 128");
  EXPECT_EQ(res.exit_code, -1);
  EXPECT_FALSE(core::PathExists(ws_ + "/ran"));
}

TEST_F(RunnerTest, TimeoutKillsScriptAndItsServer) {
  // The server keeps the output open: only killing the whole group ends the
  // run before the server's sleep does.
  Tool("serve", "sleep 300 & " + testutil::RecordLastJob("$PWD/server.pid") + "; wait");
  // The limit must not pass before the script has started its server; on a
  // busy machine that can take longer than a second, so the limit doubles
  // until a run got that far.
  for (int limit = 1;; limit *= 2) {
    SCOPED_TRACE(limit);
    auto start = std::chrono::steady_clock::now();
    auto [res, st] = Run({.command = "serve", .timeout_seconds = limit});
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(limit) + 60s);
    ASSERT_TRUE(st);
    EXPECT_EQ(res.exit_code, -1);
    EXPECT_TRUE(res.timed_out);
    if (!testutil::ReadFileOrEmpty(ws_ + "/server.pid").empty() || limit >= 64) break;
  }
  const testutil::KnownProcess server = testutil::KnownIn(ws_ + "/server.pid");
  ASSERT_GT(server.start, 0u);
  EXPECT_TRUE(testutil::Eventually([&] { return !testutil::ProcessAlive(server); }));
}

TEST_F(RunnerTest, CancelIsNotATimeout) {
  Tool("slow", "sleep 30");
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(200ms);
    c();
  });
  auto [res, st] = Runner(ws_).Run(ctx, {.command = "slow"});
  t.join();
  EXPECT_EQ(res.exit_code, -1);
  EXPECT_FALSE(res.timed_out);
}

}  // namespace
}  // namespace commandrunner
