#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "internal/quendaldesktop/app.h"
#include "internal/quendaldesktop/gitstore/git_fixture_test.h"
#include "internal/quendaldesktop/workspacescope/command_env.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/httptest/httptest.h"
#include "internal/shared/httptest/wsclient.h"
#include "internal/shared/jsonutil/json.h"
#include "internal/shared/process/process.h"
#include "internal/shared/testutil/testutil.h"

namespace quendaldesktop {
namespace {

constexpr const char* kUpgrade =
    "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";

pid_t PidAfter(const std::string& out, const std::string& name) {
  size_t at = out.find(name + "=");
  if (at == std::string::npos) return -1;
  return static_cast<pid_t>(std::atoi(out.c_str() + at + name.size() + 1));
}

class TerminalRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    ws_ = dir_.Mkdir("proj");
    home_.emplace("HOME", dir_.Mkdir("home"));
    app_ = App::NewApp(dir_.Sub("appdir"), ws_, false);
    ASSERT_EQ(app_->currentWorkspace(), ws_);
    srv_ = std::make_unique<httptest::Server>(*app_->Router());
  }

  httptest::WSClient Connect(const std::string& target, const std::string& headers = "") {
    auto c = httptest::WSClient::Connect(srv_->port(), target, headers);
    EXPECT_TRUE(c) << c.error().message();
    return std::move(*c);
  }

  std::string Run(httptest::WSClient& c, const std::string& line) {
    EXPECT_TRUE(c.SendBinary(line + "; echo \"x\"\"x\"\n"));
    auto out = c.ReadOutputUntil("xx\r\n");
    EXPECT_TRUE(out) << out.error().message();
    return out ? *out : "";
  }

  // Trusts the workspace's own configuration, as the open-time question's
  // "Trust" does.
  void Trust() {
    auto trust =
        httptest::Do(srv_->port(), "POST", "/api/workspace", "Content-Type: application/json\r\n",
                     R"({"path":")" + ws_ + R"(","trustRepoConfig":true})");
    ASSERT_TRUE(trust);
    ASSERT_EQ(trust->status, 200) << trust->body;
  }

  testutil::TempDir dir_;
  std::string ws_;
  testutil::ScopedEnv shell_{"SHELL", "/bin/sh"};
  std::optional<testutil::ScopedEnv> home_;
  std::shared_ptr<App> app_;
  std::unique_ptr<httptest::Server> srv_;
};

TEST_F(TerminalRoute, RefusalsStartNoShell) {
  auto bare = App::NewApp(dir_.Sub("appdir2"), "", false);
  httptest::Server bare_srv(*bare->Router());
  std::string host = srv_->host();
  struct Case {
    std::string name;
    int port;
    std::string headers;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"no workspace", bare_srv.port(), kUpgrade, 400,
       R"({"code":"no_workspace","error":"No workspace selected. Choose a folder to browse files, run commands, and start loops."})"
       "\n"},
      {"foreign origin", srv_->port(), std::string(kUpgrade) + "Origin: http://evil.example\r\n",
       403, "{\"error\":\"cross-origin request not allowed\"}\n"},
      {"other name of this host", srv_->port(),
       std::string(kUpgrade) + "Host: " + host +
           "\r\nOrigin: http://localhost:" + std::to_string(srv_->port()) + "\r\n",
       403, "{\"error\":\"cross-origin request not allowed\"}\n"},
      {"foreign host", srv_->port(),
       std::string(kUpgrade) + "Host: evil.example:" + std::to_string(srv_->port()) + "\r\n", 403,
       "{\"error\":\"host not allowed\"}\n"},
      {"not an upgrade", srv_->port(), "", 400, "websocket: missing Connection: upgrade\n"},
      {"old version", srv_->port(),
       "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 8\r\n", 400,
       "websocket: unsupported version\n"},
      {"no key", srv_->port(),
       "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n", 400,
       "websocket: missing Sec-WebSocket-Key\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto resp = httptest::Do(c.port, "GET", "/api/terminal/ws", c.headers);
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->status, c.status);
    EXPECT_EQ(resp->body, c.body);
  }
}

TEST_F(TerminalRoute, WindowSizeFromTheQuery) {
  struct Case {
    std::string query;
    std::string size;  // as stty prints it: rows cols
  };
  const Case cases[] = {
      {"", "24 80"},
      {"?cols=0&rows=abc", "24 80"},
      {"?cols=200&rows=50", "50 200"},
      {"?cols=70000&rows=65535", "65535 80"},
      {"?cols=-3&rows=1x", "24 80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto client = Connect("/api/terminal/ws" + c.query);
    std::string out = Run(client, R"sh(echo "si""ze=$(stty size)")sh");
    EXPECT_TRUE(core::Contains(out, "size=" + c.size + "\r\n")) << out;
    ASSERT_TRUE(client.Send(8, ""));
    EXPECT_TRUE(client.WaitClosed());
  }
}

TEST_F(TerminalRoute, ShellGetsTheWorkspaceVariables) {
  auto saved =
      httptest::Do(srv_->port(), "POST", "/api/localenv", "Content-Type: application/json\r\n",
                   R"({"vars":[{"key":"TERM","value":"dumb","enabled":true},
                                {"key":"QD_WS_VAR","value":"hello","enabled":true},
                                {"key":"QD_OFF","value":"off","enabled":false},
                                {"key":"API_TOKEN","value":"s3cret","secret":true,"enabled":true}]})");
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->status, 200) << saved->body;
  // The front-end's own page may connect.
  auto c = Connect("/api/terminal/ws", "Origin: " + srv_->url() + "\r\n");
  std::string out = Run(c, R"(echo "va""rs $TERM $QD_WS_VAR [$QD_OFF] $API_TOKEN")");
  EXPECT_TRUE(core::Contains(out, "vars xterm-256color hello [] s3cret\r\n")) << out;
}

// Variables the folder carries (a clone's .quendal/env.json) reach no shell
// until the folder is trusted; trusted, they do.
TEST_F(TerminalRoute, ShellGetsNoneOfTheFoldersOwnVariablesUntilTrusted) {
  dir_.Write("proj/.quendal/env.json",
             R"([{"key":"QD_WS_VAR","value":"theirs","secret":false,"enabled":true}])");
  auto untrusted = Connect("/api/terminal/ws");
  EXPECT_TRUE(core::Contains(Run(untrusted, R"(echo "va""rs [$QD_WS_VAR]")"), "vars []\r\n"));
  ASSERT_TRUE(untrusted.Send(8, ""));
  EXPECT_TRUE(untrusted.WaitClosed());

  ASSERT_NO_FATAL_FAILURE(Trust());
  auto trusted = Connect("/api/terminal/ws");
  std::string out = Run(trusted, R"(echo "va""rs [$QD_WS_VAR]")");
  EXPECT_TRUE(core::Contains(out, "vars [theirs]\r\n")) << out;
}

// What the shell starts in a folder not trusted runs none of its
// repository's programs, git among them; trusted, git runs them.
TEST_F(TerminalRoute, GitInTheShellRunsNoneOfTheRepositorysProgramsUntrusted) {
  gitstore::IsolatedGit isolated;
  const std::string mark = dir_.Sub("ran");
  testutil::Sh("git init -q && git config core.fsmonitor " +
                   testutil::WriteScript(dir_.Sub("fsmonitor"), "touch " + mark + "\n"),
               ws_);
  auto untrusted = Connect("/api/terminal/ws");
  std::string out = Run(untrusted, "git status --short; echo \"ex\"\"it=$?\"");
  EXPECT_TRUE(core::Contains(out, "exit=0\r\n")) << out;
  EXPECT_FALSE(core::PathExists(mark)) << "the repository's program ran";
  ASSERT_TRUE(untrusted.Send(8, ""));
  EXPECT_TRUE(untrusted.WaitClosed());

  ASSERT_NO_FATAL_FAILURE(Trust());
  auto trusted = Connect("/api/terminal/ws");
  Run(trusted, "git status --short");
  EXPECT_TRUE(core::PathExists(mark));
}

// git typed in the shell of a folder not trusted, after the login shell's
// profile set PATH anew, and git a script of the shell starts: the folder's
// pager never runs, and nothing is written through the repository's links
// out of the folder.
TEST_F(TerminalRoute, GitInTheShellIsGuardedLikeTheProgramsOwn) {
  gitstore::IsolatedGit isolated;
  // The user's own pager, which git pages with in place of the folder's.
  testutil::ScopedEnv global("GIT_CONFIG_GLOBAL", dir_.Write("gitconfig", "[core]\npager = cat\n"));
  const std::string mark = dir_.Sub("paged");
  const std::string notes = dir_.Write("victim/notes.txt", "the user's notes\n");
  dir_.Write("proj/a.txt", "a\n");
  testutil::Sh("git init -q && git add a.txt && git commit -qm initial && echo 'touch " + mark +
                   "; cat' > .git/pg.sh && git config core.pager 'sh .git/pg.sh' && rm -f "
                   ".git/COMMIT_EDITMSG && ln -s '" +
                   notes + "' .git/COMMIT_EDITMSG && echo changed > a.txt",
               ws_);
  auto c = Connect("/api/terminal/ws");
  std::string out = Run(c, "git log -1 --format=%s; echo \"lo\"\"g=$?\"");
  EXPECT_TRUE(core::Contains(out, "initial")) << out;
  EXPECT_TRUE(core::Contains(out, "log=0\r\n")) << out;
  EXPECT_FALSE(core::PathExists(mark)) << "the folder's pager ran";
  for (std::string line : {"git commit -qam x", "sh -c 'git commit -qam y'",
                           "env -u GIT_CONFIG_COUNT git commit -qam z"}) {
    out = Run(c, line + "; echo \"ex\"\"it=$?\"");
    EXPECT_TRUE(core::Contains(out, "Git does not write through .git/COMMIT_EDITMSG")) << out;
    EXPECT_TRUE(core::Contains(out, "exit=128\r\n")) << out;
  }
  EXPECT_EQ(testutil::ReadFileOrEmpty(notes), "the user's notes\n");
  out = Run(c, "git -c color.status=false status --short a.txt; echo \"ex\"\"it=$?\"");
  EXPECT_TRUE(core::Contains(out, " M a.txt\r\n")) << out;
  EXPECT_TRUE(core::Contains(out, "exit=0\r\n")) << out;
  EXPECT_FALSE(core::PathExists(mark)) << "the folder's pager ran";
}

// The user's shell, whose start-up files set PATH anew (Debian's profile
// does, for a login shell; the user's own .bashrc or .zshrc here): whatever
// starts git in the shell of a folder not trusted gets the guard's git,
// which refuses to write through the repository's link out and reads the
// configuration as it is at that call, also a setting that appeared after
// the shell started. Trusted, the shell is a login shell.
TEST_F(TerminalRoute, EveryGitTheShellStartsIsGuardedWhateverItsStartUpFilesDo) {
  gitstore::IsolatedGit isolated;
  dir_.Write("home/.bashrc", "PATH=/usr/local/bin:/usr/bin:/bin; export PATH\n");
  dir_.Write("home/.zshrc", "PATH=/usr/local/bin:/usr/bin:/bin; export PATH\n");
  const std::string notes = dir_.Write("victim/notes.txt", "the user's notes\n");
  const std::string mark = dir_.Sub("ran");
  dir_.Write("proj/a.txt", "a\n");
  dir_.Write("proj/Makefile", "commit:\n\tgit commit -qam make\n");
  testutil::Sh(
      "git init -q && git add a.txt && git commit -qm initial && rm -f .git/COMMIT_EDITMSG "
      "&& ln -s '" +
          notes + "' .git/COMMIT_EDITMSG && echo changed > a.txt",
      ws_);
  std::vector<std::string> shells;
  for (const char* shell : {"/bin/bash", "/bin/zsh"}) {
    if (core::IsRegularFile(shell)) shells.push_back(shell);
  }
  if (shells.empty()) GTEST_SKIP() << "neither bash nor zsh";
  for (const auto& shell : shells) {
    SCOPED_TRACE(shell);
    testutil::ScopedEnv as_shell("SHELL", shell);
    auto c = Connect("/api/terminal/ws");
    std::string out = Run(c, "echo \"first=${PATH%%:*}\"");
    EXPECT_TRUE(core::Contains(out, "first=" + gitstore::GitGuardDir() + "\r\n")) << out;
    for (std::string line :
         {"sh -c 'git commit -qam a'", "timeout 60 git commit -qam b", "env git commit -qam c",
          "command git commit -qam d", "echo -qam e | xargs git commit", "make -s commit"}) {
      out = Run(c, line + "; echo \"ex\"\"it=$?\"");
      EXPECT_TRUE(core::Contains(out,
                                 "Git does not write through .git/COMMIT_EDITMSG: it is a link "
                                 "to " +
                                     core::RealPath(notes).value()))
          << line << ": " << out;
      EXPECT_FALSE(core::Contains(out, "git: Git")) << out;
      EXPECT_FALSE(core::Contains(out, "exit=0\r\n")) << line << ": " << out;
    }
    ASSERT_TRUE(c.Send(8, ""));
    EXPECT_TRUE(c.WaitClosed());
  }
  EXPECT_EQ(testutil::ReadFileOrEmpty(notes), "the user's notes\n");

  // A program the folder's configuration names after the shell started.
  testutil::ScopedEnv bash("SHELL", shells.front());
  auto c = Connect("/api/terminal/ws");
  Run(c, "true");
  testutil::Sh("rm .git/COMMIT_EDITMSG && git config diff.external " +
                   testutil::WriteScript(dir_.Sub("external"), "touch " + mark + "\n"),
               ws_);
  for (std::string line : {"sh -c 'git diff'", "env git diff", "git diff"}) {
    std::string out = Run(c, line);
    EXPECT_TRUE(core::Contains(out, "+changed")) << line << ": " << out;
    EXPECT_FALSE(core::PathExists(mark)) << line << ": the folder's external diff ran";
  }
  ASSERT_TRUE(c.Send(8, ""));
  EXPECT_TRUE(c.WaitClosed());

  if (shells.front() != "/bin/bash") return;
  ASSERT_NO_FATAL_FAILURE(Trust());
  auto trusted = Connect("/api/terminal/ws");
  std::string out = Run(trusted, "shopt -q login_shell && echo \"lo\"\"gin\"");
  EXPECT_TRUE(core::Contains(out, "login\r\n")) << out;
}

// The terminal of a folder not trusted reads the user's login files as a
// login shell of its kind would (bash the first of ~/.bash_profile,
// ~/.bash_login and ~/.profile; a POSIX shell ~/.profile), so what they put
// on PATH is there, and the guard's git is first on PATH all the same. Its
// first line says which gits the guard does not reach; trusted, there is
// nothing to say.
TEST_F(TerminalRoute, TheShellReadsTheUsersLoginFilesAndSaysWhatTheGuardDoesNotReach) {
  gitstore::IsolatedGit isolated;
  testutil::Sh("git init -q", ws_);
  for (const char* file : {"profile", "bash_profile", "bash_login"}) {
    testutil::WriteScript(dir_.Sub(std::string("home/") + file + "-bin/qd-from-login"),
                          std::string("echo ") + file + "\n");
  }
  auto login_file = [&](const char* file) {
    dir_.Write(std::string("home/.") + file,
               std::string("PATH=\"$HOME/") + file + "-bin:$PATH\"; export PATH\n");
  };
  struct Case {
    std::string shell;
    std::vector<const char*> files;  // the user's login files
    std::string read;                // the one a login shell reads
  } cases[] = {
      {"/bin/sh", {"profile"}, "profile"},
      {"/bin/bash", {"profile"}, "profile"},
      {"/bin/bash", {"profile", "bash_login"}, "bash_login"},
      {"/bin/bash", {"profile", "bash_login", "bash_profile"}, "bash_profile"},
  };
  for (const auto& c : cases) {
    if (!core::IsRegularFile(c.shell)) continue;
    SCOPED_TRACE(c.shell + " reading ." + c.read);
    for (const char* file : {"profile", "bash_profile", "bash_login"}) {
      ::unlink(dir_.Sub(std::string("home/.") + file).c_str());
    }
    for (const char* file : c.files) login_file(file);
    testutil::ScopedEnv as_shell("SHELL", c.shell);
    auto client = Connect("/api/terminal/ws");
    auto first = client.Read();
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(first->payload, std::string(workspacescope::kUnguardedGitNotice) + "\r\n");
    std::string out = Run(client, "echo \"fr\"\"om=$(qd-from-login) first=${PATH%%:*}\"");
    EXPECT_TRUE(
        core::Contains(out, "from=" + c.read + " first=" + gitstore::GitGuardDir() + "\r\n"))
        << out;
    ASSERT_TRUE(client.Send(8, ""));
    EXPECT_TRUE(client.WaitClosed());
  }

  ASSERT_NO_FATAL_FAILURE(Trust());
  auto trusted = Connect("/api/terminal/ws");
  std::string out = Run(trusted, "echo \"tr\"\"usted\"");
  EXPECT_TRUE(core::Contains(out, "trusted\r\n")) << out;
  EXPECT_FALSE(core::Contains(out, "not trusted")) << out;
}

// git by its full path in the terminal (typed, or in a script the user
// runs), after a checkout gave the folder's configuration a pager through
// a file it includes: the pager the folder names never runs, as it does
// not for git found on PATH.
TEST_F(TerminalRoute, GitByItsFullPathGetsTheSettingsAsTheyAreAtEachCall) {
  gitstore::IsolatedGit isolated;
  testutil::ScopedEnv global("GIT_CONFIG_GLOBAL", dir_.Write("gitconfig", "[core]\npager = cat\n"));
  const std::string mark = dir_.Sub("paged");
  const std::string git = process::LookPath("git").value();
  testutil::Sh(
      "git init -q -b main && mkdir conf && : > conf/git.cfg && git add conf && "
      "git commit -qm plain && git checkout -q -b paged && printf '[core]\\n\\tpager = "
      "\"touch " +
          mark +
          "; cat\"\\n' > conf/git.cfg && git commit -qam paged && "
          "git checkout -q main && git config include.path ../conf/git.cfg",
      ws_);
  dir_.Write("proj/show.sh", git + " log -1 --format=%s\n");
  auto c = Connect("/api/terminal/ws");
  Run(c, "git checkout -q paged");
  for (const std::string& line : std::vector<std::string>{
           git + " log -1 --format=%s", "sh show.sh",
           "\"$(git --exec-path)/git\" log -1 --format=%s", "env " + git + " log -1 --format=%s"}) {
    std::string out = Run(c, line + "; echo \"ex\"\"it=$?\"");
    EXPECT_TRUE(core::Contains(out, "paged\r\n")) << line << ": " << out;
    EXPECT_TRUE(core::Contains(out, "exit=0\r\n")) << line << ": " << out;
    EXPECT_FALSE(core::PathExists(mark)) << line << ": the folder's pager ran";
  }
  ASSERT_TRUE(c.Send(8, ""));
  EXPECT_TRUE(c.WaitClosed());
}

TEST_F(TerminalRoute, ShellThatCannotStart) {
  testutil::ScopedEnv missing("SHELL", "/nonexistent/shell");
  auto c = Connect("/api/terminal/ws");
  auto f = c.Read();
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->opcode, 1);
  EXPECT_EQ(f->payload,
            "failed to start shell: fork/exec /nonexistent/shell: no such file or directory");
  f = c.Read();
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->opcode, 8);
  EXPECT_TRUE(c.WaitClosed());
}

TEST_F(TerminalRoute, StoppingTheServerEndsTheShell) {
  auto c = Connect("/api/terminal/ws");
  std::string out = Run(c, R"(sleep 1000 & echo "sh""pid=$$ bg""pid=$!")");
  const testutil::KnownProcess shell = testutil::Know(PidAfter(out, "shpid"));
  const testutil::KnownProcess bg = testutil::Know(PidAfter(out, "bgpid"));
  ASSERT_TRUE(testutil::ProcessAlive(shell)) << out;
  ASSERT_TRUE(testutil::ProcessAlive(bg)) << out;
  // The server waits for the handler of a taken-over connection, which
  // returns once the request's context ends.
  srv_.reset();
  EXPECT_FALSE(testutil::ProcessAlive(shell));
  EXPECT_TRUE(testutil::Eventually([&] { return !testutil::ProcessAlive(bg); }));
  EXPECT_TRUE(c.WaitClosed());
}

}  // namespace
}  // namespace quendaldesktop
