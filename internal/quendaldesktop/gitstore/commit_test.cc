/*
 * Pins down how a work tree becomes a commit and a commit becomes a release tag. The table tests
 * call the path, message and version helpers directly with fixed input; the fixture tests run a
 * Store on a real repository and ask git itself what happened. Their usual path is to write files,
 * compare the summary's list, commit, then check both what HEAD holds and what status still shows.
 * Tagging builds on that: the next name comes from the latest tag, and a created tag also rewrites
 * the version file.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/quendaldesktop/gitstore/git_fixture_test.h"
#include "internal/quendaldesktop/gitstore/gitstore.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/testutil/testutil.h"

namespace gitstore {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// A small stand-in for the file browser's block list.
bool StandInBlocked(std::string_view path) {
  // The first three rules see only the base name, so config/client_secret.json is blocked while a
  // plain file in a folder called secret is not. The last compares the whole path as git prints
  // it, relative to the repository's top.
  std::string base = core::BaseName(path);
  return base == "id_rsa" || base.ends_with(".pem") || core::Contains(base, "secret") ||
         path == ".quendal/agents.json";
}

// Blank paths count as ignored. Folder prefixes are matched by case (.Quendal is kept) but image
// and archive endings are not (logo.PNG is dropped), and only the ending of the whole path counts,
// which keeps photo.jpg.txt and dir.png/file.
TEST(ShouldIgnoreCommitPath, Table) {
  struct Case {
    std::string path;
    bool want;
  } cases[] = {
      {"", true},
      {"  ", true},
      {".quendal/sessions/s1/a.md", true},
      {".quendal/tmp/x", true},
      {".quendal/repo-gist.md", true},
      {".quendal/version.json", false},
      {".Quendal/sessions/x", false},
      {"img/logo.PNG", true},
      {"a.jpeg", true},
      {"pack.zip", true},
      {"anim.gif", true},
      {"pic.webp", true},
      {"photo.jpg.txt", false},
      {"dir.png/file", false},
      {"src/main.go", false},
  };
  for (const auto& c : cases) EXPECT_EQ(shouldIgnoreCommitPath(c.path), c.want) << c.path;
}

// Ignored and blank paths drop out first, then each path gives its trimmed first component, once,
// or its folder-less name. Six folders give four names and "+2 more"; exactly four give no suffix.
// The docs and test prefixes need every remaining path to be of that kind, so a docs file beside a
// test file falls back to chore.
TEST(FallbackCommitMessage, Table) {
  struct Case {
    std::vector<std::string> paths;
    std::string want;
  } cases[] = {
      {{}, "chore: update"},
      {{"logo.png", ".quendal/sessions/a"}, "chore: update"},
      {{"docs/a.md", "README.md"}, "docs: update docs, README.md"},
      {{"pkg/x_test.go"}, "test: update pkg"},
      {{"a/1", "b/2", "c/3", "d/4", "e/5", "f/6"}, "chore: update a, b, c, d (+2 more)"},
      {{"a/1", "b/2", "c/3", "d/4"}, "chore: update a, b, c, d"},
      {{"src/x.go", " src/y.go ", "", "src/z.png"}, "chore: update src"},
      {{"docs/a.md", "src/test/b.py"}, "chore: update docs, src"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FallbackCommitMessage(c.paths), c.want) << core::Join(c.paths, ",");
  }
}

TEST(ReleaseTags, NextFromLatest) {
  // 2026-03-14 12:05:09 UTC
  core::SystemTime now = core::SystemTime(std::chrono::seconds(1773489909));
  // Two digits each of year, month, day, hour and minute in UTC; the nine seconds are cut off. A
  // fixed time keeps the wanted tags below constant.
  EXPECT_EQ(releaseStamp(now), "2603141205");
  // A bump resets the parts below it, and the old stamp is replaced, not carried over. An empty
  // bump means patch, a missing tag counts as 0.0.0, and a part that is missing or no number
  // counts as 0: vX.2 reads as 0.2.0, so minor gives 0.3.0.
  struct Case {
    std::string latest, bump, want;
  } cases[] = {
      {"v1.2.3.2501011200", "patch", "v1.2.4.2603141205"},
      {"v1.2.3.2501011200", "minor", "v1.3.0.2603141205"},
      {"v1.2.3.2501011200", "major", "v2.0.0.2603141205"},
      {"v1.2.3.2501011200", "", "v1.2.4.2603141205"},
      {"v1.2.3.2501011200", " Minor ", "v1.3.0.2603141205"},
      {"", "patch", "v0.0.1.2603141205"},
      {"", "minor", "v0.1.0.2603141205"},
      {"", "MAJOR", "v1.0.0.2603141205"},
      {"v7", "patch", "v7.0.1.2603141205"},
      {"vX.2", "minor", "v0.3.0.2603141205"},
  };
  for (const auto& c : cases) {
    auto r = NextReleaseTagFrom(c.latest, c.bump, now);
    ASSERT_TRUE(r) << c.latest << " " << c.bump;
    EXPECT_EQ(*r, c.want) << c.latest << " " << c.bump;
    // Whatever is proposed must pass the name check, since CreateTagAtHEAD refuses names that do
    // not.
    EXPECT_TRUE(isReleaseTagName(*r));
  }
  auto bad = NextReleaseTagFrom("v1.0.0", " Hotfix ", now);
  ASSERT_FALSE(bad);
  // The message shows the bump as it was compared: trimmed and in lower case.
  EXPECT_EQ(bad.error().message(), "unsupported bump: \"hotfix\" (use patch, minor, or major)");
}

TEST(ReleaseTags, VersionsAndNames) {
  // The canonical form drops the "v" and the stamp but pads nothing, so v7 stays "7";
  // parseVersionTag, in contrast, always fills three numbers.
  EXPECT_EQ(canonicalVersion("v1.2.3.2501011200"), "1.2.3");
  EXPECT_EQ(canonicalVersion(" v7 "), "7");
  EXPECT_EQ(canonicalVersion("1.2"), "1.2");
  EXPECT_EQ(parseVersionTag("v3.x.5.1"), (Version{3, 0, 5}));

  // The stamp is checked for its ten digits only, not as a date, so ten zeros pass.
  for (std::string ok : {"v1.2.3.2501011200", "v10.0.12.0000000000"}) {
    EXPECT_TRUE(isReleaseTagName(ok)) << ok;
  }
  for (std::string bad : {"v1.2.3", "1.2.3.2501011200", "v1.2.3.250101120", "v1.2.3.2501011200x",
                          "--delete", "v1.2.-3.2501011200", "v1..3.2501011200", "v1.2.3.25010112 0",
                          "main", "v1.2.3.2501011200.5"}) {
    EXPECT_FALSE(isReleaseTagName(bad)) << bad;
  }
}

class WorkspaceCommitTest : public GitTest {
 protected:
  void SetUp() override {
    root_ = InitRepo("repo", {{"src/main.go", "package main\n"}});
    store_ = std::make_unique<Store>(root_);
  }
  std::string Porcelain() { return Git(root_, "status --porcelain -uall"); }
  std::string root_;
  std::unique_ptr<Store> store_;
};

TEST_F(WorkspaceCommitTest, OnlyLeftOutPathsChanged) {
  // Each of these is dropped by shouldIgnoreCommitPath, which leaves nothing to take: that is a
  // success with an empty hash, not an error.
  tmp_.Write("repo/shot.png", "png");
  tmp_.Write("repo/bundle.zip", "zip");
  tmp_.Write("repo/.quendal/sessions/s1/plan.md", "plan");
  std::string before = Porcelain();
  auto r = store_->WorkspaceCommit(ctx(), "chore: x", StandInBlocked);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->commit_sha, "");
  EXPECT_EQ(r->output, "nothing to commit");
  EXPECT_EQ(Porcelain(), before);  // nothing was staged

  // The tree still has nothing to commit, so getting an error here shows that a blank message is
  // refused even then.
  auto empty = store_->WorkspaceCommit(ctx(), "  ", StandInBlocked);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "commit message is required");
}

// Keys never enter history by accident: untracked files that look like
// secrets stay out and are reported, also inside a new folder, and the
// app's own state stays out of a new .quendal folder.
TEST_F(WorkspaceCommitTest, BlockedAndIgnoredFilesStayOut) {
  tmp_.Write("repo/src/main.go", "package main\n// changed\n");
  tmp_.Write("repo/id_rsa", "KEY");
  tmp_.Write("repo/config/app.yaml", "a: 1\n");
  tmp_.Write("repo/config/client_secret.json", "{}");
  tmp_.Write("repo/config/logo.png", "png");
  tmp_.Write("repo/.quendal/agents.json", "{}");
  tmp_.Write("repo/.quendal/sessions/s1/plan.md", "plan");
  tmp_.Write("repo/.quendal/version.json", "{}");
  // A space and a non-ASCII letter make git quote the name in its default output, so this file is
  // found only if paths are read unquoted.
  tmp_.Write("repo/new dir/ä b.txt", "x\n");
  tmp_.Write("repo/new dir/c.txt", "x\n");

  auto summary = store_->DiffSummary(ctx(), StandInBlocked);
  ASSERT_TRUE(summary) << summary.error().message();
  // The tracked change comes first, then the untracked files in byte order: "c" sorts before "ä",
  // whose UTF-8 bytes lie above ASCII.
  EXPECT_THAT(summary->paths, ElementsAre("src/main.go", ".quendal/version.json", "config/app.yaml",
                                          "new dir/c.txt", "new dir/ä b.txt"));
  EXPECT_THAT(summary->stat, HasSubstr("src/main.go"));

  auto r = store_->WorkspaceCommit(ctx(), " feat: add config ", StandInBlocked);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->commit_sha, core::TrimSpaceCopy(Git(root_, "rev-parse --short HEAD")));
  // Only what the block list stopped is reported; logo.png and plan.md are left out without a
  // word.
  EXPECT_THAT(r->blocked,
              UnorderedElementsAre(".quendal/agents.json", "config/client_secret.json", "id_rsa"));
  EXPECT_EQ(Git(root_, "log -1 --format=%s"), "feat: add config\n");
  // Without quotePath=false git would print the "ä" as octal escapes in quotes.
  std::string committed = Git(root_, "-c core.quotePath=false show --name-only --format= HEAD");
  EXPECT_EQ(
      committed,
      ".quendal/version.json\nconfig/app.yaml\nnew dir/c.txt\nnew dir/ä b.txt\nsrc/main.go\n");
  EXPECT_EQ(
      Porcelain(),
      "?? .quendal/agents.json\n?? .quendal/sessions/s1/plan.md\n?? config/client_secret.json\n"
      "?? config/logo.png\n?? id_rsa\n");

  // Without a block list nothing is held back but the app's own state.
  auto all = store_->WorkspaceCommit(ctx(), "chore: rest", nullptr);
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_TRUE(all->blocked.empty());
  // The three files blocked before are now committed, while the image stays out too: the ignore
  // rules do not depend on the block list.
  EXPECT_EQ(Porcelain(), "?? .quendal/sessions/s1/plan.md\n?? config/logo.png\n");
}

TEST_F(WorkspaceCommitTest, StagedChangesAreCommittedToo) {
  tmp_.Write("repo/staged.txt", "s\n");
  Git(root_, "add staged.txt");
  auto r = store_->WorkspaceCommit(ctx(), "chore: staged", StandInBlocked);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_NE(r->commit_sha, "");
  EXPECT_EQ(Porcelain(), "");
}

// The commit takes exactly the files the summary lists: something already
// staged that it leaves out (an image) stays staged and out of the commit,
// while a rename goes in whole.
TEST_F(WorkspaceCommitTest, TheCommitTakesExactlyTheSummarysFiles) {
  tmp_.Write("repo/shot.png", "png");
  tmp_.Write("repo/notes.txt", "n\n");
  Git(root_, "add shot.png && git mv src/main.go src/app.go");
  auto summary = store_->DiffSummary(ctx(), StandInBlocked);
  ASSERT_TRUE(summary) << summary.error().message();
  // A rename is listed by its new name alone, and the staged image is missing although it is in
  // the index.
  EXPECT_THAT(summary->paths, ElementsAre("src/app.go", "notes.txt"));
  auto r = store_->WorkspaceCommit(ctx(), "chore: exact", StandInBlocked);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_NE(r->commit_sha, "");
  // R100 proves that the old path's removal went in with the new path. Had only the listed name
  // been committed, src/app.go would show as a plain addition and src/main.go would remain.
  EXPECT_EQ(Git(root_, "show --name-status --format= HEAD"),
            "A\tnotes.txt\nR100\tsrc/main.go\tsrc/app.go\n");
  EXPECT_EQ(Porcelain(), "A  shot.png\n");
}

// A commit the user confirmed from a preview takes exactly the files that
// preview listed: what was made, changed or staged after it stays out, and
// a listed file that is no longer changed is simply not there to take.
TEST_F(WorkspaceCommitTest, TheCommitTakesOnlyTheConfirmedFiles) {
  tmp_.Write("repo/a.txt", "a\n");
  tmp_.Write("repo/.gitignore", "*.log\n");
  Git(root_, "mv src/main.go src/app.go");
  tmp_.Write("repo/gone.txt", "g\n");
  auto summary = store_->DiffSummary(ctx(), StandInBlocked);
  ASSERT_TRUE(summary) << summary.error().message();
  EXPECT_THAT(summary->paths, ElementsAre("src/app.go", ".gitignore", "a.txt", "gone.txt"));

  // While the dialog is open.
  tmp_.Write("repo/late.txt", "late\n");
  tmp_.Write("repo/staged-late.txt", "s\n");
  Git(root_, "add staged-late.txt && rm gone.txt");
  // The last argument limits the commit to the previewed paths; the calls that omit it take
  // whatever the summary lists at that moment.
  auto r = store_->WorkspaceCommit(ctx(), "chore: confirmed", StandInBlocked, "", &summary->paths);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_NE(r->commit_sha, "");
  EXPECT_EQ(Git(root_, "show --name-status --format= HEAD"),
            "A\t.gitignore\nA\ta.txt\nR100\tsrc/main.go\tsrc/app.go\n");
  EXPECT_EQ(Porcelain(), "A  staged-late.txt\n?? late.txt\n");

  // An empty confirmation takes nothing.
  std::vector<std::string> none;
  // A pointer to an empty list differs from no pointer: were they treated alike, late.txt and
  // staged-late.txt would be committed here.
  auto nothing = store_->WorkspaceCommit(ctx(), "chore: none", StandInBlocked, "", &none);
  ASSERT_TRUE(nothing) << nothing.error().message();
  EXPECT_EQ(nothing->commit_sha, "");
  EXPECT_EQ(Porcelain(), "A  staged-late.txt\n?? late.txt\n");
}

TEST_F(WorkspaceCommitTest, CommitThenTagWithVersionFile) {
  Store& store = *store_;
  auto none = store.LatestVersionTag(ctx());
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");
  auto first = store.NextReleaseTag(ctx(), "Minor");
  ASSERT_TRUE(first);
  // Only the prefix is compared, as the stamp comes from the current time.
  EXPECT_TRUE(first->starts_with("v0.1.0.")) << *first;

  tmp_.Write("repo/src/main.go", "package main\n// v1\n");
  auto commit = store.WorkspaceCommit(ctx(), "feat: one", StandInBlocked);
  ASSERT_TRUE(commit);
  std::string head = store.CurrentHEAD(ctx());
  // The name is trimmed, and a blank message falls back to the tag's name as its subject, as
  // checked below.
  auto out = store.CreateTagAtHEAD(ctx(), " " + *first + " ", "");
  ASSERT_TRUE(out) << out.error().message();
  // An annotated tag has an object of its own; ^{commit} peels it to the commit, whose hash is the
  // one to compare.
  EXPECT_EQ(core::TrimSpaceCopy(Git(root_, "rev-parse --short " + *first + "^{commit}")), head);
  EXPECT_EQ(Git(root_, "tag -l --format='%(contents:subject)' " + *first), *first + "\n");

  std::string version = testutil::ReadFileOrEmpty(root_ + "/.quendal/version.json");
  // The match covers the whole file, so key order, indentation and the final newline are fixed
  // too. The version has neither "v" nor stamp, the commit is the short hash, and only the time is
  // left open.
  EXPECT_THAT(version, ::testing::MatchesRegex("\\{\n  \"tag\": \"" + *first +
                                               "\",\n  \"version\": \"0.1.0\",\n"
                                               "  \"commit\": \"" +
                                               head +
                                               "\",\n"
                                               "  \"updated_at\": \"20[0-9-]+T[0-9:]+Z\"\n\\}\n"));
  EXPECT_EQ(Porcelain(), "?? .quendal/version.json\n");  // written after the tag

  auto latest = store.LatestVersionTag(ctx());
  ASSERT_TRUE(latest);
  EXPECT_EQ(*latest, *first);
  auto next = store.NextReleaseTag(ctx(), "patch");
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->starts_with("v0.1.1.")) << *next;

  auto twice = store.CreateTagAtHEAD(ctx(), *first, "again");
  EXPECT_FALSE(twice);  // git refuses an existing tag

  // Two tags may sit on one commit; the version file then names the later one.
  auto second = store.CreateTagAtHEAD(ctx(), *next, "release notes");
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(Git(root_, "tag -l --format='%(contents:subject)' " + *next), "release notes\n");
  EXPECT_THAT(testutil::ReadFileOrEmpty(root_ + "/.quendal/version.json"), HasSubstr(*next));
}

TEST_F(WorkspaceCommitTest, TagNamesAreCheckedBeforeGit) {
  std::string tags_before = Git(root_, "tag -l");
  // Git would take a name that starts with a dash as an option, and the others are not full
  // release names, so all must be refused by their form.
  for (std::string bad : {"--delete", "-f", "v1.2.3", "HEAD", "v1.2.3.2501011200 --force"}) {
    auto r = store_->CreateTagAtHEAD(ctx(), bad, "m");
    ASSERT_FALSE(r) << bad;
    EXPECT_THAT(r.error().message(), HasSubstr("invalid tag name")) << bad;
  }
  auto blank = store_->CreateTagAtHEAD(ctx(), "  ", "m");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "tag name is required");
  // A refused name leaves no trace: neither a tag nor a version file.
  EXPECT_EQ(Git(root_, "tag -l"), tags_before);
  EXPECT_FALSE(core::PathExists(root_ + "/.quendal/version.json"));
}

}  // namespace
}  // namespace gitstore
