#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "internal/quendaldesktop/gitstore/git_fixture_test.h"
#include "internal/quendaldesktop/gitstore/gitstore.h"
#include "internal/quendaldesktop/gitstore/json.h"
#include "internal/quendaldesktop/gitstore/nested.h"
#include "internal/shared/testutil/testutil.h"

namespace gitstore {
namespace {

using ::testing::ElementsAre;

std::vector<std::string> Paths(const std::vector<RepoInfo>& repos) {
  std::vector<std::string> out;
  for (const auto& r : repos) out.push_back(r.path);
  return out;
}

TEST_F(GitTest, DiscoverNestedRepositories) {
  // The workspace's own name is a skip name; it is searched all the same.
  std::string ws = InitRepo("build");
  InitRepo("build/tools/b/c/d");
  InitRepo("build/libs/a");
  InitRepo("build/tools/b/c/d/e");     // five levels down: too deep
  InitRepo("build/node_modules/pkg");  // skipped folder
  InitRepo("build/vendor/x/y");        // skipped folder
  // The program's own folders: its state, and its threads' loop-document
  // mirrors, tens of thousands of them in a folder of many threads.
  InitRepo("build/.quendal/sessions/s1");
  InitRepo("build/docs/loops/9b2f0c1e-4a5d-4c8e-9f7a-0d1e2f3a4b5c");
  InitRepo("build/docs/guide");                           // beside them, the project's own
  tmp_.Mkdir("build/bogus/.git");                         // git does not accept it
  tmp_.Write("build/linked/.git", "gitdir: /nowhere\n");  // a .git file makes no candidate
  std::string outside = InitRepo("outside");
  ASSERT_EQ(::symlink(outside.c_str(), (ws + "/via-link").c_str()), 0);

  auto repos = DiscoverRepos(ws);
  EXPECT_THAT(Paths(repos), ElementsAre("", "docs/guide", "libs/a", "tools/b/c/d"));
  ASSERT_EQ(repos.size(), 4u);
  EXPECT_EQ(repos[0].name, "build");
  EXPECT_EQ(repos[2].name, "a");
  EXPECT_EQ(repos[3].name, "d");
  for (const auto& r : repos) {
    EXPECT_EQ(r.branch, "main") << r.path;
    EXPECT_TRUE(r.git_available);
  }
  EXPECT_EQ(jsonutil::Marshal(ToJson(repos[2])),
            R"({"path":"libs/a","name":"a","branch":"main","gitAvailable":true})");
}

TEST_F(GitTest, DiscoverWithoutWorkspaceRepository) {
  EXPECT_TRUE(DiscoverRepos("").empty());
  std::string ws = tmp_.Mkdir("plain");
  EXPECT_TRUE(DiscoverRepos(ws).empty());
  InitRepo("plain/sub");
  EXPECT_THAT(Paths(DiscoverRepos(ws)), ElementsAre("sub"));
}

// The nested repositories come from a walk of the tree kept while none of
// the folders it looked into changed: a repository made after a look, in a
// new folder or deep in one that was there, is found by the next look,
// whether the tree had settled before the first look or had just been made;
// one removed is gone from it.
TEST_F(GitTest, NestedRepositoryMadeAfterALookIsFound) {
  for (bool settled : {false, true}) {
    SCOPED_TRACE(settled);
    const std::string name = settled ? "settled" : "fresh";
    std::string ws = InitRepo(name);
    tmp_.Mkdir(name + "/src/a/b");
    auto ctx = core::Context::Background();
    auto look = [&] { return Paths(DiscoverNestedRepos(ctx, ws)); };
    // Past the settle time the look's walk is kept (a folder changed just
    // before a look is not trusted to show a later change in its stamp).
    auto settle = [&] {
      if (settled) std::this_thread::sleep_for(kConfigSettleTime + std::chrono::milliseconds(50));
    };
    settle();
    EXPECT_TRUE(look().empty());
    InitRepo(name + "/src/a/b/deep");
    EXPECT_THAT(look(), ElementsAre("src/a/b/deep"));
    settle();
    EXPECT_THAT(look(), ElementsAre("src/a/b/deep"));
    InitRepo(name + "/tools");
    EXPECT_THAT(look(), ElementsAre("src/a/b/deep", "tools"));
    settle();
    testutil::Sh("rm -rf src/a/b/deep", ws);
    EXPECT_THAT(look(), ElementsAre("tools"));
    // The workspace's own repository is not a nested one.
    EXPECT_THAT(Paths(DiscoverRepos(ws)), ElementsAre("", "tools"));
  }
}

// On a file system whose times cannot tell two changes of a folder apart
// (whole seconds, or two on FAT: here every change of the test falls in one
// granule of the stand-in's times), a walk that looked into a folder within
// the granule of its last change is not kept: a repository made there
// afterwards is found by the next look.
TEST_F(GitTest, NestedRepositoryMadeInTheSameSecondIsFound) {
  std::string ws = InitRepo("coarse");
  tmp_.Mkdir("coarse/src/a");
  testutil::CoarseStampTimes coarse;
  auto ctx = core::Context::Background();
  auto look = [&] { return Paths(DiscoverNestedRepos(ctx, ws)); };
  EXPECT_TRUE(look().empty());
  InitRepo("coarse/src/a/deep");
  EXPECT_THAT(look(), ElementsAre("src/a/deep"));
  InitRepo("coarse/tools");
  EXPECT_THAT(look(), ElementsAre("src/a/deep", "tools"));
}

TEST_F(GitTest, AbsPathStaysInsideTheWorkspace) {
  std::string ws = tmp_.Mkdir("ws");
  std::string outside = tmp_.Mkdir("outside");
  ASSERT_EQ(::symlink(outside.c_str(), (ws + "/link").c_str()), 0);
  struct Case {
    std::string rel, want;  // want empty: permission denied
  } cases[] = {
      {"", ws},
      {" . ", ws},
      {"sub/../sub2", ws + "/sub2"},
      {"missing/deeper", ws + "/missing/deeper"},
      {"/etc", ws + "/etc"},
      {"../other", ""},
      {"sub/../../ws2", ""},
      {"link", ""},
      {"link/repo", ""},
  };
  for (const auto& c : cases) {
    auto r = AbsPath(ws, c.rel);
    if (c.want.empty()) {
      ASSERT_FALSE(r) << c.rel;
      EXPECT_TRUE(r.error().Is(kErrPermissionDenied)) << c.rel;
      EXPECT_EQ(r.error().message(), "permission denied");
    } else {
      ASSERT_TRUE(r) << c.rel << ": " << r.error().message();
      EXPECT_EQ(*r, c.want) << c.rel;
    }
  }
}

TEST(ChangeFingerprint, StableOverOrderAndSensitiveToStatus) {
  EXPECT_EQ(ChangeFingerprint({}), "");
  EXPECT_EQ(ChangeFingerprint({{"", {}}, {"lib", {}}}), "");

  StatusEntry readme{"README.md", " ", "M", "unstaged"};
  StatusEntry added{"a.txt", "?", "?", "untracked"};
  std::string fp = ChangeFingerprint({{"", {readme}}, {"lib", {added}}});
  EXPECT_EQ(fp, ChangeFingerprint({{"lib", {added}}, {"", {readme}}}));
  // SHA-256 of the sorted lines "<repo>\t<path>\t<xy>", first 8 bytes in hex.
  std::string want = testutil::Sh("printf '\\tREADME.md\\t M\\nlib\\ta.txt\\t??' | sha256sum");
  EXPECT_EQ(fp, want.substr(0, 16));

  StatusEntry staged{"README.md", "M", " ", "staged"};
  EXPECT_NE(fp, ChangeFingerprint({{"", {staged}}, {"lib", {added}}}));
  EXPECT_NE(fp, ChangeFingerprint({{"", {readme}}, {"lib2", {added}}}));
}

}  // namespace
}  // namespace gitstore
