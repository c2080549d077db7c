#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/quendaldesktop/gitstore/git_fixture_test.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/strings.h"

namespace gitstore {
namespace {

class LocationsTest : public GitTest {
 protected:
  std::string Real(const std::string& p) { return core::RealPath(p).value_or(p); }
};

// Where git reads and writes, as git says it, for every way a folder can sit
// in a repository.
TEST_F(LocationsTest, AskedOfGitForEveryLayout) {
  const std::string main = InitRepo("main", {{"README.md", "x\n"}, {"app/src/a.c", "int a;\n"}});
  Git(main, "worktree add -q ../wt -b wt");
  const std::string lib = InitRepo("lib-src", {{"l.txt", "l\n"}});
  Git(main, "-c protocol.file.allow=always submodule add -q " + lib +
                " vendor/lib >/dev/null 2>&1 && git commit -qm lib");
  tmp_.Mkdir("plain");
  const std::string m = Real(main), g = m + "/.git";
  struct Case {
    std::string folder;
    std::string top, prefix, git_dir, common_dir;
    std::vector<std::string> folders;  // of the reach
  } cases[] = {
      {main, m, "", g, g, {m}},
      {main + "/app/src", m, "app/src", g, g, {m}},
      // The submodule's repository under the common part is reached from
      // the worktree too, with the work tree its configuration names.
      {tmp_.Sub("wt"),
       Real(tmp_.Sub("wt")),
       "",
       g + "/worktrees/wt",
       g,
       {g, m + "/vendor/lib", Real(tmp_.Sub("wt"))}},
      // A submodule keeps its repository under the parent's modules/.
      {main + "/vendor/lib",
       m + "/vendor/lib",
       "",
       g + "/modules/vendor/lib",
       g + "/modules/vendor/lib",
       {g + "/modules/vendor/lib", m + "/vendor/lib"}},
  };
  for (const auto& c : cases) {
    auto loc = Store(c.folder).Locate(ctx());
    ASSERT_TRUE(loc) << c.folder << ": " << loc.error().message();
    ASSERT_TRUE(*loc) << c.folder;
    EXPECT_EQ(Real((*loc)->top), c.top) << c.folder;
    EXPECT_EQ((*loc)->prefix, c.prefix) << c.folder;
    EXPECT_EQ(Real((*loc)->git_dir), c.git_dir) << c.folder;
    EXPECT_EQ(Real((*loc)->common_dir), c.common_dir) << c.folder;
    EXPECT_EQ((*loc)->index, (*loc)->git_dir + "/index") << c.folder;
    EXPECT_EQ((*loc)->modules, (*loc)->git_dir + "/modules") << c.folder;
    auto reach = Store(c.folder).Reachable(ctx());
    ASSERT_TRUE(reach) << c.folder << ": " << reach.error().message();
    EXPECT_EQ(reach->Folders(), c.folders) << c.folder;
  }
  auto none = Store(tmp_.Sub("plain")).Locate(ctx());
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(*none);
}

// Every repository git may enter from a folder: its own, every one a .git
// entry of its work tree names (a folder, a file or a link; a worktree of a
// repository elsewhere), and every one kept under their modules/ folders, at
// any depth (a name may hold "/", and a submodule keeps its own submodules'
// under its modules/), checked out or not, through links as git follows
// them, each once.
TEST_F(LocationsTest, ReachesEveryRepositoryGitMayEnter) {
  SetConfigSettleTime(std::chrono::nanoseconds(0));
  const std::string inner = InitRepo("inner-src", {{"i.txt", "i\n"}});
  const std::string lib = InitRepo("lib-src", {{"l.txt", "l\n"}});
  Git(lib, "-c protocol.file.allow=always submodule add -q " + inner +
               " inner >/dev/null 2>&1 && git commit -qm inner");
  const std::string top = InitRepo("top", {{"a.txt", "a\n"}});
  Git(top, "-c protocol.file.allow=always submodule add -q " + lib +
               " libs/lib >/dev/null 2>&1 && git commit -qm lib");
  Git(top, "-c protocol.file.allow=always submodule update -q --init --recursive");
  Git(top, "-c protocol.file.allow=always submodule add -q " + inner +
               " gone >/dev/null 2>&1 && git commit -qm gone");
  // Deinitialised and removed: only its repository is left.
  Git(top, "submodule deinit -q -f gone && rmdir gone");
  tmp_.Write("top/.git/modules/not-a-repo/notes.txt", "x\n");
  // Repositories under modules/ behind links, in the work tree and outside
  // it, a link back that would never end, and one to a folder where git
  // would make a submodule's repository.
  const std::string out = tmp_.Sub("elsewhere/repo");
  testutil::Sh(
      "cp -a top/.git/modules/gone top/assets-repo && mkdir -p elsewhere users-folder && "
      "cp -a top/.git/modules/gone " +
          out +
          " && cd top/.git/modules && "
          "ln -s ../../assets-repo in && ln -s " +
          out +
          " out && ln -s . loop && "
          "ln -s ../../../users-folder gone-too",
      tmp_.path());
  // In the work tree: a nested repository, a worktree of a repository
  // outside, a .git link to a repository outside, and a .git folder git
  // does not take.
  InitRepo("top/nested");
  const std::string outside = InitRepo("outside");
  Git(outside, "worktree add -q " + top + "/vendor/ext -b ext");
  InitRepo("other");
  testutil::Sh("mkdir -p top/linked top/fake/.git && ln -s ../../other/.git top/linked/.git",
               tmp_.path());
  // A bare repository committed in the tree, and a folder that only looks
  // like one; a nested repository whose configuration names a work tree
  // outside; one whose objects are a link to a store outside.
  testutil::Sh(
      "git init -q --bare top/fixtures/x.git && mkdir -p top/fake-bare/objects "
      "top/fake-bare/refs && echo junk > top/fake-bare/HEAD",
      tmp_.path());
  InitRepo("top/tree-elsewhere");
  Git(top + "/tree-elsewhere", "config core.worktree " + tmp_.Mkdir("elsewhere-tree"));
  InitRepo("top/parts");
  testutil::Sh(
      "mkdir -p shared-store && mv top/parts/.git/objects shared-store/objects && "
      "ln -s " +
          tmp_.Sub("shared-store/objects") + " top/parts/.git/objects",
      tmp_.path());

  const std::string base = Real(tmp_.path()) + "/";
  auto rel = [&](const std::string& p) {
    return p.starts_with(base) ? p.substr(base.size()) : p.empty() ? "-" : "?" + p;
  };
  auto reached = [&] {
    auto reach = Store(top).Reachable(ctx());
    EXPECT_TRUE(reach) << reach.error().message();
    std::vector<std::string> out;
    if (!reach) return out;
    for (const auto& r : reach->repos) {
      out.push_back(rel(r.git_dir) + (r.common_dir == r.git_dir ? "" : " in " + rel(r.common_dir)) +
                    " by " + rel(r.dot_git.empty() ? "" : Real(core::DirName(r.dot_git))) +
                    (r.work_tree.empty() ? "" : " works in " + rel(r.work_tree)));
    }
    std::vector<std::string> folders;
    for (const auto& f : reach->Folders()) folders.push_back(rel(f));
    out.push_back("folders: " + core::Join(folders, ", "));
    return out;
  };
  std::vector<std::string> want = {
      "top/.git by -",
      "top/.git/modules/libs/lib by top/libs/lib works in top/libs/lib",
      "top/.git/modules/libs/lib/modules/inner by top/libs/lib/inner works in top/libs/lib/inner",
      "other/.git by top/linked",
      "top/nested/.git by top/nested",
      "top/parts/.git by top/parts",
      "top/tree-elsewhere/.git by top/tree-elsewhere works in elsewhere-tree",
      "outside/.git/worktrees/ext in outside/.git by top/vendor/ext",
      // A copy of a module's repository is a bare one in the tree.
      "top/assets-repo by -",
      "top/fixtures/x.git by -",
      "top/.git/modules/gone by -",
      "elsewhere/repo by -",
      "folders: elsewhere-tree, elsewhere/repo, other/.git, outside/.git, shared-store/objects, "
      "top, users-folder",
  };
  EXPECT_EQ(reached(), want);

  // A repository that appears later, at any depth, is found.
  InitRepo("top/nested/deeper");
  want.insert(want.begin() + 5, "top/nested/deeper/.git by top/nested/deeper");
  EXPECT_EQ(reached(), want);
  SetConfigSettleTime(kConfigSettleTime);
}

// Links of the folder's tree that lead out of it: git enters a repository
// through one (-C vendor), and what tests write through one lands where it
// leads. Each such place counts, with the repository that holds it, those
// below it and the places links there lead to in turn; a link to a file
// counts where the file may be written, and a broken one where what it
// names may be made.
TEST_F(LocationsTest, LinksOutOfTheTreeAreReach) {
  const std::string ws = InitRepo("ws");
  InitRepo("other", {{"lib/l.txt", "l\n"}});
  InitRepo("data/nested");
  tmp_.Write("data/d.txt", "d\n");
  tmp_.Write("further/f.txt", "f\n");
  tmp_.Write("cfg/app.ini", "a=1\n");
  tmp_.Mkdir("spool");
  testutil::Sh(
      "ln -s ../other/lib vendor && ln -s ../data data && ln -s ../cfg/app.ini app.ini && "
      "ln -s ../spool/new.txt spooled && ln -s README.md readme && "
      "ln -s ../further ../data/further && ln -s ../ws ../data/back",
      ws);
  const std::string base = Real(tmp_.path()) + "/";
  auto rel = [&](const std::string& p) {
    return p.starts_with(base) ? p.substr(base.size()) : "?" + p;
  };
  auto reach = Store(ws).Reachable(ctx());
  ASSERT_TRUE(reach) << reach.error().message();
  std::vector<std::string> repos, outward, folders;
  for (const auto& r : reach->repos) {
    repos.push_back(rel(r.git_dir) + " by " + (r.dot_git.empty() ? "-" : rel(Real(r.dot_git))));
  }
  for (const auto& o : reach->outward) outward.push_back(rel(o));
  for (const auto& f : reach->Folders()) folders.push_back(rel(f));
  EXPECT_EQ(repos, (std::vector<std::string>{"ws/.git by -", "data/nested/.git by data/nested/.git",
                                             "other/.git by other/.git"}));
  EXPECT_EQ(outward, (std::vector<std::string>{"cfg", "data", "spool", "other/lib", "further"}));
  EXPECT_EQ(folders, (std::vector<std::string>{"cfg", "data", "further", "other", "spool", "ws"}));
}

}  // namespace
}  // namespace gitstore

namespace gitstore {
namespace {

// The paths (below `root`) a reading looked at, as it noted them.
std::vector<std::string> LookedAt(const RecordCall& record, const std::string& root) {
  std::vector<std::string> out;
  const std::string real = core::RealPath(root).value_or(root);
  for (const auto& s : record.Stamps()) {
    for (const std::string& base : {root, real}) {
      if (core::PathWithin(s.path, base) && s.path != base) {
        out.push_back(s.path.substr(base.size() + 1));
        break;
      }
    }
  }
  return out;
}

// The program's own folders hold a folder per thread, tens of thousands of
// them: the walks at opening (the git folders the writes stay out of, the
// programs and refusals the open-time question names) look into none, and
// a git run of the program's own (the status a chat turn reads) looks at
// no folder of the work tree at all, so it waits for no walk. A
// repository there stays one the writes refuse by what it holds.
TEST_F(LocationsTest, NoWalkGoesThroughTheProgramsOwnFolders) {
  const std::string root = InitRepo("ws", {{"src/a.c", "int a;\n"}});
  for (int i = 0; i < 3; ++i) {
    tmp_.Write(fmt::format("ws/.quendal/sessions/t{}/session.json", i), "{}\n");
    tmp_.Mkdir(fmt::format("ws/docs/loops/t{}", i));
  }
  Git(root, "init -q .quendal/sessions/t0/planted");
  auto under_own = [](const std::vector<std::string>& paths) {
    std::vector<std::string> out;
    for (const auto& p : paths) {
      if (p.starts_with(".quendal/") || p.starts_with("docs/loops/")) out.push_back(p);
    }
    return out;
  };
  auto walked = findGitEntries(root, programFolders(root));
  ASSERT_TRUE(walked) << walked.error().message();
  std::vector<std::string> folders;
  for (const auto& f : walked->folders) folders.push_back(f.substr(root.size()));
  EXPECT_THAT(folders, ::testing::UnorderedElementsAre("", "/src", "/docs"));

  const Store store(root);
  {
    RecordCall record;
    ASSERT_TRUE(store.KnowGitFolders(ctx())) << "the git folders";
    ASSERT_TRUE(store.RepoPrograms(ctx()));
    ASSERT_TRUE(store.WriteRefusals(ctx()));
    EXPECT_THAT(under_own(LookedAt(record, root)), ::testing::IsEmpty());
  }
  {
    RecordCall record;
    auto guard = store.RepoConfigGuardFor(ctx());
    ASSERT_TRUE(guard) << guard.error().message();
    for (const auto& path : LookedAt(record, root)) {
      EXPECT_TRUE(path == ".git" || path.starts_with(".git/") || path == ".gitmodules") << path;
    }
  }
  // What the tests of a run may write through is walked whole.
  auto reach = store.Reachable(ctx());
  ASSERT_TRUE(reach) << reach.error().message();
  EXPECT_THAT(reach->repos,
              ::testing::Contains(::testing::Field(&Repository::dot_git,
                                                   root + "/.quendal/sessions/t0/planted/.git")));
}

// The repositories git reads in its own process from a repository: those
// under its modules/ folders and those .gitmodules names that are checked
// out; the paths .gitmodules names, as git reads them.
TEST_F(LocationsTest, SubmodulesAreThoseGitReadsItself) {
  const std::string lib = InitRepo("lib-src", {{"l.txt", "l\n"}});
  const std::string root = InitRepo("top", {{"a.txt", "a\n"}});
  Git(root, "-c protocol.file.allow=always submodule add -q " + lib +
                " vendor/lib >/dev/null 2>&1 && git commit -qm lib");
  Git(root, "init -q nested");
  auto repo = repositoryAt(root + "/.git");
  ASSERT_TRUE(repo);
  auto subs = submodulesOf(*repo, root);
  ASSERT_TRUE(subs) << subs.error().message();
  std::vector<std::string> dirs;
  for (const auto& s : *subs) dirs.push_back(s.git_dir);
  EXPECT_EQ(dirs, std::vector<std::string>{Real(root) + "/.git/modules/vendor/lib"});

  EXPECT_EQ(gitmodulesPaths("[submodule \"a\"]\n\tpath = vendor/a\n\turl = x\n"
                            "[core]\n\tpath = not/this\n"
                            "[submodule \"b\"] ; comment\n\tPath = \"with space\" # note\n"
                            "[submodule \"c\"]\n\tpath = quoted\\\"name\n"),
            (std::vector<std::string>{"vendor/a", "with space", "quoted\"name"}));
}

}  // namespace
}  // namespace gitstore
