#include "internal/shared/core/removal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/shared/core/files.h"
#include "internal/shared/testutil/testutil.h"

namespace core {
namespace {

// A link at any level below the base fails the open; links in the base
// itself are the user's and are followed.
TEST(Removal, OpenDirBelowFollowsNoLinkBelowTheBase) {
  testutil::TempDir tmp;
  tmp.Mkdir("real/a/b/c");
  tmp.Mkdir("victim/b/c");
  ASSERT_EQ(::symlink(tmp.Sub("real").c_str(), tmp.Sub("linked-base").c_str()), 0);
  ASSERT_EQ(::symlink("../victim", tmp.Sub("real/a-link").c_str()), 0);
  ASSERT_EQ(::symlink("../../victim/b", tmp.Sub("real/a/b-link").c_str()), 0);
  ASSERT_EQ(::symlink(tmp.Sub("victim/b/c").c_str(), tmp.Sub("real/a/b/c-link").c_str()), 0);
  struct Case {
    std::string base, rel;
    bool opens;
  } cases[] = {
      {tmp.Sub("real"), "a/b/c", true},
      {tmp.Sub("linked-base"), "a/b/c", true},
      {tmp.Sub("real"), "", true},
      {tmp.Sub("real"), "a-link/b/c", false},
      {tmp.Sub("real"), "a/b-link/c", false},
      {tmp.Sub("real"), "a/b/c-link", false},
      {tmp.Sub("real"), "a/../a-link", false},
      {tmp.Sub("real"), "a/missing", false},
  };
  for (const auto& c : cases) {
    auto fd = OpenDirBelow(c.base, c.rel);
    EXPECT_EQ(fd.has_value(), c.opens) << c.base << " " << c.rel;
  }
  EXPECT_TRUE(OpenDirBelow(tmp.Sub("real"), "a/missing").error().Is(kNotExist));
}

// A root is swept only when it is a folder of ours that nobody else can
// write, reached without a link.
TEST(Removal, OwnRootIsOursAndOnlyOursToWrite) {
  testutil::TempDir tmp;
  struct Case {
    std::string name;
    mode_t mode;
    uid_t owner;  // -1: ours
    bool link;
    std::string want_error;  // "" when it opens
  } cases[] = {
      {"private", 0700, static_cast<uid_t>(-1), false, ""},
      {"readable", 0755, static_cast<uid_t>(-1), false, ""},
      {"everyone-writes", 0777, static_cast<uid_t>(-1), false, "not a folder of ours"},
      {"sticky-shared", 01777, static_cast<uid_t>(-1), false, "not a folder of ours"},
      {"someone-elses", 0700, 65534, false, "not a folder of ours"},
      {"link-to-ours", 0700, static_cast<uid_t>(-1), true, "not a directory"},
  };
  for (const auto& c : cases) {
    const std::string target = tmp.Mkdir("t/" + c.name);
    ASSERT_EQ(::chmod(target.c_str(), c.mode), 0);
    if (c.owner != static_cast<uid_t>(-1) && ::chown(target.c_str(), c.owner, c.owner) != 0) {
      ADD_FAILURE() << "chown " << target << " (needs root or CAP_CHOWN)";
      continue;
    }
    std::string root = target;
    if (c.link) {
      root = tmp.Sub(c.name);
      ASSERT_EQ(::symlink(target.c_str(), root.c_str()), 0);
    }
    auto own = OwnRoot::Open(root);
    if (c.want_error.empty()) {
      ASSERT_TRUE(own) << c.name << ": " << own.error().message();
      EXPECT_EQ(own->path(), root);
    } else {
      ASSERT_FALSE(own) << c.name;
      EXPECT_NE(own.error().message().find(c.want_error), std::string::npos)
          << c.name << ": " << own.error().message();
    }
  }
  auto missing = OwnRoot::Open(tmp.path(), "t/none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(kNotExist));
}

// Removing a tree takes links themselves, never what they lead to, and
// takes back folders a test locked.
TEST(Removal, RemoveAtNeverFollowsALink) {
  testutil::TempDir tmp;
  const std::string keep = tmp.Write("victim/keep.txt", "keep\n");
  tmp.Write("victim/sub/deep.txt", "deep\n");
  tmp.Write("ours/tree/a.txt", "a");
  tmp.Write("ours/tree/locked/inner/b.txt", "b");
  for (int i = 0; i < 80; ++i) tmp.Write("ours/tree/many/d" + std::to_string(i) + "/f", "f");
  ASSERT_EQ(::symlink(tmp.Sub("victim").c_str(), tmp.Sub("ours/tree/to-folder").c_str()), 0);
  ASSERT_EQ(::symlink(keep.c_str(), tmp.Sub("ours/tree/many/d3/to-file").c_str()), 0);
  ASSERT_EQ(::symlink(tmp.Sub("victim").c_str(), tmp.Sub("ours/link-named").c_str()), 0);
  ASSERT_EQ(::chmod(tmp.Sub("ours/tree/locked/inner").c_str(), 0), 0);
  ASSERT_EQ(::chmod(tmp.Sub("ours/tree/locked").c_str(), 0500), 0);

  auto ours = OpenDirBelow(tmp.Sub("ours"));
  ASSERT_TRUE(ours);
  for (const char* name : {"tree", "link-named", "missing"}) {
    auto st = RemoveAt(ours->get(), name);
    EXPECT_TRUE(st) << name << ": " << st.error().message();
  }
  EXPECT_EQ(testutil::Sh("ls -A " + tmp.Sub("ours")), "");
  EXPECT_EQ(testutil::Sh("cd " + tmp.Sub("victim") + " && find . | sort"),
            ".\n./keep.txt\n./sub\n./sub/deep.txt\n");
  for (const char* bad : {"", ".", "..", "a/b"}) EXPECT_FALSE(RemoveAt(ours->get(), bad)) << bad;

  // By path: the folder as named, the last element not followed.
  tmp.Write("ours/again/x", "x");
  ASSERT_TRUE(RemoveTree(tmp.Sub("ours/again")));
  EXPECT_FALSE(PathExists(tmp.Sub("ours/again")));
  EXPECT_TRUE(RemoveTree(tmp.Sub("no/such/folder")));

  // A cancelled removal stops and says so.
  tmp.Write("ours/stopped/a/x", "x");
  auto ctx = WithCancel(Context::Background());
  ctx.second();
  auto stopped = RemoveAt(ours->get(), "stopped", ctx.first);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().Is(kCanceled)) << stopped.error().message();
}

// A file the program made goes only while its name still holds it.
TEST(Removal, RemoveIfStillKeepsAFileThatTookTheName) {
  testutil::TempDir tmp;
  const std::string made = tmp.Write("d/made.partial", "ours");
  auto dir = OpenDirBelow(tmp.Sub("d"));
  ASSERT_TRUE(dir);
  Fd held(::open(made.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(held);
  // Someone put their own file under the name.
  ASSERT_EQ(::rename(made.c_str(), tmp.Sub("d/moved").c_str()), 0);
  tmp.Write("d/made.partial", "theirs");
  EXPECT_FALSE(RemoveIfStill(dir->get(), "made.partial", held.get()));
  EXPECT_EQ(testutil::ReadFileOrEmpty(made), "theirs");
  EXPECT_TRUE(RemoveIfStill(dir->get(), "moved", held.get()));
  EXPECT_FALSE(PathExists(tmp.Sub("d/moved")));
}

}  // namespace
}  // namespace core
