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

// The ignore rules as the builders read them.
TEST(BuildContextTest, IgnoreRules) {
  struct Case {
    std::string rules, path;
    bool ignored;
  } cases[] = {
      {"", "a.txt", false},
      {"# node_modules\n", "node_modules", false},
      {"node_modules\n", "node_modules", true},
      {"node_modules\n", "node_modules/x/y.js", true},  // what a folder holds
      {"node_modules\n", "lib/node_modules", false},    // from the top only
      {"**/node_modules\n", "lib/node_modules/x.js", true},
      {"**/node_modules\n", "node_modules", true},
      {"  /dist/  \n", "dist/app.js", true},
      {"./build\n", "build", true},
      {"*.log\n", "debug.log", true},
      {"*.log\n", "logs/debug.log", false},  // "*" stays within a level
      {"*/*.log\n", "logs/debug.log", true},
      {"logs/**\n", "logs/a/b.log", true},
      {"logs/**/*.log\n", "logs/b.log", true},
      {"x?y\n", "xay", true},
      {"x?y\n", "x/y", false},
      {"[ab].txt\n", "b.txt", true},
      {"[ab].txt\n", "c.txt", false},
      {"a\\*b\n", "a*b", true},
      {"a\\*b\n", "axb", false},
      {"a.b\n", "axb", false},  // "." is itself
      // The last rule that matches decides; "!" brings back.
      {"*.md\n!README.md\n", "README.md", false},
      {"*.md\n!README.md\n", "NOTES.md", true},
      {"*.md\n!README.md\nREADME.md\n", "README.md", true},
      {"dist\n!dist/keep.js\n", "dist/keep.js", false},
      {"dist\n!dist/keep.js\n", "dist/other.js", true},
      {"!a.txt\n", "a.txt", false},
  };
  for (const auto& c : cases) {
    auto got = IgnoredByRules(c.rules, c.path);
    ASSERT_TRUE(got) << c.rules << ": " << got.error().message();
    EXPECT_EQ(*got, c.ignored) << c.rules << " / " << c.path;
  }
  EXPECT_FALSE(IgnoredByRules("[unclosed\n", "x"));
}

// One "!" rule makes the copy walk only the excluded folders it could bring
// something back from, as the builders do: never every excluded tree.
TEST(BuildContextTest, AnExcludedFolderIsWalkedOnlyWhereAnExceptionCouldMatch) {
  struct Case {
    std::string rules, folder;
    bool walked;
  } cases[] = {
      {"node_modules\n", "node_modules", false},
      {"node_modules\n!README.md\n", "node_modules", false},
      {"node_modules\n*.md\n!docs/keep.md\n", "node_modules", false},
      {"node_modules\n!docs/keep.md\n", "docs", true},
      {"node_modules\n!node_modules/pkg/index.js\n", "node_modules", true},
      {"node_modules\n!node_modules/pkg/index.js\n", "node_modules/pkg", true},
      {"node_modules\n!node_modules/pkg/index.js\n", "node_modules/other", false},
      {"node_modules\n!**/index.js\n", "node_modules/deep/er", true},
      {"node_modules\n!node_*/pkg\n", "node_modules", true},
      {"node_modules\n!node_*/pkg\n", "node_modules/pkg/sub", true},  // what pkg holds
      {"build\n!src\n", "build", false},
      {"a/**\n!a/**/keep\n", "a/b/c", true},
  };
  for (const auto& c : cases) {
    auto got = WalkedForExceptions(c.rules, c.folder);
    ASSERT_TRUE(got) << c.rules;
    EXPECT_EQ(*got, c.walked) << c.rules << " / " << c.folder;
  }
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
