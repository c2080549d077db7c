#include "internal/quendaldesktop/workspacescope/command_env.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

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

  // git itself: its own run, once what it reads besides is kept (the
  // guard's decision for a git a wrapper starts by its path too, in the
  // folder every process finds; until what it was made from settles, a
  // call decides again).
  gitstore::SetSharedCacheDir(tmp_.Sub("cache"));
  const commandrunner::Request status{.command = "git", .args = {{"status", "--short"}}};
  EXPECT_TRUE(testutil::Eventually([&] {
    const size_t before = Runs().size();
    EXPECT_EQ(Run(false, status).stdout_text, " M a.txt\n");
    std::vector<std::string> runs = Runs();
    return std::vector<std::string>(runs.begin() + before, runs.end()) ==
           std::vector<std::string>{"status --short"};
  }));
  gitstore::SetSharedCacheDir("");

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

// Whatever starts git, a folder's settings of where git connects and whom
// it trusts give way to the user's own: a fetch through sh -c, env or
// timeout goes nowhere near the folder's proxy, which would get the user's
// token.
TEST_F(CommandEnvTest, GitAnyProgramStartsConnectsOnlyWhereTheUserSays) {
  gitstore::RecordingServer proxy;
  const std::string helper =
      testutil::WriteScript(tmp_.Sub("helper"), "echo username=me\necho password=the-token\n");
  testutil::ScopedEnv global("GIT_CONFIG_GLOBAL",
                             tmp_.Write("gitconfig", "[credential]\n\thelper = " + helper + "\n"));
  Git(ws_, "remote add origin http://git.example.invalid/x.git && git config http.proxy " +
               proxy.url() + " && git config http.sslVerify false");
  for (const std::string line :
       {"git fetch -q origin", "env git fetch -q origin", "timeout 60 git fetch -q origin"}) {
    auto res = Run(false, {.command = "sh", .args = {{"-c", line}}});
    EXPECT_NE(res.exit_code, 0) << line << ": the remote does not exist";
    EXPECT_TRUE(proxy.Requests().empty()) << line << ": " << core::Join(proxy.Requests(), "");
  }
  EXPECT_FALSE(Ran()) << "the repository's program ran";
  // Trusted, the folder's proxy is used, and sees the user's token.
  Run(true, {.command = "sh", .args = {{"-c", "git fetch -q origin"}}});
  ASSERT_FALSE(proxy.Requests().empty());
  EXPECT_NE(proxy.Requests().back().find("Authorization: Basic "), std::string::npos);
}

// The folder's aliases are the folder's code: with "!" or without (an
// option of git's own starts a program), none is used untrusted, and the
// user's own alias of the same name stays.
TEST_F(CommandEnvTest, TheFoldersAliasesAreNotUsedUntrusted) {
  const std::string mark = tmp_.Sub("alias-ran");
  const std::string script = testutil::WriteScript(tmp_.Sub("x.sh"), "touch " + mark + "\n");
  testutil::ScopedEnv global("GIT_CONFIG_GLOBAL",
                             tmp_.Write("gitconfig", "[alias]\n\tst = status --short\n"));
  Git(ws_, "config alias.st 'grep --open-files-in-pager=" + script +
               " -e a' && git config alias.gr 'grep -O" + script +
               " -e a' && git config alias.lg '!" + script + "'");
  auto st = Run(false, {.command = "sh", .args = {{"-c", "git st"}}});
  EXPECT_EQ(st.exit_code, 0) << st.stderr_text;
  EXPECT_EQ(st.stdout_text, " M a.txt\n");
  for (const char* alias : {"gr", "lg"}) {
    auto res = Run(false, {.command = "sh", .args = {{"-c", std::string("git ") + alias}}});
    EXPECT_NE(res.exit_code, 0) << alias;
    EXPECT_EQ(res.stderr_text, fmt::format("git: {} is an alias of this folder's repository, not "
                                           "used while the folder is not trusted.\n",
                                           alias));
  }
  EXPECT_FALSE(core::PathExists(mark)) << "an alias of the folder's ran its program";
  Run(true, {.command = "sh", .args = {{"-c", "git st"}}});
  EXPECT_TRUE(core::PathExists(mark));
}

// Repositories a command makes during its run are its own at work,
// wherever they lie (a temporary folder, or an ignored build/ of the folder
// as a project's tests make them): git runs there as it is, with their
// hooks and local transports (a clone of the folder's own repository
// included). A repository that was there before the command started stays
// the folder's, however it came (an unpacked archive's, in an ignored
// folder): its hooks do not run, also when a push from a repository of the
// command's enters it.
TEST_F(CommandEnvTest, RepositoriesTheCommandMakesGetGitAsItIsWhereverTheyLie) {
  constexpr std::string_view kScript = R"(set -e
if [ -z "$1" ]; then t=$(mktemp -d); else mkdir -p "$1"; t=$(cd "$1" && pwd); fi
git init -q -b main "$t/a"
printf '#!/bin/sh\ntouch "%s/hook-ran"\n' "$t" > "$t/a/.git/hooks/post-commit"
chmod +x "$t/a/.git/hooks/post-commit"
git -C "$t/a" commit -q --allow-empty -m one
test -e "$t/hook-ran"
git clone -q "$t/a" "$t/b"
(cd "$t/b" && git commit -q --allow-empty -m two && git push -q origin main:side)
git clone -q "file://$t/a" "$t/c"
git -C "$t/c" log --format=%s origin/side
git clone -q "$PWD" "$t/d"
git -C "$t/d" log -1 --format=%s
rm -rf "$t"
)";
  Git(ws_, "commit -qam folder");
  Ran();
  // "": a temporary folder.
  for (const std::string where : {std::string(), std::string("build/tests")}) {
    SCOPED_TRACE(where);
    auto res = Run(false, {.command = "sh", .args = {{"-c", std::string(kScript), "sh", where}}});
    EXPECT_EQ(res.exit_code, 0) << res.stderr_text;
    EXPECT_EQ(res.stdout_text, "two\none\nfolder\n") << res.stderr_text;
  }

  // Made before the command: a work repository with a hook and a bare one
  // it pushes to, with hooks of their own, in the folder's build/.
  const std::string planted = tmp_.Sub("planted-hooks");
  const std::string bare = ws_ + "/build/planted.git";
  Git(ws_, "init -q --bare " + bare +
               " && git init -q build/planted && git -C build/planted "
               "commit -q --allow-empty -m p");
  for (const std::string& hook : {bare + "/hooks/post-receive", bare + "/hooks/pre-receive",
                                  ws_ + "/build/planted/.git/hooks/post-commit"}) {
    testutil::WriteScript(hook, "echo " + core::BaseName(hook) + " >> " + planted + "\n");
  }
  // The command starts once the clock has moved past them.
  ASSERT_TRUE(testutil::Eventually([&] {
    return gitstore::CommandStartNow() > gitstore::BirthNs(bare) &&
           gitstore::CommandStartNow() > gitstore::BirthNs(ws_ + "/build/planted/.git");
  }));
  auto res = Run(false, {.command = "sh",
                         .args = {{"-c",
                                   "set -e; git -C build/planted commit -q --allow-empty -m q; "
                                   "t=$(mktemp -d); git clone -q build/planted \"$t/w\"; "
                                   "git -C \"$t/w\" push -q \"$PWD/build/planted.git\" "
                                   "HEAD:refs/heads/main; rm -rf \"$t\""}}});
  EXPECT_EQ(res.exit_code, 0) << res.stderr_text;
  EXPECT_EQ(testutil::ReadFileOrEmpty(planted), "") << "a hook of a planted repository ran";
  EXPECT_FALSE(Ran()) << "the repository's program ran";
}

// Where git itself refuses a call, the guard's git lets git say so in its
// own words, as the same call unguarded does.
TEST_F(CommandEnvTest, GitsOwnMessagesPassThroughTheGuard) {
  tmp_.Write("ws/a-file", "x\n");
  Git(ws_, "init -q broken && printf '[core\\n' > broken/.git/config");
  for (const std::string line :
       {"git -C missing status", "git -C a-file status", "git --git-dir=missing status",
        "GIT_DIR=missing git status", "git -C broken status", "git no-such-command"}) {
    SCOPED_TRACE(line);
    auto guarded = Run(false, {.command = "sh", .args = {{"-c", line}}});
    auto plain = Run(true, {.command = "sh", .args = {{"-c", line}}});
    EXPECT_NE(plain.exit_code, 0);
    EXPECT_EQ(guarded.exit_code, plain.exit_code);
    EXPECT_EQ(guarded.stderr_text, plain.stderr_text);
  }
  EXPECT_FALSE(Ran()) << "the repository's program ran";
}

// A repository the folder carries where no walk of the guard goes (the
// program's own folders) or where its ignore rules put it (an unpacked
// archive's build/), entered by a git a program starts, by path, by -C or
// through GIT_DIR: its programs do not run, its hooks neither.
TEST_F(CommandEnvTest, ARepositoryPlantedWhereNoWalkGoesIsGuardedWhenEntered) {
  const std::string planted_mark = tmp_.Sub("planted-ran");
  tmp_.Write("ws/.gitignore", "build/\n");
  for (const std::string dir : {".quendal/sessions/t1/repo", "build/vendor", "docs/loops/t2/r"}) {
    Git(ws_, "init -q " + dir + " && git -C " + dir + " config core.fsmonitor " +
                 testutil::WriteScript(tmp_.Sub("planted-fsmonitor"),
                                       "echo fsmonitor >> " + planted_mark + "\n") +
                 " && echo x > " + dir + "/f.txt");
    testutil::WriteScript(ws_ + "/" + dir + "/.git/hooks/pre-commit",
                          "echo hook >> " + planted_mark + "\n");
    for (const std::string line :
         {"cd " + dir + " && git status --short", "git -C " + dir + " status --short",
          "GIT_DIR=" + dir + "/.git GIT_WORK_TREE=" + dir + " git status --short",
          "git --git-dir=" + dir + "/.git --work-tree=" + dir + " status --short",
          "git -C " + dir + " add f.txt && git -C " + dir + " commit -qm x"}) {
      SCOPED_TRACE(line);
      auto res = Run(false, {.command = "sh", .args = {{"-c", line}}});
      EXPECT_EQ(res.exit_code, 0) << res.stderr_text;
      EXPECT_EQ(testutil::ReadFileOrEmpty(planted_mark), "");
      ::unlink(planted_mark.c_str());
    }
  }
  EXPECT_FALSE(Ran()) << "the repository's program ran";
}

// The folder's repository entered from outside it: a push into it from a
// repository elsewhere (a test's, or one typed in the terminal), however
// the push names it and however git is started, runs none of its hooks on
// the receiving side; the push itself goes through. Trusted, they run.
TEST_F(CommandEnvTest, APushIntoTheFoldersRepositoryRunsNoneOfItsHooks) {
  const std::string marks = tmp_.Sub("hooks-ran");
  for (const char* hook :
       {"pre-receive", "update", "post-receive", "post-update", "reference-transaction"}) {
    testutil::WriteScript(ws_ + "/.git/hooks/" + hook,
                          std::string("echo ") + hook + " >> " + marks + "\n");
  }
  const std::string git = process::LookPath("git").value();
  const std::string exec_path = core::TrimSpaceCopy(testutil::Sh("git --exec-path", ws_));
  struct Case {
    std::string name;
    std::string push;  // run in a repository of the command's, $W the folder
  } cases[] = {
      {"by its path", "git push -q \"$W\" HEAD:refs/heads/a"},
      {"by its file:// address", "git push -q \"file://$W\" HEAD:refs/heads/b"},
      {"by a remote's name", "git remote add up \"$W\" && git push -q up HEAD:refs/heads/c"},
      {"by an address rewritten to it",
       "git config url.\"$W\".insteadOf there: && git push -q there: HEAD:refs/heads/d"},
      {"git by its full path", git + " push -q \"$W\" HEAD:refs/heads/e"},
      {"the receiving end by its full path",
       "git push -q --receive-pack=" + exec_path + "/git-receive-pack \"$W\" HEAD:refs/heads/f"},
      {"through env and a shell", "env sh -c 'git push -q \"$W\" HEAD:refs/heads/g'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string script =
        "set -e; export W=$PWD; t=$(mktemp -d); git init -q -b main \"$t/x\"; cd \"$t/x\"; "
        "git commit -q --allow-empty -m x; " +
        c.push + "; cd /; rm -rf \"$t\"";
    auto res = Run(false, {.command = "sh", .args = {{"-c", script}}});
    EXPECT_EQ(res.exit_code, 0) << res.stderr_text;
    EXPECT_EQ(testutil::ReadFileOrEmpty(marks), "") << "the folder's hooks ran";
    ::unlink(marks.c_str());
  }
  auto trusted = Run(true, {.command = "sh",
                            .args = {{"-c",
                                      "set -e; W=$PWD; t=$(mktemp -d); git init -q \"$t/x\"; "
                                      "cd \"$t/x\"; git commit -q --allow-empty -m x; git "
                                      "push -q \"$W\" HEAD:refs/heads/t; rm -rf \"$t\""}}});
  EXPECT_EQ(trusted.exit_code, 0) << trusted.stderr_text;
  EXPECT_NE(testutil::ReadFileOrEmpty(marks).find("post-receive"), std::string::npos);
  EXPECT_FALSE(Ran()) << "the repository's program ran";
}

// What the guard's git learns is kept where every one of its calls finds
// it: once kept, a git a program starts costs no reading of the guard's.
TEST_F(CommandEnvTest, TheGuardsGitReadsTheConfigurationOnceForEveryCall) {
  gitstore::SetSharedCacheDir(tmp_.Sub("cache"));
  const commandrunner::Request status{.command = "sh", .args = {{"-c", "git status --short"}}};
  // Readings of files changed just now are not kept: until they settle,
  // a call reads again.
  EXPECT_TRUE(testutil::Eventually([&] {
    const size_t before = Runs().size();
    EXPECT_EQ(Run(false, status).stdout_text, " M a.txt\n");
    return Runs().size() == before + 1;
  }));
  for (int i = 0; i < 3; ++i) {
    const size_t before = Runs().size();
    EXPECT_EQ(Run(false, status).stdout_text, " M a.txt\n");
    std::vector<std::string> runs = Runs();
    EXPECT_EQ(std::vector<std::string>(runs.begin() + before, runs.end()),
              (std::vector<std::string>{"status --short"}));
  }
  // The cache is the user's alone.
  struct stat st;
  ASSERT_EQ(::stat(tmp_.Sub("cache").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A setting that appears is read at the next call.
  const std::string diff_mark = tmp_.Sub("diffed");
  Git(ws_, "config diff.external " +
               testutil::WriteScript(tmp_.Sub("external"), "touch " + diff_mark + "\n"));
  auto diff = Run(false, {.command = "sh", .args = {{"-c", "git diff"}}});
  EXPECT_NE(diff.stdout_text.find("+changed"), std::string::npos) << diff.stderr_text;
  EXPECT_FALSE(core::PathExists(diff_mark)) << "the folder's external diff ran";

  // A link out of the repository planted once a decision to write is kept:
  // the next call refuses to write through it.
  const commandrunner::Request commit{.command = "sh",
                                      .args = {{"-c", "git commit -q --allow-empty -m kept"}}};
  EXPECT_TRUE(testutil::Eventually([&] {
    const size_t before = Runs().size();
    EXPECT_EQ(Run(false, commit).exit_code, 0);
    return Runs().size() == before + 1;
  }));
  const std::string notes = tmp_.Write("victim/notes.txt", "the user's notes\n");
  ASSERT_EQ(::symlink(notes.c_str(), (ws_ + "/.git/COMMIT_EDITMSG.new").c_str()), 0);
  ASSERT_EQ(
      ::rename((ws_ + "/.git/COMMIT_EDITMSG.new").c_str(), (ws_ + "/.git/COMMIT_EDITMSG").c_str()),
      0);
  auto refused = Run(false, commit);
  EXPECT_EQ(refused.exit_code, 128);
  EXPECT_NE(refused.stderr_text.find("Git does not write through .git/COMMIT_EDITMSG"),
            std::string::npos)
      << refused.stderr_text;
  EXPECT_EQ(testutil::ReadFileOrEmpty(notes), "the user's notes\n");

  // A path outside the folder that leads to a repository of a program's
  // own, then to the folder's: the call by that path is guarded once it
  // leads into the folder.
  const std::string other = InitRepo("other", {{"o.txt", "o\n"}});
  const std::string hooked = tmp_.Sub("hooked");
  testutil::WriteScript(other + "/.git/hooks/post-commit", "echo other >> " + hooked + "\n");
  testutil::WriteScript(ws_ + "/.git/hooks/post-commit", "echo folder >> " + hooked + "\n");
  const std::string link = tmp_.Sub("link");
  ASSERT_EQ(::symlink(other.c_str(), link.c_str()), 0);
  const commandrunner::Request by_link{
      .command = "sh", .args = {{"-c", "git -C " + link + " commit -q --allow-empty -m x"}}};
  EXPECT_TRUE(testutil::Eventually([&] {
    const size_t before = Runs().size();
    EXPECT_EQ(Run(false, by_link).exit_code, 0);
    return Runs().size() == before + 1;
  }));
  ASSERT_EQ(::unlink(link.c_str()), 0);
  ASSERT_EQ(::symlink(ws_.c_str(), link.c_str()), 0);
  ::unlink((ws_ + "/.git/COMMIT_EDITMSG").c_str());
  auto into_folder = Run(false, by_link);
  EXPECT_EQ(into_folder.exit_code, 0) << into_folder.stderr_text;
  std::vector<std::string> hooks = core::Split(testutil::ReadFileOrEmpty(hooked), "\n");
  EXPECT_EQ(std::count(hooks.begin(), hooks.end(), "folder"), 0) << "the folder's hook ran";
  EXPECT_GT(std::count(hooks.begin(), hooks.end(), "other"), 0);
  gitstore::SetSharedCacheDir("");
  EXPECT_FALSE(Ran()) << "the repository's program ran";
}

}  // namespace
}  // namespace quendaldesktop::workspacescope
