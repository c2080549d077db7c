/*
 * Runs the git skills against a real repository built in the fixture's temporary folder and
 * compares their messages. The constructor fixes git's environment first, InitRepo then makes one
 * commit, and each test changes files on disk to produce a status or a diff. A test that skips
 * InitRepo works in a folder without a repository. The calls go through the shared runner, with a
 * new git store for each run.
 */
#include "internal/quendaldesktop/gitstore/gitstore.h"
#include "internal/quendaldesktop/skills/skills_fixture_test.h"
#include "internal/shared/core/strings.h"

namespace skills {
namespace {

// The workspace is a real repository with git isolated from the user's
// configuration.
class GitSkillsTest : public SkillsTest {
 protected:
  GitSkillsTest() {
    // Global and system configuration are switched off, so the committer identity has to come from
    // variables or "git commit" would have none to use.
    for (const auto& [k, v] : std::vector<std::pair<std::string, std::string>>{
             {"GIT_CONFIG_GLOBAL", "/dev/null"},
             {"GIT_CONFIG_NOSYSTEM", "1"},
             {"GIT_AUTHOR_NAME", "T"},
             {"GIT_AUTHOR_EMAIL", "t@example.test"},
             {"GIT_COMMITTER_NAME", "T"},
             {"GIT_COMMITTER_EMAIL", "t@example.test"}}) {
      // Held in a member so that the settings last as long as the fixture, including the shell
      // commands of each test.
      env_.push_back(std::make_unique<testutil::ScopedEnv>(k, v));
    }
  }

  // Commits one file at the root and one in a folder, which gives the status test two groups.
  void InitRepo() {
    tmp_.Write("README.md", "hello\n");
    tmp_.Write("src/a.go", "package a\n");
    testutil::Sh("git init -q -b main && git add -A && git commit -qm init", tmp_.path());
  }

  // The environment is built without a change store, since these skills propose nothing. With git
  // set to false the store pointer stays empty.
  std::pair<Result, core::Status> RunGit(std::string_view skill, Args args, bool git = true) {
    Env env = MakeEnv(std::move(args), false);
    if (git) env.git = std::make_shared<gitstore::Store>(tmp_.path());
    auto out = runner_.Execute(&env, skill);
    return out;
  }
  std::string OkGit(std::string_view skill, Args args = {}) {
    auto [r, st] = RunGit(skill, std::move(args));
    // The error is read only on failure, because a successful status has none.
    EXPECT_TRUE(st) << skill << ": " << (st ? "" : st.error().message());
    return r.message;
  }
  std::string ErrGit(std::string_view skill, Args args = {}, bool git = true) {
    auto [r, st] = RunGit(skill, std::move(args), git);
    EXPECT_FALSE(st) << skill << " succeeded: " << r.message;
    return st ? "" : st.error().message();
  }

 private:
  std::vector<std::unique_ptr<testutil::ScopedEnv>> env_;
};

TEST_F(GitSkillsTest, WithoutARepositoryGitIsNotAvailable) {
  for (std::string_view s :
       {"git_diff_scope", "git_file_at_head", "git_status_grouped", "check_generated_noise"}) {
    // Called without arguments, git_file_at_head would also fail on its path; the git message
    // shows that BeforeStart is checked before Init.
    EXPECT_EQ(ErrGit(s), "git is not available") << s;
    EXPECT_EQ(ErrGit(s, {}, false), "git is not available") << s;
  }
}

TEST_F(GitSkillsTest, StatusGroupedAndNoise) {
  InitRepo();
  EXPECT_EQ(OkGit("git_status_grouped"), "Working tree clean.");
  EXPECT_EQ(OkGit("check_generated_noise"), "No generated-noise paths in git status.");

  tmp_.Write("README.md", "changed\n");
  tmp_.Write("src/a.go", "package b\n");
  tmp_.Write("src/new.go", "package a\n");
  // Stages the new file alone, so the status shows both categories within src.
  testutil::Sh("git add src/new.go", tmp_.path());
  // Three paths fall into two groups, and "." sorts before "src" by bytes.
  EXPECT_EQ(OkGit("git_status_grouped"),
            "3 changed path(s) in 2 group(s):\n\n./ (1)\n  README.md [unstaged]\n\nsrc/ (2)\n"
            "  src/a.go [unstaged]\n  src/new.go [staged]");

  // Git reports a wholly untracked folder as one entry, so each of these folders counts as one
  // noisy path whatever it contains.
  tmp_.Write(".quendal/sessions/x/session.json", "{}\n");
  tmp_.Write("node_modules/pkg/index.js", "x\n");
  // Contains "build" as part of a longer name and must not count as noise.
  tmp_.Write("rebuild/x", "x\n");
  std::string out = OkGit("check_generated_noise");
  EXPECT_TRUE(out.starts_with("2 noisy path(s) in git status:\n")) << out;
  EXPECT_TRUE(core::Contains(out, ".quendal/ [untracked]")) << out;
  EXPECT_TRUE(core::Contains(out, "node_modules/ [untracked]")) << out;
  EXPECT_FALSE(core::Contains(out, "rebuild")) << out;
}

TEST_F(GitSkillsTest, DiffScope) {
  InitRepo();
  EXPECT_EQ(OkGit("git_diff_scope"), "No changes in scope.");
  tmp_.Write("src/a.go", "package b\n");
  std::string d = OkGit("git_diff_scope", {{"path", "src"}});
  EXPECT_TRUE(d.starts_with("diff --git a/src/a.go b/src/a.go")) << d;
  EXPECT_TRUE(core::Contains(d, "+package b")) << d;
  // The change in src is the only one, so the whole workspace gives the same diff.
  EXPECT_EQ(OkGit("git_diff_scope", {{"path", "."}}), d);
  // Refused by its name: no such file exists in this repository.
  EXPECT_EQ(ErrGit("git_diff_scope", {{"path", ".env"}}), ".env: blocked: environment/secret file");
  EXPECT_FALSE(ErrGit("git_diff_scope", {{"path", "/etc"}}).empty());
  EXPECT_FALSE(ErrGit("git_diff_scope", {{"path", "../x"}}).empty());
}

TEST_F(GitSkillsTest, FileAtHead) {
  InitRepo();
  // The working copy now differs from the commit, so the expected "package a" can come only from
  // HEAD.
  tmp_.Write("src/a.go", "package changed\n");
  EXPECT_EQ(OkGit("git_file_at_head", {{"path", "src/a.go"}}), "(HEAD:src/a.go)\npackage a");
  // A base name found once resolves to its full path.
  EXPECT_EQ(OkGit("git_file_at_head", {{"path", "a.go"}}), "(HEAD:src/a.go)\npackage a");

  // Exists on disk but not in the commit: the path resolves, and the error comes from git with the
  // "HEAD:" prefix.
  tmp_.Write("src/fresh.go", "package a\n");
  EXPECT_TRUE(
      ErrGit("git_file_at_head", {{"path", "src/fresh.go"}}).starts_with("HEAD:src/fresh.go: "));
  EXPECT_EQ(ErrGit("git_file_at_head", {{"path", "src"}}), "\"src\" is not a file");
  tmp_.Write(".env", "A=1\n");
  EXPECT_EQ(ErrGit("git_file_at_head", {{"path", ".env"}}),
            ".env: blocked: environment/secret file");
  // Still in HEAD but gone from disk, so it fails earlier, when the path is resolved.
  testutil::Sh("rm README.md", tmp_.path());
  EXPECT_TRUE(ErrGit("git_file_at_head", {{"path", "README.md"}})
                  .starts_with("path \"README.md\" not found"));
}

}  // namespace
}  // namespace skills
