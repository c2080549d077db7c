#include "internal/quendaldesktop/deployments/build_context.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "internal/shared/core/files.h"
#include "internal/shared/testutil/testutil.h"

namespace quendaldesktop::deployments {
namespace {

TEST(BuildContextTest, CertainlyIgnoredFolders) {
  struct Case {
    std::string rules;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {"# comment\nnode_modules\n/dist/\n./build\n  .git  \n",
       {"node_modules", "dist", "build", ".git"}},
      {"**/node_modules\n**/a/b\n", {"**/node_modules"}},
      {"*.log\nsrc/*/tmp\n[ab]\nx?y\nback\\slash\n", {}},
      {"../up\n/\n.\n", {}},
      {"lib/cache\n", {"lib/cache"}},
      // An exception anywhere may bring back anything.
      {"node_modules\n!node_modules/keep\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(CertainlyIgnoredFolders(c.rules), c.want) << c.rules;
}

class BuildContextFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.Write("app/a.txt", "a\n");
    dir_.Write("app/.quendal/env.local.json", "[]");
    build_ = core::Fd(::open(dir_.Mkdir("build").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(build_);
  }
  core::Result<BuildContext> Make() {
    return BuildContext::Make(core::Context::Background(), build_.get(), dir_.Sub("build"),
                              dir_.Sub("app"), "");
  }
  std::string Record() { return testutil::ReadFileOrEmpty(dir_.Sub("build/contexts.json")); }

  testutil::TempDir dir_;
  core::Fd build_;
};

// What a start finds of a copy a killed program left is removed, and the
// record forgets it.
TEST_F(BuildContextFiles, ALeftCopyIsRemovedAtTheNextStart) {
  auto made = Make();
  ASSERT_TRUE(made) << made.error().message();
  const std::string path = made->path();
  EXPECT_EQ(testutil::ReadFileOrEmpty(path + "/a.txt"), "a\n");
  EXPECT_FALSE(core::PathExists(path + "/.quendal"));
  // The program ends without its clean-up.
  auto left = std::make_unique<BuildContext>(std::move(*made));
  EXPECT_NE(Record().find(core::BaseName(path)), std::string::npos);
  RemoveLeftoverContexts(build_.get());
  EXPECT_FALSE(core::PathExists(path));
  EXPECT_EQ(Record(), "{}\n");
  left.reset();
}

// Only the folder made is removed: a folder or a link put in its place
// under its name stays, and so does what the link leads to.
TEST_F(BuildContextFiles, WhatTakesTheCopysNameStays) {
  for (const std::string kind : {"folder", "link"}) {
    SCOPED_TRACE(kind);
    const std::string target = dir_.Write("elsewhere-" + kind + "/keep.txt", "keep\n");
    std::string path;
    {
      auto made = Make();
      ASSERT_TRUE(made) << made.error().message();
      path = made->path();
      ASSERT_EQ(::rename(path.c_str(), (path + ".aside").c_str()), 0);
      if (kind == "folder") {
        ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
        dir_.Write("build/" + core::BaseName(path) + "/mine.txt", "mine\n");
      } else {
        ASSERT_EQ(::symlink(core::DirName(target).c_str(), path.c_str()), 0);
      }
    }
    EXPECT_TRUE(core::PathExists(path + (kind == "folder" ? "/mine.txt" : "/keep.txt")));
    EXPECT_EQ(testutil::ReadFileOrEmpty(target), "keep\n");
    EXPECT_EQ(Record(), "{}\n");
  }
}

}  // namespace
}  // namespace quendaldesktop::deployments
