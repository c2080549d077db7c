#include "internal/shared/core/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "internal/shared/testutil/testutil.h"

namespace core {
namespace {

TEST(Files, AtomicWriteSetsModeEveryTime) {
  testutil::TempDir tmp;
  std::string dir = tmp.path();
  std::string p = dir + "/settings.json";
  ASSERT_TRUE(WriteFileAtomic(p, "one", 0600));
  ::chmod(p.c_str(), 0644);
  ASSERT_TRUE(WriteFileAtomic(p, "two", 0600));
  struct stat st;
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(*ReadFile(p), "two");
}

TEST(Files, FailedWriteKeepsOldFile) {
  testutil::TempDir tmp;
  std::string dir = tmp.path();
  std::string p = dir + "/keep.txt";
  ASSERT_TRUE(WriteFileAtomic(p, "old", 0644));
  ::chmod(dir.c_str(), 0500);  // no new temporary file can be created
  auto st = WriteFileAtomic(p, "new", 0644);
  ::chmod(dir.c_str(), 0755);
  if (geteuid() != 0) {  // root ignores folder permissions
    EXPECT_FALSE(st);
    EXPECT_EQ(*ReadFile(p), "old");
  }
}

TEST(Files, MissingFileIsNotExist) {
  auto r = ReadFile("/nonexistent/qd/file");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kNotExist));
  EXPECT_NE(r.error().message().find("no such file or directory"), std::string::npos);
}

TEST(Files, LexicalPaths) {
  struct Case {
    std::string in, want;
  } cases[] = {{"", "."},         {"a//b/./c/..", "a/b"},
               {"/../x", "/x"},   {"../../a", "../../a"},
               {"/a/b/", "/a/b"}, {"./", "."}};
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
  EXPECT_EQ(BaseName("/a/b.go"), "b.go");
  EXPECT_EQ(DirName("/a/b.go"), "/a");
  EXPECT_EQ(DirName("b.go"), ".");
  EXPECT_EQ(Extension("a/b.tar.gz"), ".gz");
  EXPECT_EQ(Extension("a.d/b"), "");
  EXPECT_EQ(JoinPath("/a", "../b"), "/b");
  struct Within {
    std::string path, dir;
    bool want;
  } within[] = {{"/a/b", "/a", true},     {"/a", "/a", true},
                {"/ab", "/a", false},     {"/a", "/a/b", false},
                {"/x/y", "/", true},      {"x", "/", false},
                {"w/objects", "w", true}, {"worktrees2", "worktrees", false}};
  for (const auto& c : within)
    EXPECT_EQ(PathWithin(c.path, c.dir), c.want) << c.path << " in " << c.dir;
}

// An open file is still the one its name gives until the name is removed or
// given to another file.
TEST(Files, StillNamedFollowsTheName) {
  testutil::TempDir tmp;
  std::string path = tmp.Write("a", "one");
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(StillNamed(fd, path));
  ASSERT_EQ(::rename(tmp.Write("b", "two").c_str(), path.c_str()), 0);
  EXPECT_FALSE(StillNamed(fd, path));
  ::unlink(path.c_str());
  EXPECT_FALSE(StillNamed(fd, path));
  ::close(fd);
}

TEST(Files, MkdirAllCreatesParents) {
  testutil::TempDir tmp;
  std::string dir = tmp.path();
  ASSERT_TRUE(MkdirAll(dir + "/x/y/z"));
  EXPECT_TRUE(IsDir(dir + "/x/y/z"));
  ASSERT_TRUE(WriteFileAtomic(dir + "/f", "", 0644));
  EXPECT_FALSE(MkdirAll(dir + "/f/g"));
}

}  // namespace
}  // namespace core
