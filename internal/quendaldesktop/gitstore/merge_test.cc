#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include "internal/quendaldesktop/gitstore/git_fixture_test.h"
#include "internal/quendaldesktop/gitstore/gitstore.h"
#include "internal/quendaldesktop/gitstore/json.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/testutil/testutil.h"

namespace gitstore {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(ConflictMarkerCount, Table) {
  struct Case {
    std::string content;
    int want;
  } cases[] = {
      {"", 0},
      {"<<<<<<< HEAD\nours\n=======\ntheirs\n>>>>>>> b\n", 1},
      {"<<<<<<< HEAD\nx\n   <<<<<<< indented\n", 2},
      {"<<<<<< six\n", 0},
      {"text <<<<<<< in the middle\n", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ConflictMarkerCount(c.content), c.want) << c.content;
}

TEST(LanguageForPath, Table) {
  struct Case {
    std::string path, want;
  } cases[] = {
      {"Makefile", "makefile"},   {"sub/makefile", "makefile"},
      {"a/b.go", "go"},           {"x.JSX", "javascript"},
      {"x.tsx", "typescript"},    {"README.md", "markdown"},
      {"run.sh", "shell"},        {"a.py", "python"},
      {"lib.rs", "rust"},         {"c.yml", "yaml"},
      {"c.YAML", "yaml"},         {"s.css", "css"},
      {"INDEX.HTM", "html"},      {"p.json", "json"},
      {"notes.txt", "plaintext"}, {"dir.v2/LICENSE", "plaintext"},
      {"noext", "plaintext"},
  };
  for (const auto& c : cases) EXPECT_EQ(languageForPath(c.path), c.want) << c.path;
}

TEST(MergeStateJson, NullAndOmittedMembers) {
  EXPECT_EQ(jsonutil::Marshal(ToJson(MergeState{})),
            R"({"inProgress":false,"unmerged":null,"canComplete":false})");
  MergeState st{true, "Merge branch 'x'", {"a b.txt"}, false, "blocked"};
  EXPECT_EQ(jsonutil::Marshal(ToJson(st)),
            R"({"inProgress":true,"message":"Merge branch 'x'","unmerged":["a b.txt"],)"
            R"("canComplete":false,"completeBlocked":"blocked"})");
}

class MergeTest : public GitTest {
 protected:
  // main and feature both change a.txt and "b c.txt" and both add both.txt;
  // merging feature into main stops with three conflicts.
  std::string ConflictedRepo() {
    std::string root = InitRepo("repo", {{"a.txt", "base\n"}, {"b c.txt", "base\n"}});
    Git(root, "checkout -q -b feature");
    tmp_.Write("repo/a.txt", "theirs\n");
    tmp_.Write("repo/b c.txt", "theirs\n");
    tmp_.Write("repo/both.txt", "theirs\n");
    Git(root, "add -A && git commit -qm feature");
    Git(root, "checkout -q main");
    tmp_.Write("repo/a.txt", "ours\n");
    tmp_.Write("repo/b c.txt", "ours\n");
    tmp_.Write("repo/both.txt", "ours\n");
    Git(root, "add -A && git commit -qm main");
    Git(root, "merge feature >/dev/null 2>&1 || true");
    return root;
  }
};

// Every file of a git folder the program reads itself is read as git's:
// a link there, or at a level on the way, reads as absent and is logged,
// and nothing of what it leads to is shown. One row per read.
TEST_F(MergeTest, GitFolderFilesAreNeverReadThroughALink) {
  const std::string root = ConflictedRepo();
  const std::string outside =
      tmp_.Write("outside/secret.txt", "https://user:tok3n-XYZ@example.test\n");
  const std::string git_dir = root + "/.git";
  struct Row {
    std::string name;
    std::string link;  // made a link to `outside` (or, for a folder, to its folder)
    std::function<std::string()> read;  // what the program makes of it
    std::string want;                   // with the link in place
    bool logged = true;                 // the log names the link (once per path)
  } rows[] = {
      {"MERGE_MSG", ".git/MERGE_MSG", [&] { return readMergeMessage(root); }, ""},
      {"MERGE_MSG in the merge state", ".git/MERGE_MSG",
       [&] { return Store(root).MergeState(ctx()).first.message; }, "", false},
      {"commondir", ".git/commondir", [&] { return commonDirOf(git_dir); }, git_dir},
      // A link as HEAD is git's own symbolic ref only when it names refs/.
      {"HEAD", ".git/HEAD", [&] { return std::string(isGitDirectory(git_dir) ? "yes" : "no"); },
       "no", false},
      {"the .git folder itself", ".git", [&] { return readMergeMessage(root); }, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string at = root + "/" + row.link;
    const std::string kept = at + ".kept";
    const bool had = ::rename(at.c_str(), kept.c_str()) == 0;
    ASSERT_TRUE(had || errno == ENOENT);
    std::string target = outside;
    if (row.link == ".git") {
      // A repository elsewhere whose MERGE_MSG is the secret.
      target = tmp_.Mkdir("elsewhere/repo.git");
      testutil::Sh("cp -a '" + kept + "/.' '" + target + "' && cp '" + outside + "' '" + target +
                       "/MERGE_MSG'",
                   root);
    }
    ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0);
    testutil::StderrCapture log;
    std::string got = row.read();
    EXPECT_EQ(got, row.want);
    EXPECT_THAT(got, ::testing::Not(HasSubstr("tok3n")));
    if (row.logged) EXPECT_THAT(log.Text(), HasSubstr(row.link));
    ASSERT_EQ(::unlink(at.c_str()), 0);
    if (had) ASSERT_EQ(::rename(kept.c_str(), at.c_str()), 0);
  }
  // Without the links each reads what git wrote.
  EXPECT_EQ(readMergeMessage(root), "Merge branch 'feature'");
  EXPECT_TRUE(isGitDirectory(git_dir));
}

TEST_F(MergeTest, NoMergeInProgress) {
  Store store(InitRepo("repo"));
  auto [st, err] = store.MergeState(ctx());
  ASSERT_TRUE(err);
  EXPECT_FALSE(st.in_progress);
  EXPECT_TRUE(st.unmerged.empty());
  EXPECT_FALSE(st.can_complete);
  EXPECT_EQ(st.complete_blocked, "");
  auto complete = store.CompleteMerge(ctx(), "");
  ASSERT_FALSE(complete);
  EXPECT_EQ(complete.error().message(), "no merge in progress");
  auto abort = store.AbortMerge(ctx());
  ASSERT_FALSE(abort);
  EXPECT_EQ(abort.error().message(), "no merge in progress");
}

TEST_F(MergeTest, ConflictSidesResolveAndComplete) {
  std::string root = ConflictedRepo();
  Store store(root);
  EXPECT_TRUE(store.InMerge(ctx()));

  auto [st, err] = store.MergeState(ctx());
  ASSERT_TRUE(err) << err.error().message();
  EXPECT_TRUE(st.in_progress);
  EXPECT_EQ(st.message, "Merge branch 'feature'");  // the comment lines below it are left out
  EXPECT_THAT(st.unmerged, ElementsAre("a.txt", "b c.txt", "both.txt"));
  EXPECT_FALSE(st.can_complete);
  EXPECT_EQ(st.complete_blocked,
            "3 file(s) still have merge conflicts — resolve and stage them first");

  auto entries = store.StatusEntries(ctx());
  ASSERT_TRUE(entries);
  for (const auto& e : *entries) EXPECT_EQ(e.category, "unmerged") << e.path;

  auto a = store.MergeFileSides(ctx(), "a.txt");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->base, "base\n");
  EXPECT_EQ(a->ours, "ours\n");
  EXPECT_EQ(a->theirs, "theirs\n");
  EXPECT_THAT(a->working, HasSubstr("<<<<<<<"));
  EXPECT_EQ(ConflictMarkerCount(a->working), 1);
  EXPECT_EQ(a->language, "plaintext");

  auto both = store.MergeFileSides(ctx(), "both.txt");
  ASSERT_TRUE(both);
  EXPECT_EQ(both->base, "");  // added on both sides: no common ancestor
  EXPECT_EQ(both->ours, "ours\n");

  ::unlink((root + "/b c.txt").c_str());
  auto gone = store.MergeFileSides(ctx(), "b c.txt");
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->working, gone->ours);

  auto diff = store.FileDiff(ctx(), "a.txt", "unmerged");
  ASSERT_TRUE(diff);
  EXPECT_EQ(*diff,
            "--- ours\n+++ theirs\n(conflict markers in working copy — resolve in merge editor)\n");
  auto sides = store.FileSides(ctx(), "a.txt", "unmerged");
  ASSERT_TRUE(sides);
  EXPECT_EQ(sides->before, "ours\n");
  EXPECT_EQ(sides->after, "theirs\n");

  auto early = store.CompleteMerge(ctx(), "");
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message(), st.complete_blocked);

  tmp_.Write("repo/a.txt", "resolved\n");
  tmp_.Write("repo/both.txt", "resolved\n");
  for (std::string p : {"a.txt", "b c.txt", "both.txt"}) {
    auto staged = store.StagePath(ctx(), p);
    ASSERT_TRUE(staged) << p << ": " << staged.error().message();
  }
  auto [ready, err2] = store.MergeState(ctx());
  ASSERT_TRUE(err2);
  EXPECT_TRUE(ready.in_progress);
  EXPECT_TRUE(ready.unmerged.empty());
  EXPECT_TRUE(ready.can_complete);
  EXPECT_THAT(jsonutil::Marshal(ToJson(ready)), HasSubstr(R"("unmerged":null,"canComplete":true)"));

  auto done = store.CompleteMerge(ctx(), "  ");
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(done->sha, core::TrimSpaceCopy(Git(root, "rev-parse --short HEAD")));
  EXPECT_EQ(Git(root, "log -1 --format=%s"), "Merge branch 'feature'\n");
  EXPECT_EQ(Git(root, "log -1 --format=%p").find(' ') != std::string::npos, true);
  EXPECT_FALSE(store.InMerge(ctx()));
  EXPECT_EQ(Git(root, "show HEAD:a.txt"), "resolved\n");
}

TEST_F(MergeTest, CompleteWithMessageAndAbort) {
  std::string root = ConflictedRepo();
  Store store(root);
  auto aborted = store.AbortMerge(ctx());
  ASSERT_TRUE(aborted) << aborted.error().message();
  EXPECT_FALSE(store.InMerge(ctx()));
  EXPECT_EQ(Git(root, "status --porcelain"), "");
  EXPECT_EQ(Git(root, "show HEAD:a.txt"), "ours\n");

  Git(root, "merge feature >/dev/null 2>&1 || true");
  for (std::string p : {"a.txt", "b c.txt", "both.txt"}) ASSERT_TRUE(store.StagePath(ctx(), p));
  auto done = store.CompleteMerge(ctx(), " merge: take both ");
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(Git(root, "log -1 --format=%s"), "merge: take both\n");
}

class PullTest : public GitTest {
 protected:
  // A bare remote with one commit, cloned twice.
  void SetUp() override {
    std::string seed = InitRepo("seed", {{"README.md", "one\n"}});
    testutil::Sh("git init -q --bare -b main remote.git", tmp_.path());
    Git(seed, "remote add origin ../remote.git && git push -q origin main");
    for (std::string c : {"a", "b"}) {
      testutil::Sh("git clone -q remote.git " + c + " && git -C " + c + " config pull.rebase false",
                   tmp_.path());
    }
    a_ = tmp_.Sub("a");
    b_ = tmp_.Sub("b");
  }
  std::string a_, b_;
};

TEST_F(PullTest, NoUpstreamIsNotAnError) {
  Store store(InitRepo("solo"));
  auto r = store.Pull(ctx());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_NE(r->exit_code, 0);
  EXPECT_FALSE(r->output.empty());
  EXPECT_EQ(r->output, core::TrimSpaceCopy(r->output));
}

TEST_F(PullTest, FastForwardThenConflict) {
  tmp_.Write("a/new file.txt", "from a\n");
  Git(a_, "add -A && git commit -qm add && git push -q origin main");
  Store b(b_);
  auto r = b.Pull(ctx());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->exit_code, 0) << r->output;
  EXPECT_EQ(testutil::ReadFileOrEmpty(b_ + "/new file.txt"), "from a\n");

  tmp_.Write("a/README.md", "from a\n");
  Git(a_, "commit -qam a && git push -q origin main");
  tmp_.Write("b/README.md", "from b\n");
  Git(b_, "commit -qam b");
  auto conflict = b.Pull(ctx());
  ASSERT_TRUE(conflict) << conflict.error().message();
  EXPECT_NE(conflict->exit_code, 0);
  EXPECT_THAT(conflict->output, HasSubstr("CONFLICT"));
  auto [st, err] = b.MergeState(ctx());
  ASSERT_TRUE(err);
  EXPECT_TRUE(st.in_progress);
  EXPECT_THAT(st.unmerged, ElementsAre("README.md"));
}

}  // namespace
}  // namespace gitstore
