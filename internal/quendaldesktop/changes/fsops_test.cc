#include "internal/quendaldesktop/changes/fsops.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "internal/shared/testutil/testutil.h"

namespace changes {
namespace {

namespace fs = std::filesystem;

// A batch that fails puts back what it changed through folders opened
// below the workspace: a folder swapped for a link to somewhere else since
// it was changed leaves that place alone (the user's file of the same name
// there is neither removed nor replaced by a link).
TEST(Journal, RollbackNeverReachesThroughAFolderSwappedForALink) {
  struct Case {
    std::string title;
    std::function<core::Status(Journal&, const std::string& ws)> change;
  } cases[] = {
      {"a file the batch made",
       [](Journal& j, const std::string& ws) {
         return j.Write(ws + "/sub/f.txt", "sub/f.txt", "made by the batch");
       }},
      {"a link the batch removed",
       [](Journal& j, const std::string& ws) {
         EXPECT_EQ(::symlink("target", (ws + "/sub/f.txt").c_str()), 0);
         return j.Remove(ws + "/sub/f.txt", "sub/f.txt");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    testutil::TempDir tmp;
    const std::string ws = tmp.Mkdir("ws");
    tmp.Mkdir("ws/sub");
    const std::string theirs = tmp.Write("outside/f.txt", "theirs");
    Journal journal(ws);
    ASSERT_TRUE(c.change(journal, ws));
    ASSERT_TRUE(journal.Apply());
    // Someone put a link where the folder was.
    fs::rename(ws + "/sub", ws + "/sub-moved");
    fs::create_directory_symlink(tmp.Sub("outside"), ws + "/sub");
    EXPECT_FALSE(journal.Rollback());
    struct stat st;
    EXPECT_TRUE(::lstat(theirs.c_str(), &st) == 0 && S_ISREG(st.st_mode));
    EXPECT_EQ(testutil::ReadFileOrEmpty(theirs), "theirs");
  }

  // Without a swap, both are put back as they were.
  testutil::TempDir tmp;
  const std::string ws = tmp.Mkdir("ws");
  tmp.Mkdir("ws/sub");
  ASSERT_EQ(::symlink("target", (ws + "/sub/l").c_str()), 0);
  Journal journal(ws);
  ASSERT_TRUE(journal.Write(ws + "/new/deep/f.txt", "new/deep/f.txt", "made"));
  ASSERT_TRUE(journal.Remove(ws + "/sub/l", "sub/l"));
  EXPECT_TRUE(fs::is_symlink(ws + "/sub/l")) << "planning changes nothing";
  ASSERT_TRUE(journal.Apply());
  EXPECT_FALSE(fs::is_symlink(ws + "/sub/l"));
  ASSERT_TRUE(journal.Rollback());
  EXPECT_EQ(fs::read_symlink(ws + "/sub/l"), "target");
  EXPECT_FALSE(fs::exists(ws + "/new"));
}

}  // namespace
}  // namespace changes
