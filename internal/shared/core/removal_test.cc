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

// Writes, folders and removals below a base: a link planted at any level
// below it (a committed folder of a repository) fails the operation, and
// what the link leads to stays as it was.
TEST(Removal, BelowABaseNoLinkIsFollowed) {
  struct Case {
    std::string title;
    std::string link;  // below the base, made a link to the victim folder
  } cases[] = {
      {"the first level", "app"},
      {"a middle level", "app/threads"},
      {"the file's own folder", "app/threads/t1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    testutil::TempDir tmp;
    const std::string base = tmp.Mkdir("ws");
    tmp.Write("victim/threads/t1/record.json", "theirs");
    tmp.Write("victim/t1/record.json", "theirs");
    tmp.Write("victim/record.json", "theirs");
    const std::string before = testutil::Sh("cd " + tmp.Sub("victim") + " && find . | sort");
    if (const std::string parent = DirName(c.link); parent != ".") tmp.Mkdir("ws/" + parent);
    ASSERT_EQ(::symlink(tmp.Sub("victim").c_str(), tmp.Sub("ws/" + c.link).c_str()), 0);

    EXPECT_FALSE(WriteFileBelow(base, "app/threads/t1/record.json", "ours", 0644));
    EXPECT_FALSE(MakeDirBelow(base, "app/threads/t1/sub"));
    EXPECT_FALSE(RemoveBelow(base, "app/threads/t1/record.json"));
    EXPECT_FALSE(RemoveBelow(base, "app/threads/t1/sub"));
    EXPECT_EQ(testutil::Sh("cd " + tmp.Sub("victim") + " && find . | sort"), before);
    for (const char* rel : {"threads/t1/record.json", "t1/record.json", "record.json"}) {
      EXPECT_EQ(testutil::ReadFileOrEmpty(tmp.Sub("victim/") + rel), "theirs") << rel;
    }
    // The link itself, as the last element, goes without what it leads to.
    EXPECT_TRUE(RemoveBelow(base, c.link));
    EXPECT_FALSE(PathExists(tmp.Sub("ws/" + c.link)));
    EXPECT_EQ(testutil::Sh("cd " + tmp.Sub("victim") + " && find . | sort"), before);
  }

  // Without links: folders made, the file written whole, then removed.
  testutil::TempDir tmp;
  const std::string base = tmp.Sub("new/ws");  // made as named
  struct stat st;
  ASSERT_TRUE(WriteFileBelow(base, "app/threads/t1/record.json", "one", 0600, &st));
  EXPECT_EQ(testutil::ReadFileOrEmpty(tmp.Sub("new/ws/app/threads/t1/record.json")), "one");
  struct stat now;
  ASSERT_EQ(::stat(tmp.Sub("new/ws/app/threads/t1/record.json").c_str(), &now), 0);
  EXPECT_EQ(now.st_ino, st.st_ino);
  EXPECT_EQ(now.st_mode & 0777, 0600u);
  EXPECT_TRUE(MakeDirBelow(base, "app/threads/t2"));
  EXPECT_TRUE(IsDir(tmp.Sub("new/ws/app/threads/t2")));
  EXPECT_EQ(testutil::Sh("ls -A " + tmp.Sub("new/ws/app/threads/t1")), "record.json\n");
  ASSERT_TRUE(RemoveBelow(base, "app/threads/t1"));
  EXPECT_FALSE(PathExists(tmp.Sub("new/ws/app/threads/t1")));
  EXPECT_TRUE(RemoveBelow(base, "app/none/t9"));
  for (const char* bad : {"", ".", "..", "../ws", "/etc/passwd"}) {
    EXPECT_FALSE(WriteFileBelow(base, bad, "x", 0644)) << bad;
    EXPECT_FALSE(RemoveBelow(base, bad)) << bad;
  }
  EXPECT_FALSE(MakeDirBelow(base, "app/../../x"));
}

// The read rule: below the base no link is followed at any level, the
// file's own name included; such a link reads as absent and the log names
// it once. What is no regular file fails without blocking.
TEST(Removal, BelowABaseNoReadFollowsALink) {
  struct Case {
    std::string title;
    std::string link;    // below the base, made a link into the victim folder
    std::string target;  // what it leads to
  } cases[] = {
      {"the first level", "app", "victim"},
      {"a middle level", "app/threads", "victim"},
      {"the file's own folder", "app/threads/t1", "victim"},
      {"the file itself", "app/threads/t1/record.json", "victim/diary.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    testutil::TempDir tmp;
    const std::string base = tmp.Mkdir("ws");
    for (const char* rel : {"threads/t1/record.json", "t1/record.json", "record.json"}) {
      tmp.Write(std::string("victim/") + rel, "diary");
    }
    tmp.Write("victim/diary.txt", "diary");
    if (const std::string parent = DirName(c.link); parent != ".") tmp.Mkdir("ws/" + parent);
    ASSERT_EQ(::symlink(tmp.Sub(c.target).c_str(), tmp.Sub("ws/" + c.link).c_str()), 0);

    testutil::StderrCapture log;
    auto text = ReadFileBelow(base, "app/threads/t1/record.json");
    ASSERT_FALSE(text) << *text;
    EXPECT_TRUE(text.error().Is(kNotExist)) << text.error().message();
    EXPECT_FALSE(OpenFileBelow(base, "app/threads/t1/record.json"));
    Fd ws(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    auto at = ReadFileBelowAt(ws.get(), "app/threads/t1/record.json", base);
    ASSERT_FALSE(at);
    EXPECT_TRUE(at.error().Is(kNotExist));
    if (c.link != "app/threads/t1/record.json") {
      auto dir = OpenDirBelowToRead(base, "app/threads/t1");
      ASSERT_FALSE(dir);
      EXPECT_TRUE(dir.error().Is(kNotExist));
    }
    // Named once, however often it is met.
    const std::string said = log.Text();
    const std::string named = tmp.Sub("ws/" + c.link) + " is a link";
    EXPECT_NE(said.find(named), std::string::npos) << said;
    EXPECT_EQ(said.find(named), said.rfind(named)) << said;
  }

  testutil::TempDir tmp;
  const std::string base = tmp.Mkdir("real");
  tmp.Write("real/app/t1/record.json", "ours");
  ASSERT_EQ(::symlink(base.c_str(), tmp.Sub("linked-base").c_str()), 0);
  ASSERT_EQ(::mkfifo(tmp.Sub("real/app/t1/pipe").c_str(), 0600), 0);
  tmp.Mkdir("real/app/t1/folder");
  struct stat st;
  EXPECT_EQ(ReadFileBelow(base, "app/t1/record.json", &st).value_or(""), "ours");
  EXPECT_EQ(st.st_size, 4);
  // The base is named by the user: a link there is theirs and is followed.
  EXPECT_EQ(ReadFileBelow(tmp.Sub("linked-base"), "app/t1/record.json").value_or(""), "ours");
  Fd app = std::move(*OpenDirBelowToRead(base, "app"));
  EXPECT_EQ(ReadFileBelowAt(app.get(), "t1/record.json", base + "/app").value_or(""), "ours");
  EXPECT_TRUE(ReadFileBelow(base, "app/t1/missing").error().Is(kNotExist));
  // A pipe or a folder in a file's place: no wait for a writer, no read.
  for (const char* rel : {"app/t1/pipe", "app/t1/folder"}) {
    auto got = ReadFileBelow(base, rel);
    ASSERT_FALSE(got) << rel;
    EXPECT_FALSE(got.error().Is(kNotExist)) << rel;
  }
  for (const char* bad : {"", ".", "..", "app/../../x", "/etc/passwd"}) {
    EXPECT_FALSE(ReadFileBelow(base, bad)) << bad;
  }
}

}  // namespace
}  // namespace core
