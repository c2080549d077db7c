#include "internal/quendaldesktop/workspacescope/command_env.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "internal/quendaldesktop/commandrunner/commandrunner.h"
#include "internal/quendaldesktop/gitstore/git_fixture_test.h"
#include "internal/shared/core/environ.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/process/process.h"
#include "internal/shared/testutil/testutil.h"

namespace quendaldesktop::workspacescope {
namespace {

// A repository whose own configuration has git run a program that leaves a
// mark, and a git first on PATH that writes down every run before it runs
// the real one.
class CommandEnvTest : public gitstore::GitTest {
 protected:
  void SetUp() override {
    ws_ = InitRepo("ws", {{"a.txt", "a\n"}});
    mark_ = tmp_.Sub("ran");
    Git(ws_, "config core.fsmonitor " +
                 testutil::WriteScript(tmp_.Sub("fsmonitor"), "touch " + mark_ + "\n"));
    tmp_.Write("ws/a.txt", "changed\n");
    const std::string real = process::LookPath("git").value();
    log_ = tmp_.Sub("git-runs.log");
    std::string bin = tmp_.Mkdir("bin");
    testutil::WriteScript(bin + "/git", "echo \"$*\" >> " + log_ + "\nexec " + real + " \"$@\"\n");
    path_.emplace("PATH", bin + ":" + core::Getenv("PATH"));
    // Readings of files written just now are kept too.
    gitstore::SetConfigSettleTime(std::chrono::nanoseconds(0));
  }
  void TearDown() override { gitstore::SetConfigSettleTime(gitstore::kConfigSettleTime); }

  commandrunner::Result Run(bool trusted, commandrunner::Request req) {
    commandrunner::Runner runner(ws_);
    GuardCommands(runner, trusted);
    auto [res, st] = runner.Run(ctx(), req);
    EXPECT_TRUE(st) << st.error().message();
    return res;
  }
  // The git runs written down so far.
  std::vector<std::string> Runs() const {
    std::vector<std::string> lines = core::Split(testutil::ReadFileOrEmpty(log_), "\n");
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
  }
  bool Ran() {
    bool ran = ::access(mark_.c_str(), F_OK) == 0;
    ::unlink(mark_.c_str());
    return ran;
  }

  std::string ws_, mark_, log_;
  std::optional<testutil::ScopedEnv> path_;
};

// The guard costs a program no git of its own once the configuration's
// reading is kept: counted, every git the server starts passes the git
// first on PATH.
TEST_F(CommandEnvTest, AProgramStartsNoGitOnceTheReadingIsKept) {
  EXPECT_EQ(Run(false, {.command = "ls"}).exit_code, 0);
  const size_t read = Runs().size();
  EXPECT_GT(read, 0u) << "the guard was read without git";
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Run(false, {.command = "ls"}).exit_code, 0);
    EXPECT_EQ(Run(false, {.command = "true"}).exit_code, 0);
  }
  EXPECT_EQ(Runs().size(), read) << core::Join(Runs(), "\n");

  // git itself: its own run, once what it reads besides is kept.
  EXPECT_EQ(Run(false, {.command = "git", .args = {{"status", "--short"}}}).exit_code, 0);
  const size_t before = Runs().size();
  auto status = Run(false, {.command = "git", .args = {{"status", "--short"}}});
  EXPECT_EQ(status.stdout_text, " M a.txt\n");
  std::vector<std::string> runs = Runs();
  EXPECT_EQ(std::vector<std::string>(runs.begin() + before, runs.end()),
            std::vector<std::string>{"status --short"});

  // Trusted, nothing is read for a program.
  const size_t trusted_before = Runs().size();
  EXPECT_EQ(Run(true, {.command = "ls"}).exit_code, 0);
  EXPECT_EQ(Runs().size(), trusted_before);
  EXPECT_FALSE(Ran()) << "the repository's program ran";
}

// A program that starts git keeps the git settings the user gave the
// workspace's variables: the guard's come after them.
TEST_F(CommandEnvTest, TheUsersOwnGitSettingsStayUnderTheGuard) {
  auto res =
      Run(false,
          {.command = "sh",
           .args = {{"-c", "git config qd.mine && git status --short"}},
           .env = {"GIT_CONFIG_COUNT=1", "GIT_CONFIG_KEY_0=qd.mine", "GIT_CONFIG_VALUE_0=kept"}});
  EXPECT_EQ(res.exit_code, 0) << res.stderr_text;
  EXPECT_EQ(res.stdout_text, "kept\n M a.txt\n");
  EXPECT_FALSE(Ran()) << "the repository's program ran";
}

// A configuration git will not read refuses every program untrusted, as it
// refuses git; without git on PATH there is none to guard.
TEST_F(CommandEnvTest, WhereTheGuardCannotBeRead) {
  auto listed = CommandEnv(ctx(), "ls", ws_, {"A=1"}, false);
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_NE(core::Join(*listed, "\n").find("GIT_CONFIG_VALUE_0=false"), std::string::npos)
      << core::Join(*listed, "\n");

  tmp_.Write("ws/.git/config", "[core\n");
  commandrunner::Runner runner(ws_);
  GuardCommands(runner, false);
  auto [res, st] = runner.Run(ctx(), {.command = "touch", .args = {{tmp_.Sub("touched")}}});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("read git config: ")) << st.error().message();
  EXPECT_FALSE(core::PathExists(tmp_.Sub("touched")));
  auto trusted = CommandEnv(ctx(), "ls", ws_, {"A=1"}, true);
  ASSERT_TRUE(trusted) << trusted.error().message();
  EXPECT_EQ(*trusted, std::vector<std::string>{"A=1"});

  testutil::ScopedEnv no_git("PATH", tmp_.Mkdir("empty"));
  auto bare = CommandEnv(ctx(), "ls", ws_, {"A=1"}, false);
  ASSERT_TRUE(bare) << bare.error().message();
  EXPECT_EQ(*bare, std::vector<std::string>{"A=1"});
}

}  // namespace
}  // namespace quendaldesktop::workspacescope
