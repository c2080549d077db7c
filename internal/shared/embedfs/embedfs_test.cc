/*
 * Checks lookups of files, folders and sub-trees on a small fixture tree, including names that
 * must not be found.
 */
#include "internal/shared/embedfs/embedfs.h"

#include <gtest/gtest.h>

namespace embedfs {
// Declared outside the unnamed namespace so that the name has external linkage.
FS TestFixtureFS();
namespace {

TEST(EmbedFS, FilesFoldersAndSubTrees) {
  FS fs = TestFixtureFS();
  ASSERT_TRUE(fs.ReadFile("fixture/index.html"));
  EXPECT_EQ(*fs.ReadFile("fixture/index.html"), "<!doctype html><title>x</title>\n");
  EXPECT_EQ(fs.ReadFile("fixture/assets/blob.bin")->size(), 300u);
  EXPECT_FALSE(fs.ReadFile("fixture/assets"));
  EXPECT_TRUE(fs.IsDir("fixture/assets"));
  EXPECT_FALSE(fs.IsDir("fixture/ass"));
  FS sub = fs.Sub("fixture");
  EXPECT_EQ(*sub.ReadFile("assets/app.js"), "console.log(1)\n");
  EXPECT_FALSE(sub.ReadFile("fixture/index.html"));
  // An unknown folder gives an empty tree, not an error.
  EXPECT_FALSE(fs.Sub("missing").ReadFile("index.html"));
}

}  // namespace
}  // namespace embedfs
