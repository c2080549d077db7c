#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "internal/quendaldesktop/gitstore/git_fixture_test.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/strings.h"

namespace gitstore {
namespace {

using ::testing::HasSubstr;

// A repository with an upstream that has a newer commit, and a folder of
// the user's outside it whose files must never change.
class WriteGuardGit : public GitTest {
 protected:
  void SetUp() override {
    upstream_ = InitRepo("upstream", {{"a.txt", "one\n"}});
    root_ = tmp_.Sub("repo");
    Git(tmp_.path(), "clone -q " + upstream_ + " repo && git -C repo config pull.rebase false");
    tmp_.Write("upstream/b.txt", "new upstream\n");
    Git(upstream_, "add -A && git commit -qm newer");
    victim_ = tmp_.Mkdir("victim");
    tmp_.Write("victim/notes.txt", "the user's notes\n");
  }

  // Every file of the user's folder and its bytes.
  std::string Victim() {
    return testutil::Sh("find . -type f | sort | xargs -r sha256sum", victim_);
  }

  // Every write of a store (merges are refused the same way, by the run
  // that writes: writesRepository), each refused or done.
  std::vector<std::pair<std::string, core::Status>> Writes(const Store& store) {
    auto status = [](const auto& r) -> core::Status {
      if (!r) return core::Fail(r.error());
      return {};
    };
    tmp_.Write("repo/a.txt", "changed\n");
    std::vector<std::pair<std::string, core::Status>> out;
    out.emplace_back("stage", status(store.StagePath(ctx(), "a.txt")));
    out.emplace_back("commit", status(store.WorkspaceCommit(ctx(), "fix typo", nullptr)));
    out.emplace_back("pull", status(store.Pull(ctx())));
    out.emplace_back("tag", status(store.CreateTagAtHEAD(ctx(), "v0.1.0.2401010000", "m")));
    tmp_.Write("repo/.quendal/sessions/t/plan.md", "plan\n");
    out.emplace_back("thread commit",
                     status(store.Commit(ctx(), ".quendal/sessions/t", "docs", nullptr)));
    return out;
  }

  std::string upstream_, root_, victim_;
};

// git writes FETCH_HEAD, COMMIT_EDITMSG, MERGE_MSG and the reflogs by
// opening them where they are: a link among the repository's own files
// that leads out of it and of the folder would have a pull, a fetch or a
// commit replace or empty a file of the user's. Every write is refused with
// a sentence that names the link, a command's git too, and the folder
// names it; reading goes on.
TEST_F(WriteGuardGit, NothingIsWrittenThroughALinkOutOfTheRepository) {
  // The file of the repository's that is a link, and whether the real one
  // moves out to where it leads (else it leads to the user's notes).
  struct Case {
    std::string file;
    bool moved;
  } cases[] = {
      {"COMMIT_EDITMSG", false}, {"FETCH_HEAD", false}, {"ORIG_HEAD", false},  {"MERGE_MSG", false},
      {"logs/HEAD", true},       {"index", true},       {"packed-refs", true}, {"refs/heads", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    testutil::Sh("rm -rf repo victim/* && git clone -q upstream repo", tmp_.path());
    Git(root_, "config pull.rebase false && git pack-refs --all");
    tmp_.Write("victim/notes.txt", "the user's notes\n");
    const std::string link = root_ + "/.git/" + c.file;
    std::string target = victim_ + "/notes.txt";
    if (c.moved) {
      target = victim_ + "/" + core::BaseName(c.file);
      testutil::Sh("{ test -e " + link + " || mkdir -p " + link + "; } && mv " + link + " " +
                   target);
    }
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    const std::string before = Victim();
    const std::string real_target = core::RealPath(target).value();

    Store store(root_);
    auto refusals = store.WriteRefusals(ctx());
    ASSERT_TRUE(refusals) << refusals.error().message();
    EXPECT_EQ(*refusals, (std::vector<WriteRefusal>{{".git/" + c.file, real_target}}));
    const std::string sentence = "Git does not write through .git/" + c.file +
                                 ": it is a link to " + real_target +
                                 ", outside its repository and the folder.";
    EXPECT_EQ(refusals->front().Sentence(), sentence);
    for (bool trusted : {false, true}) {
      for (const auto& [what, done] : Writes(Store(root_, trusted))) {
        ASSERT_FALSE(done) << what;
        EXPECT_TRUE(done.error().Is(kErrWriteRefused)) << what << ": " << done.error().message();
        EXPECT_THAT(done.error().message(), HasSubstr(sentence)) << what;
      }
      // git a command starts (a fetch, say) is refused the same way.
      auto command = Store(root_, trusted).CommandGuardFor(ctx());
      ASSERT_FALSE(command);
      EXPECT_TRUE(command.error().Is(kErrWriteRefused));
    }
    EXPECT_EQ(Victim(), before);
    if (!c.moved) {
      // Reading goes on.
      auto entries = store.StatusEntries(ctx());
      ASSERT_TRUE(entries) << entries.error().message();
      EXPECT_THAT(*entries,
                  ::testing::Contains(StatusEntry{"a.txt", " ", "M", std::string(kUnstaged)}));
    }
  }
}

// A link to a link of the folder that leads out to a file not there yet:
// git follows both and makes the file outside, so it is refused like a
// link straight out.
TEST_F(WriteGuardGit, ALinkOutThroughAnotherLinkToNoFileYetIsRefused) {
  for (const std::string file : {"FETCH_HEAD", "COMMIT_EDITMSG"}) {
    SCOPED_TRACE(file);
    testutil::Sh("rm -rf repo victim/* && git clone -q upstream repo", tmp_.path());
    Git(root_, "config pull.rebase false");
    testutil::Sh(
        "rm -f .git/" + file + " && ln -s ../hop .git/" + file + " && ln -s ../victim/made.txt hop",
        root_);
    const std::string before = Victim();
    Store store(root_);
    auto refusals = store.WriteRefusals(ctx());
    ASSERT_TRUE(refusals) << refusals.error().message();
    EXPECT_EQ(*refusals, (std::vector<WriteRefusal>{
                             {".git/" + file, core::RealPath(victim_).value() + "/made.txt"}}));
    for (const auto& [what, done] : Writes(store)) {
      ASSERT_FALSE(done) << what;
      EXPECT_TRUE(done.error().Is(kErrWriteRefused)) << what << ": " << done.error().message();
    }
    EXPECT_FALSE(store.CommandGuardFor(ctx()));
    EXPECT_EQ(Victim(), before);
  }
}

// What git never writes through, and links that stay in the repository or
// the folder, stop nothing.
TEST_F(WriteGuardGit, LinksGitDoesNotWriteOutThroughStopNothing) {
  struct Case {
    std::string file;
    std::string target;  // relative to the case's folder
  } cases[] = {
      {"hooks", "victim/hooks"},                 // git runs hooks, never writes them
      {"info/exclude", "victim/exclude"},        // git only reads it
      {"COMMIT_EDITMSG", "repo/.git/MSG"},       // inside the repository
      {"FETCH_HEAD", "repo/notes/fetched.txt"},  // inside the folder
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    testutil::Sh("rm -rf repo victim/* && git clone -q upstream repo && mkdir -p victim/hooks " +
                     tmp_.Sub("repo/notes") + " && touch victim/exclude",
                 tmp_.path());
    Git(root_, "config pull.rebase false");
    const std::string link = root_ + "/.git/" + c.file;
    testutil::Sh("rm -rf " + link);
    ASSERT_EQ(::symlink(tmp_.Sub(c.target).c_str(), link.c_str()), 0);
    Store store(root_);
    auto refusals = store.WriteRefusals(ctx());
    ASSERT_TRUE(refusals) << refusals.error().message();
    EXPECT_TRUE(refusals->empty()) << refusals->front().Sentence();
    auto pulled = store.Pull(ctx());
    ASSERT_TRUE(pulled) << pulled.error().message();
    EXPECT_EQ(pulled->exit_code, 0) << pulled->output;
    tmp_.Write("repo/a.txt", "changed\n");
    auto commit = store.WorkspaceCommit(ctx(), "fix typo", nullptr);
    ASSERT_TRUE(commit) << commit.error().message();
    EXPECT_FALSE(commit->commit_sha.empty());
  }
}

// A work tree the repository's configuration puts outside the folder: git
// from the folder finds no work tree there, and a pull would check the
// fetched files out into that folder.
TEST_F(WriteGuardGit, AWorkTreeOutsideTheFolderIsNeverWritten) {
  Git(root_, "config core.worktree " + victim_);
  const std::string before = Victim();
  Store store(root_);
  auto refusals = store.WriteRefusals(ctx());
  ASSERT_TRUE(refusals) << refusals.error().message();
  const std::string real_victim = core::RealPath(victim_).value();
  EXPECT_EQ(*refusals, (std::vector<WriteRefusal>{{".git", real_victim, true}}));
  EXPECT_EQ(refusals->front().Sentence(),
            "Git does not write through .git: its configuration puts its work tree at " +
                real_victim + ", outside the folder.");
  auto pulled = store.Pull(ctx());
  ASSERT_FALSE(pulled);
  EXPECT_TRUE(pulled.error().Is(kErrWriteRefused)) << pulled.error().message();
  EXPECT_FALSE(store.CommandGuardFor(ctx()));
  EXPECT_EQ(Victim(), before);
  EXPECT_FALSE(core::PathExists(victim_ + "/b.txt"));
}

TEST(WriteGuard, OnlyWritingRunsAreChecked) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"status", "--porcelain", "-z"},
                                                                {"diff", "--no-color"},
                                                                {"rev-parse", "HEAD"},
                                                                {"ls-files", "-z"},
                                                                {"tag", "--list", "v[0-9]*"},
                                                                {"show", "HEAD:a"}}) {
    EXPECT_FALSE(writesRepository(args)) << core::Join(args, " ");
  }
  for (const auto& args : std::vector<std::vector<std::string>>{{"add", "--", "a"},
                                                                {"commit", "-m", "m"},
                                                                {"pull"},
                                                                {"tag", "-a", "v1", "-m", "m"},
                                                                {"merge", "--abort"},
                                                                {"fetch"},
                                                                {"checkout", "x"}}) {
    EXPECT_TRUE(writesRepository(args)) << core::Join(args, " ");
  }
}

}  // namespace
}  // namespace gitstore

namespace gitstore {
namespace {

// What the guard's git makes of a command line: where git works, and
// whether the run may write (anything git's own read-only list does not
// name, an option it does not know included).
TEST(GitInvocation, Table) {
  struct Case {
    std::vector<std::string> args;
    std::string dir;
    bool reads_only;
    std::string git_dir = "", work_tree = "";
  } cases[] = {
      {{"status", "--short"}, "/w", true},
      {{"-C", "sub", "-c", "a.b=c", "log"}, "/w/sub", true},
      {{"-C", "/x", "-C", "y", "diff"}, "/x/y", true},
      {{"--no-pager", "--git-dir=/g", "show"}, "/w", true, "/g"},
      // Named from the folder git is in at that point of the line.
      {{"-C", "a", "--git-dir", "../r/.git", "--work-tree=t", "-C", "b", "status"},
       "/w/a/b",
       true,
       "/w/r/.git",
       "/w/a/t"},
      {{"commit", "-qam", "x"}, "/w", false},
      {{"fetch"}, "/w", false},
      {{"-C", "..", "pull"}, "/", false},
      {{"st"}, "/w", false},  // an alias may be anything
      {{"--frobnicate", "status"}, "/w", false},
      {{"config", "--get", "user.name"}, "/w", true},
      {{"config", "user.name", "x"}, "/w", false},
      {{"config", "--list", "--unset", "x"}, "/w", false},
      {{"-c"}, "/w", false},
      {{"--version"}, "/w", true},
      {{}, "/w", true},
      // The other end of a fetch reads; of a push, writes.
      {{"upload-pack", "--strict", "/r"}, "/w", true},
      {{"upload-archive", "/r"}, "/w", true},
      {{"receive-pack", "/r"}, "/w", false},
  };
  for (const auto& c : cases) {
    GitInvocation inv = parseGitInvocation(c.args, "/w");
    EXPECT_EQ(inv.dir, c.dir) << core::Join(c.args, " ");
    EXPECT_EQ(inv.reads_only, c.reads_only) << core::Join(c.args, " ");
    EXPECT_EQ(inv.git_dir, c.git_dir) << core::Join(c.args, " ");
    EXPECT_EQ(inv.work_tree, c.work_tree) << core::Join(c.args, " ");
  }
}

// The git the guard's git was started for: the one a program asked for by
// its full path (the exec guard names it first; a dashed one, the other
// end of a push, keeps its name and its subcommand comes first), else the
// first on PATH; and what the exec guard is preloaded with.
TEST(GitInvocation, TheGitAskedForAndThePreload) {
  testutil::TempDir tmp;
  const std::string bin = tmp.Mkdir("bin"), core_dir = tmp.Mkdir("core");
  const std::string git = testutil::WriteScript(bin + "/git", "true\n");
  const std::string dashed = core_dir + "/git-receive-pack";
  ASSERT_EQ(::symlink(git.c_str(), dashed.c_str()), 0);
  struct Case {
    std::string argv0;
    std::string git, name;
    std::vector<std::string> line;
  } cases[] = {
      {"git", git, "git", {"push", "x"}},
      {git, git, "git", {"push", "x"}},
      {dashed, dashed, "git-receive-pack", {"receive-pack", "push", "x"}},
      {core_dir + "/missing", git, "git", {"push", "x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv0);
    auto started = GitStartedFor(c.argv0, bin);
    ASSERT_TRUE(started);
    EXPECT_EQ(started->git, c.git);
    EXPECT_EQ(started->name, c.name);
    EXPECT_EQ(started->rest_path, bin);
    EXPECT_EQ(CommandLineOf(*started, {"push", "x"}), c.line);
  }

  const std::string lib = "/g/" + std::string(kExecGuardName);
  using Entries = std::vector<std::string>;
  EXPECT_EQ(PreloadEntries("/g", std::nullopt, std::nullopt),
            (Entries{"LD_PRELOAD=" + lib, "ASAN_OPTIONS=verify_asan_link_order=0"}));
  // After what the program preloads itself; its own sanitizer options win.
  EXPECT_EQ(PreloadEntries("/g", "/x/libasan.so", "detect_leaks=0"),
            (Entries{"LD_PRELOAD=/x/libasan.so " + lib,
                     "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"}));
  EXPECT_EQ(PreloadEntries("/g", "/a.so:" + lib, "verify_asan_link_order=1"), Entries{});
}

}  // namespace
}  // namespace gitstore
