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
    std::vector<std::string> folders;
  } cases[] = {
      {main, m, "", g, g, {m}},
      {main + "/app/src", m, "app/src", g, g, {m}},
      {tmp_.Sub("wt"), Real(tmp_.Sub("wt")), "", g + "/worktrees/wt", g, {g, Real(tmp_.Sub("wt"))}},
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
    EXPECT_EQ((*loc)->Folders(), c.folders) << c.folder;
  }
  auto none = Store(tmp_.Sub("plain")).Locate(ctx());
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(*none);
}

// Every repository under modules/ counts, checked out or not, at any depth:
// a name may hold "/", and a submodule keeps its own submodules' under its
// modules/.
TEST_F(LocationsTest, ListsEveryRepositoryKeptUnderModules) {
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

  auto loc = Store(top).Locate(ctx());
  ASSERT_TRUE(loc && *loc) << (loc ? "no work tree" : loc.error().message());
  std::vector<std::string> rel;
  for (const auto& r : (*loc)->module_repos) {
    ASSERT_TRUE(r.starts_with((*loc)->modules + "/")) << r;
    rel.push_back(r.substr((*loc)->modules.size() + 1));
  }
  EXPECT_EQ(rel, (std::vector<std::string>{"gone", "libs/lib", "libs/lib/modules/inner"}));
}

}  // namespace
}  // namespace gitstore
