/*
 * Checks the pure status helpers with tables, and Store's status, diff, commit and ignore calls
 * against real git repositories in a temporary folder. A typical test builds a repository with
 * InitRepo, changes it through tmp_, Git or a shell line, and then compares what a Store on that
 * root returns with known text or with git's own output. Paths written as "repo/..." through tmp_
 * land in the repository that InitRepo("repo") returned. Two tests put a script named git on PATH,
 * and one puts an empty folder there, to reach time-outs, prompts and a missing program. PATH and
 * the command limit belong to the whole process, so tests that change them put them back.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>

#include "internal/quendaldesktop/gitstore/git_fixture_test.h"
#include "internal/quendaldesktop/gitstore/gitstore.h"
#include "internal/quendaldesktop/gitstore/json.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/core/timefmt.h"
#include "internal/shared/testutil/testutil.h"

namespace gitstore {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

TEST(SafeRel, Table) {
  // A row with an empty err must succeed and give want; the other rows must fail with exactly that
  // text. Cleaning comes before the escape check, so "a/../b" passes as "b" while "a/../../b"
  // becomes "../b" and is refused. The null byte row states its length because the bare literal
  // would end at the NUL and arrive as the valid path "a".
  struct Case {
    std::string in, want, err;
  } cases[] = {
      {"./src//a.txt", "src/a.txt", ""},
      {"  src/a.txt \n", "src/a.txt", ""},
      {".", ".", ""},
      {"a/../b", "b", ""},
      {"", "", "path is required"},
      {"   ", "", "path is required"},
      {"/etc/passwd", "", "path must be relative to the repo root"},
      {"a/../../b", "", "path must not escape the repo root"},
      {"..", "", "path must not escape the repo root"},
      {std::string("a\0b", 3), "", "path contains a null byte"},
  };
  for (const auto& c : cases) {
    auto r = safeRel(c.in);
    if (c.err.empty()) {
      // ASSERT leaves the whole test at the first bad row, so the value is never read from a
      // failed result.
      ASSERT_TRUE(r) << c.in << ": " << r.error().message();
      EXPECT_EQ(*r, c.want) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().message(), c.err) << c.in;
    }
  }
}

// Records each ended by NUL, as git writes them with -z.
std::string Z(const std::vector<std::string>& records) {
  std::string out;
  for (const auto& r : records) {
    out += r;
    // The NUL has to be pushed as a character: appending the literal "\0" would add nothing, as a
    // C string ends there.
    out.push_back('\0');
  }
  return out;
}

TEST(ParsePorcelainZ, Table) {
  using E = StatusEntry;
  // Each row feeds raw records and lists the entries in the order they must come out. The first
  // row guards the skip after a rename: if "old.txt" were read as a record of its own, it would
  // turn into columns "o" and "l" with the path ".txt". Where both columns are set, as in "MM
  // both", the first one decides and the entry counts as staged, unless the pair is an unmerged
  // one.
  struct Case {
    std::string name;
    std::string raw;
    std::vector<StatusEntry> want;
  } cases[] = {
      {"rename keeps the new path and skips the old one",
       Z({"R  new.txt", "old.txt", " M b.txt"}),
       {E{"new.txt", "R", " ", "staged"}, E{"b.txt", " ", "M", "unstaged"}}},
      {"copy too", Z({"C  copy.txt", "orig.txt"}), {E{"copy.txt", "C", " ", "staged"}}},
      {"names are taken exactly: spaces, quotes, arrows, line feeds",
       Z({"?? with space.txt", " M q\"d.txt", "?? a -> b", "?? new\nline"}),
       {E{"with space.txt", "?", "?", "untracked"}, E{"q\"d.txt", " ", "M", "unstaged"},
        E{"a -> b", "?", "?", "untracked"}, E{"new\nline", "?", "?", "untracked"}}},
      {"unmerged pairs",
       Z({"UU a", "AU b", "UA c", "AA d", "DD e", "DU f"}),
       {E{"a", "U", "U", "unmerged"}, E{"b", "A", "U", "unmerged"}, E{"c", "U", "A", "unmerged"},
        E{"d", "A", "A", "unmerged"}, E{"e", "D", "D", "unmerged"}, E{"f", "D", "U", "unmerged"}}},
      {"staged and unstaged columns",
       Z({"MM both", "D  gone", " D del", "A  add", "AM addmod"}),
       {E{"both", "M", "M", "staged"}, E{"gone", "D", " ", "staged"},
        E{"del", " ", "D", "unstaged"}, E{"add", "A", " ", "staged"},
        E{"addmod", "A", "M", "staged"}}},
      {"short records are skipped", Z({"?? ", "M", "", " M x"}), {E{"x", " ", "M", "unstaged"}}},
      {"empty output", "", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parsePorcelainZ(c.raw), c.want) << c.name;
  }
}

TEST(StatusEntryJson, MembersInOrder) {
  // The whole text is compared, so a member that is renamed, reordered or added fails here.
  EXPECT_EQ(jsonutil::Marshal(ToJson(StatusEntry{"a b", "?", "?", "untracked"})),
            R"({"path":"a b","x":"?","y":"?","category":"untracked"})");
}

// Status categories, renames and odd names on a real repository, then every
// entry's diff, sides and stage by its exact name.
TEST_F(GitTest, StatusDiffSidesAndStageWithOddNames) {
  // These six files are the committed state. Each is then changed in its own way so that the
  // status covers edits, a rename, deletions in the work tree and in the index, and new files.
  std::string root = InitRepo("repo", {{"quote\"d.txt", "one\n"},
                                       {"tab\tname.txt", "one\n"},
                                       {"old name.txt", "rename me\n"},
                                       {"both.txt", "one\n"},
                                       {"gone.txt", "one\n"},
                                       {"removed.txt", "one\n"}});
  tmp_.Write("repo/quote\"d.txt", "one\nchanged\n");
  tmp_.Write("repo/tab\tname.txt", "one\nchanged\n");
  tmp_.Write("repo/ünïcode.txt", "changed\n");
  // Added but never committed, so it shows as "A ". Its name also proves that bytes outside ASCII
  // come back unescaped.
  Git(root, "add -- 'ünïcode.txt'");
  // The content stays the same, so git pairs the two names and reports one "R" entry under the new
  // name.
  Git(root, "mv 'old name.txt' 'new name.txt'");
  tmp_.Write("repo/both.txt", "one\nstaged\n");
  Git(root, "add both.txt");
  // both.txt now has three versions: "one" in HEAD, "one, staged" in the index and "one, staged,
  // changed" in the work tree. That gives "MM", and lets the later checks tell which version a
  // call read.
  tmp_.Write("repo/both.txt", "one\nstaged\nchanged\n");
  ::unlink((root + "/gone.txt").c_str());
  Git(root, "rm -q removed.txt");
  tmp_.Write("repo/with space.txt", "changed\n");
  tmp_.Write("repo/new\nline.txt", "changed\n");
  tmp_.Write("repo/a -> b.txt", "changed\n");

  Store store(root);
  auto entries = store.StatusEntries(ctx());
  ASSERT_TRUE(entries) << entries.error().message();
  // Keyed by path because the order of the entries is not what is tested here. The size check
  // below catches extra or repeated entries, which the map alone would hide.
  std::map<std::string, StatusEntry> by_path;
  for (const auto& e : *entries) by_path[e.path] = e;
  std::map<std::string, std::tuple<std::string, std::string, std::string>> want = {
      {"quote\"d.txt", {" ", "M", "unstaged"}},   {"tab\tname.txt", {" ", "M", "unstaged"}},
      {"ünïcode.txt", {"A", " ", "staged"}},      {"new name.txt", {"R", " ", "staged"}},
      {"both.txt", {"M", "M", "staged"}},         {"gone.txt", {" ", "D", "unstaged"}},
      {"removed.txt", {"D", " ", "staged"}},      {"with space.txt", {"?", "?", "untracked"}},
      {"new\nline.txt", {"?", "?", "untracked"}}, {"a -> b.txt", {"?", "?", "untracked"}},
  };
  EXPECT_EQ(entries->size(), want.size());
  for (const auto& [path, cols] : want) {
    ASSERT_TRUE(by_path.count(path)) << "missing " << path;
    const auto& e = by_path[path];
    EXPECT_EQ(std::tie(e.x, e.y, e.category), cols) << path;
  }

  for (const auto& e : *entries) {
    // The entry's path and category go back in just as they came out, which is how a name with a
    // tab, quote, line feed or arrow proves it survives the round trip. Untracked entries use
    // --no-index against /dev/null, where git exits with 1 for a difference and runDiff takes that
    // as success.
    auto diff = store.FileDiff(ctx(), e.path, e.category);
    ASSERT_TRUE(diff) << e.path << ": " << diff.error().message();
    if (e.path == "gone.txt" || e.path == "removed.txt") {
      EXPECT_THAT(*diff, HasSubstr("-one")) << e.path;
    } else if (e.path == "new name.txt") {
      // The diff is limited to the new path, so git does not see the old one and shows the file as
      // added in full. That is why the unchanged line appears at all.
      EXPECT_THAT(*diff, HasSubstr("rename me")) << e.path;
    } else {
      // both.txt is listed as staged, so its diff compares HEAD with the index and holds
      // "+staged"; the "changed" line exists only in the work tree.
      EXPECT_THAT(*diff, HasSubstr(e.path == "both.txt" ? "+staged" : "+changed")) << e.path;
    }
    EXPECT_THAT(*diff, Not(HasSubstr("\x1b["))) << e.path;

    auto sides = store.FileSides(ctx(), e.path, e.category);
    ASSERT_TRUE(sides) << e.path << ": " << sides.error().message();
    EXPECT_EQ(sides->language, "plaintext");
  }

  // Sides by category: HEAD against the index, HEAD against the work tree,
  // nothing against the work tree.
  auto staged = store.FileSides(ctx(), "both.txt", "staged");
  EXPECT_EQ(staged->before, "one\n");
  EXPECT_EQ(staged->after, "one\nstaged\n");
  auto unstaged = store.FileSides(ctx(), "both.txt", "unstaged");
  // Same path, other category: the third line appears because the after side is now the work tree
  // and not the index.
  EXPECT_EQ(unstaged->after, "one\nstaged\nchanged\n");
  auto untracked = store.FileSides(ctx(), "new\nline.txt", "untracked");
  EXPECT_EQ(untracked->before, "");
  EXPECT_EQ(untracked->after, "changed\n");
  // FileSides refuses a category it does not know, unlike FileDiff, whose last branch treats any
  // other word as unstaged.
  auto bad = store.FileSides(ctx(), "both.txt", "weird");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid category weird");

  for (const auto& e : *entries) {
    // both.txt is skipped here and stays "MM", which still classifies as staged. gone.txt is not
    // skipped, so StagePath must also work for a path that no longer exists on disk.
    if (e.category == "staged") continue;
    auto out = store.StagePath(ctx(), e.path);
    ASSERT_TRUE(out) << e.path << ": " << out.error().message();
  }
  auto after = store.StatusEntries(ctx());
  ASSERT_TRUE(after);
  // The count stays at ten because no deletion is paired with a new file: the deleted files held
  // "one" and the added ones hold "changed". A pairing would fold two entries into one rename.
  EXPECT_EQ(after->size(), want.size());
  for (const auto& e : *after) EXPECT_EQ(e.category, "staged") << e.path;
}

// One status run serves the short status too: made from the porcelain
// records, it is what `git status --short` prints at the top of the work
// tree, quoting, renames and conflicts included.
// The short status made from one porcelain reading is git's own `status
// --short`, also where the records alone cannot tell it: a submodule's
// changed or untracked content, and the branch line status.branch asks for.
TEST_F(GitTest, ShortStatusFromThePorcelainRecordsIsGitsOwn) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> committed;
    std::string change;  // shell, in the repository
  };
  // A repository "lib" added as the submodule "lib" (and "other").
  std::string lib = InitRepo("lib", {{"l.txt", "l\n"}});
  // git refuses to clone a submodule from a local path by default, hence protocol.file.allow. The
  // submodules are committed so that later changes inside them show up as changes of a tracked
  // entry. The text ends in "&&" so that a case can append its own commands.
  const std::string add_submodules =
      "git -c protocol.file.allow=always submodule add -q '" + lib +
      "' lib >/dev/null 2>&1 && git -c protocol.file.allow=always submodule add -q '" + lib +
      "' other >/dev/null 2>&1 && git commit -qm submodules && ";
  // The cases cover both ways through ShortStatusAtTop. Most are built from the records alone. A
  // submodule with "M" in the second column sends the call back to git, since the short form has
  // other letters for changed or untracked content inside it. After "git add lib" the "M" stands
  // in the first column, so the records are enough again. A status.branch of "yes" or "true" also
  // needs git, and "false" does not.
  std::vector<Case> cases = {
      {"clean", {{"a.txt", "a\n"}}, ""},
      {"names that need quoting or not",
       {{"with space.txt", "1\n"}, {"quote\"d.txt", "1\n"}, {"back\\slash.txt", "1\n"}},
       "echo 2 >> 'with space.txt'; echo 2 >> 'quote\"d.txt'; echo 2 >> 'back\\slash.txt'; "
       "printf x > \"$(printf 'tab\\tname')\"; printf x > \"$(printf 'new\\nline')\"; "
       "printf x > \"$(printf 'del\\177ete')\"; printf x > \"$(printf 'bell\\a')\"; "
       "printf x > 'ünïcode.txt'; printf x > 'a -> b'; mkdir -p 'new dir' && printf x > "
       "'new dir/f'"},
      {"renames, staged and changed, deletions",
       {{"old name.txt", "rename me\n"},
        {"plain.txt", "move me\n"},
        {"gone.txt", "1\n"},
        {"removed.txt", "1\n"}},
       "git mv 'old name.txt' 'new name.txt' && mkdir 'sub dir' && git mv plain.txt 'sub "
       "dir/plain.txt' && echo more >> 'new name.txt' && rm gone.txt && git rm -q removed.txt"},
      {"a merge that stopped on conflicts",
       {{"a.txt", "base\n"}},
       "git checkout -q -b other && echo theirs > a.txt && echo theirs > both.txt && git add -A "
       "&& git commit -qm theirs && git checkout -q - && echo ours > a.txt && echo ours > "
       "both.txt && git add -A && git commit -qm ours && (git merge -q other >/dev/null 2>&1 || "
       "true)"},
      {"submodules: changed content, untracked content, new commits, staged",
       {{"a.txt", "a\n"}},
       add_submodules + "echo more >> lib/l.txt && echo new > other/new.txt && echo x >> a.txt && "
                        "git -C other commit -qm none --allow-empty"},
      {"submodule with new commits only",
       {{"a.txt", "a\n"}},
       add_submodules + "git -C lib commit -qm none --allow-empty && git add lib"},
      {"submodule with untracked content, staged elsewhere",
       {{"a.txt", "a\n"}},
       add_submodules + "echo u > lib/u.txt && echo x >> a.txt && git add a.txt"},
      {"status.branch on a branch without upstream",
       {{"a.txt", "a\n"}},
       "git config status.branch yes && echo x >> a.txt && echo n > new.txt"},
      {"status.branch, ahead of its upstream",
       {{"a.txt", "a\n"}},
       "git config status.branch true && git branch -q base && git branch -q -u base && "
       "git commit -q --allow-empty -m ahead && echo x >> a.txt"},
      {"status.branch off by configuration",
       {{"a.txt", "a\n"}},
       "git config status.branch false && echo x >> a.txt"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a repository of its own, repo0, repo1 and so on, so neither files nor
    // settings such as status.branch carry over to the next.
    std::string root = InitRepo("repo" + std::to_string(n++), c.committed);
    if (!c.change.empty()) testutil::Sh(c.change, root);
    Store store(root);
    // Read once and handed to ShortStatusAtTop below, as a caller that already has the records
    // would do. Nothing may change the repository between this reading and git's own output, or
    // the two would differ for that reason alone.
    auto z = store.StatusPorcelainZ(ctx());
    ASSERT_TRUE(z) << z.error().message();
    // What git itself prints to the user.
    std::string want = Git(root, "-c core.quotePath=false status --short");
    auto got = store.ShortStatusAtTop(ctx(), *z);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, want);
    // StatusEntries runs git again, so this also shows that its entries match those parsed from
    // the first reading.
    EXPECT_EQ(parsePorcelainZ(*z), *store.StatusEntries(ctx()));
  }
}

TEST_F(GitTest, WorkTreePrefixSaysWhereTheRootSits) {
  std::string root = InitRepo("repo", {{"sub/dir/a.txt", "a\n"}});
  std::string plain = tmp_.Mkdir("plain");
  // An empty prefix and no prefix are different answers: "" means the root is the top of the work
  // tree, nullopt that it is not inside one. In a subfolder the prefix ends with a slash, as git
  // prints it.
  EXPECT_EQ(Store(root).WorkTreePrefix(ctx()), std::optional<std::string>(""));
  EXPECT_EQ(Store(root + "/sub/dir").WorkTreePrefix(ctx()), std::optional<std::string>("sub/dir/"));
  EXPECT_EQ(Store(plain).WorkTreePrefix(ctx()), std::nullopt);
  // Inside .git, git recognises the repository but answers "false" to the work tree question, so
  // the first output line has to be checked and not just the exit status.
  EXPECT_EQ(Store(root + "/.git").WorkTreePrefix(ctx()), std::nullopt);
}

// The working side is never read through a link that leaves the repository.
TEST_F(GitTest, WorkingSideDoesNotFollowLinksOutOfTheRepository) {
  std::string root = InitRepo("repo", {{"a.txt", "base\n"}});
  std::string secret = tmp_.Write("outside/secret.txt", "outside\n");
  ASSERT_EQ(::symlink(secret.c_str(), (root + "/leak.txt").c_str()), 0);
  ASSERT_EQ(::symlink(tmp_.Sub("outside").c_str(), (root + "/dir").c_str()), 0);
  Store store(root);
  // The first path is itself a link to a file outside; the second is an ordinary name below a
  // linked folder. Both must give an empty side and not an error, so checking only the last part
  // of a path would not be enough.
  for (std::string path : {"leak.txt", "dir/secret.txt"}) {
    auto sides = store.FileSides(ctx(), path, "untracked");
    ASSERT_TRUE(sides) << path;
    EXPECT_EQ(sides->after, "") << path;
  }
  tmp_.Write("repo/inside.txt", "inside\n");
  // A link that stays inside the repository is still followed, so the rule depends on where the
  // link ends and not on its being a link.
  ASSERT_EQ(::symlink("inside.txt", (root + "/near.txt").c_str()), 0);
  EXPECT_EQ(store.FileSides(ctx(), "near.txt", "untracked")->after, "inside\n");
}

TEST_F(GitTest, CleanRepositoryGivesEmptyListAndEmptyDiffs) {
  std::string root = InitRepo("repo");
  Store store(root);
  auto entries = store.StatusEntries(ctx());
  ASSERT_TRUE(entries);
  EXPECT_TRUE(entries->empty());
  // No difference means exit status 0 and no output, which has to come back as a successful empty
  // text and not as an error.
  auto diff = store.FileDiff(ctx(), "README.md", "unstaged");
  ASSERT_TRUE(diff);
  EXPECT_EQ(*diff, "");
  auto stat = store.DiffStat(ctx());
  ASSERT_TRUE(stat);
  EXPECT_EQ(*stat, "");
}

// The user's configuration must not change what the views parse or show.
TEST_F(GitTest, DiffsIgnoreColorAndExternalDiffSettings) {
  std::string root = InitRepo("repo");
  // Git puts "git" in front of its text and runs it in a shell, so only the second command names
  // the program. The first setting forces colour codes even into a pipe, and the second hands file
  // diffs to a program that prints nothing.
  Git(root, "config color.ui always && git config diff.external /bin/false");
  tmp_.Write("repo/README.md", "hello\nadded\n");
  Store store(root);
  // All three calls build their arguments with DiffArgs, whose --no-color and --no-ext-diff
  // override these settings. Finding the file name proves that git's own diff was produced.
  for (auto diff : {store.FileDiff(ctx(), "README.md", "unstaged"), store.DiffScope(ctx(), ""),
                    store.DiffStat(ctx())}) {
    ASSERT_TRUE(diff) << diff.error().message();
    EXPECT_THAT(*diff, Not(HasSubstr("\x1b[")));
    EXPECT_THAT(*diff, HasSubstr("README.md"));
  }
}

TEST_F(GitTest, DiffScope) {
  std::string root = InitRepo("repo", {{"a/x.txt", "1\n"}, {"b/y.txt", "1\n"}});
  tmp_.Write("repo/a/x.txt", "1\n2\n");
  tmp_.Write("repo/b/y.txt", "1\n2\n");
  Store store(root);
  auto all = store.DiffScope(ctx(), "");
  // The scope is trimmed before it is compared with ".", so this runs the same command as the
  // empty scope, without any path.
  auto dot = store.DiffScope(ctx(), " . ");
  ASSERT_TRUE(all && dot);
  EXPECT_EQ(*all, *dot);
  EXPECT_THAT(*all, HasSubstr("a/x.txt"));
  EXPECT_THAT(*all, HasSubstr("b/y.txt"));
  auto scoped = store.DiffScope(ctx(), "a");
  ASSERT_TRUE(scoped);
  EXPECT_THAT(*scoped, HasSubstr("a/x.txt"));
  EXPECT_THAT(*scoped, Not(HasSubstr("b/y.txt")));
  // safeRel refuses both paths before git runs, whatever the category.
  for (std::string bad : {"/abs", "../out"}) {
    EXPECT_FALSE(store.DiffScope(ctx(), bad)) << bad;
    EXPECT_FALSE(store.FileDiff(ctx(), bad, "staged")) << bad;
  }
}

// A path is a path: glob characters must not widen what git touches.
TEST_F(GitTest, PathsAreLiteral) {
  std::string root = InitRepo("repo");
  tmp_.Write("repo/a*.txt", "star\n");
  tmp_.Write("repo/ab.txt", "other\n");
  Store store(root);
  // As a glob, "a*.txt" would match ab.txt too and stage both files. --literal-pathspecs in front
  // of the subcommand keeps it to the one file of that name.
  ASSERT_TRUE(store.StagePath(ctx(), "a*.txt"));
  auto entries = store.StatusEntries(ctx());
  ASSERT_TRUE(entries);
  std::map<std::string, std::string> cats;
  for (const auto& e : *entries) cats[e.path] = e.category;
  EXPECT_EQ(cats["a*.txt"], "staged");
  EXPECT_EQ(cats["ab.txt"], "untracked");
}

TEST_F(GitTest, FileAtHeadBranchAndHead) {
  testutil::TempDir plain;
  Store none(plain.path());
  EXPECT_FALSE(none.Available(ctx()));
  EXPECT_EQ(none.CurrentBranch(ctx()), "");
  EXPECT_EQ(none.CurrentHEAD(ctx()), "");

  std::string empty = InitRepo("empty", {});
  Store fresh(empty);
  EXPECT_TRUE(fresh.Available(ctx()));
  // The repository exists but HEAD has no commit yet, so rev-parse fails and the answer is empty
  // even though Available is true.
  EXPECT_EQ(fresh.CurrentHEAD(ctx()), "");

  std::string root = InitRepo("repo", {{"src/main.go", "package main\n"}});
  Store store(root);
  EXPECT_TRUE(store.Available(ctx()));
  EXPECT_EQ(store.CurrentBranch(ctx()), "main");
  EXPECT_EQ(store.CurrentHEAD(ctx()), core::TrimSpaceCopy(Git(root, "rev-parse --short HEAD")));
  tmp_.Write("repo/src/main.go", "package changed\n");
  auto head = store.FileAtHead(ctx(), "src/main.go");
  ASSERT_TRUE(head);
  // The work tree already holds other text, so this shows that the content comes from the commit.
  EXPECT_EQ(*head, "package main\n");
  tmp_.Write("repo/new.go", "x");
  EXPECT_FALSE(store.FileAtHead(ctx(), "new.go"));

  Git(root, "checkout -q --detach");
  // With HEAD detached, git prints the word "HEAD" in place of a branch name. CurrentBranch passes
  // it on, so callers must not take a non-empty answer for a branch.
  EXPECT_EQ(store.CurrentBranch(ctx()), "HEAD");
}

TEST_F(GitTest, IgnoredPaths) {
  std::string root = InitRepo("repo", {{".gitignore", "*.log\n"}});
  Store store(root);
  // An empty list returns before git is started.
  EXPECT_TRUE(store.IgnoredPaths(ctx(), {}).empty());
  // None of these files exist: check-ignore matches names against the patterns. Paths travel with
  // NUL between them in both directions, so a space in a name does no harm.
  EXPECT_EQ(store.IgnoredPaths(ctx(), {"a.log", "b.txt", "odd name.log", "dir/c.log"}),
            (std::set<std::string>{"a.log", "odd name.log", "dir/c.log"}));
  // git exits with 1 when nothing matches, and that reads as an empty set.
  EXPECT_TRUE(store.IgnoredPaths(ctx(), {"b.txt", "c.md"}).empty());
}

TEST_F(GitTest, IgnoredFolders) {
  std::string root = InitRepo("repo", {{".gitignore", "node_modules/\n/build/\n*.log\n"}});
  tmp_.Write("repo/node_modules/a/index.js", "x");
  tmp_.Write("repo/web/node_modules/b/index.js", "x");  // web/ holds nothing else
  tmp_.Write("repo/build/out/x.o", "x");
  tmp_.Write("repo/src/debug.log", "x");  // an ignored file is no folder
  tmp_.Write("repo/src/main.c", "x");
  // The order is fixed because the folders are taken from a sorted set. git's listing may also
  // name "web/", which holds only ignored content; no pattern matches web itself, so the second
  // question to git drops it.
  EXPECT_EQ(Store(root).IgnoredFolders(ctx()),
            (std::vector<std::string>{"build", "node_modules", "web/node_modules"}));
  EXPECT_TRUE(Store(tmp_.Mkdir("plain")).IgnoredFolders(ctx()).empty());
}

TEST_F(GitTest, CommitOfOneFolder) {
  std::string root = InitRepo("repo");
  tmp_.Write("repo/.quendal/sessions/s1/plan.md", "plan\n");
  tmp_.Write("repo/other.txt", "stays out\n");
  Store store(root);
  // The blank message is replaced by the default one with the time. Without a blocked function the
  // listing of files is skipped and the whole folder is added by force.
  auto out = store.Commit(ctx(), ".quendal/sessions/s1", "  ", nullptr);
  ASSERT_TRUE(out) << out.error().message();
  std::string subject = Git(root, "log -1 --format=%s");
  EXPECT_THAT(subject, ::testing::MatchesRegex(
                           "quendal-desktop: update session docs \\(20[0-9-]+T[0-9:]+Z\\)\n"));
  // other.txt is still untracked, so the commit took nothing outside the folder.
  EXPECT_EQ(Git(root, "status --porcelain"), "?? other.txt\n");

  // With nothing new in the folder git commit exits with an error. Commit recognises git's wording
  // and reports success, keeping the text as output. That wording depends on the rest of the tree,
  // so the calls below repeat this with a clean tree and with a tracked file modified elsewhere.
  auto again = store.Commit(ctx(), ".quendal/sessions/s1", "docs", nullptr);
  ASSERT_TRUE(again) << again.error().message();
  // Untracked files elsewhere make git say it differently; still no error.
  EXPECT_THAT(again->output, HasSubstr("nothing added to commit"));
  ::unlink((root + "/other.txt").c_str());
  auto clean = store.Commit(ctx(), ".quendal/sessions/s1", "docs", nullptr);
  ASSERT_TRUE(clean) << clean.error().message();
  EXPECT_THAT(clean->output, HasSubstr("nothing to commit"));
  tmp_.Write("repo/README.md", "changed elsewhere\n");
  auto modified = store.Commit(ctx(), ".quendal/sessions/s1", "docs", nullptr);
  ASSERT_TRUE(modified) << modified.error().message();

  tmp_.Write("repo/.quendal/sessions/s1/plan.md", "plan 2\n");
  ASSERT_TRUE(store.Commit(ctx(), ".quendal/sessions/s1", " keep spaces ", nullptr));
  // The message is trimmed only to test whether it is blank and is otherwise passed on as given.
  // The trailing space is removed by git itself, which leaves the leading one.
  EXPECT_EQ(Git(root, "log -1 --format=%B"), " keep spaces\n\n");

  auto escape = store.Commit(ctx(), "../x", "m", nullptr);
  ASSERT_FALSE(escape);
  EXPECT_EQ(escape.error().message(), "path must not escape the repo root");
}

// A git that never answers is stopped at the limit, its whole process group
// with it.
TEST_F(GitTest, CommandLimitKillsTheProcessGroup) {
  std::string bin = tmp_.Mkdir("bin");
  std::string pidfile = tmp_.Sub("child.pid");
  // The script starts a long sleep in the background, records it and waits. Killing the script
  // alone would leave the sleep running, which the last check would notice. /bin/sleep is given in
  // full because PATH will hold only this folder.
  testutil::WriteScript(bin + "/git",
                        "/bin/sleep 300 &\n" + testutil::RecordLastJob(pidfile) + "\nwait\n");
  testutil::ScopedEnv path("PATH", bin);
  Store store(tmp_.path());
  // The limit must not pass before the script has started its child; on a
  // busy machine that can take longer than a short limit, so the limit
  // doubles until a run got that far.
  core::Result<std::vector<StatusEntry>> r;
  std::chrono::milliseconds limit = 300ms;
  for (;; limit *= 2) {
    SetGitCommandTimeout(limit);
    r = store.StatusEntries(ctx());
    // The check comes before the doubling, so limit still holds the value of the last run when the
    // error text is compared below. The limits go 300ms, 600ms, 1.2s and so on, and the loop gives
    // up after the first one of 60s or more.
    if (!testutil::ReadFileOrEmpty(pidfile).empty() || limit >= 60s) break;
  }
  // Restored before the first ASSERT, since a failing one leaves the test and later tests would
  // run with the short limit.
  SetGitCommandTimeout(kDefaultGitCommandTimeout);
  ASSERT_FALSE(r);
  ASSERT_FALSE(testutil::ReadFileOrEmpty(pidfile).empty());
  // The configuration is read before status runs and may be what hits the limit. exec passes that
  // on as a time-out of the command asked for, so the message names status either way.
  EXPECT_EQ(r.error().message(),
            "git status --porcelain -z timed out after " + core::FormatDuration(limit));
  const testutil::KnownProcess child = testutil::KnownIn(pidfile);
  ASSERT_GT(child.start, 0u);
  // Polled because the killed process may take a moment to disappear.
  EXPECT_TRUE(testutil::Eventually([&] { return !testutil::ProcessAlive(child); }));
}

TEST_F(GitTest, GitMissingFromPath) {
  std::string root = InitRepo("repo");
  // The repository is made first, as InitRepo needs the real git.
  testutil::ScopedEnv path("PATH", tmp_.Mkdir("empty-bin"));
  Store store(root);
  EXPECT_FALSE(store.Available(ctx()));
  auto st = store.StatusEntries(ctx());
  ASSERT_FALSE(st);
  // The failed lookup travels through failed_start to the caller as it is. CurrentBranch has no
  // way to report an error and gives an empty name instead.
  EXPECT_THAT(st.error().message(), HasSubstr("executable file not found"));
  EXPECT_FALSE(store.Pull(ctx()));
  EXPECT_EQ(store.CurrentBranch(ctx()), "");
}

// Git never waits for credentials it cannot get.
TEST_F(GitTest, GitSeesNoTerminalPrompt) {
  std::string bin = tmp_.Mkdir("bin");
  // cat reads standard input to its end, so "end" is printed only if that input is closed;
  // otherwise the run would hang until the limit.
  testutil::WriteScript(bin + "/git", "echo \"prompt=$GIT_TERMINAL_PROMPT\"; /bin/cat; echo end");
  testutil::ScopedEnv path("PATH", bin);
  // Set to the opposite value on purpose: the 0 that gitEnv adds has to win over what the process
  // inherited.
  testutil::ScopedEnv prompt("GIT_TERMINAL_PROMPT", "1");
  auto out = Store(tmp_.path()).DiffStat(ctx());
  ASSERT_TRUE(out);
  // Nothing stands between the two lines, so cat met the end of its input without reading a byte.
  EXPECT_EQ(*out, "prompt=0\nend\n");
}

}  // namespace
}  // namespace gitstore
