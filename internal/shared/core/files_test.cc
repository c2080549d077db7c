#include "internal/shared/core/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "internal/shared/core/filemode.h"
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

// A file system that cannot set modes (FAT, FUSE without chmod) answers
// fchmod with an error: a write whose file already has its mode never asks,
// and one that cannot have it is still written; any other failure fails
// the write and keeps the old file.
int g_fchmod_errno = 0;
int g_fchmod_calls = 0;
int FailingFchmod(int, mode_t) {
  ++g_fchmod_calls;
  errno = g_fchmod_errno;
  return -1;
}

TEST(Files, AtomicWriteWhereModesCannotBeSet) {
  struct Case {
    std::string title;
    mode_t umask, mode;
    int err;
    bool asked, written;
    mode_t has;
  } cases[] = {
      {"already has the mode", 022, 0644, EIO, false, true, 0644},
      {"already has 0600", 022, 0600, ENOSYS, false, true, 0600},
      {"function not implemented", 077, 0644, ENOSYS, true, true, 0600},
      {"operation not permitted", 077, 0644, EPERM, true, true, 0600},
      {"not supported", 077, 0644, ENOTSUP, true, true, 0600},
      {"input/output error", 077, 0644, EIO, true, false, 0},
  };
  testutil::TempDir tmp;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    const std::string p = tmp.Sub("file-" + std::to_string(++n));
    ASSERT_TRUE(WriteFileAtomic(p, "old", c.mode));
    g_fchmod_errno = c.err;
    g_fchmod_calls = 0;
    fchmodForTest = FailingFchmod;
    mode_t old_mask = ::umask(c.umask);
    auto st = WriteFileAtomic(p, "new", c.mode);
    ::umask(old_mask);
    fchmodForTest = nullptr;
    EXPECT_EQ(g_fchmod_calls, c.asked ? 1 : 0);
    EXPECT_EQ(bool(st), c.written) << (st ? "" : st.error().message());
    EXPECT_EQ(*ReadFile(p), c.written ? "new" : "old");
    if (c.written) {
      struct stat info;
      ASSERT_EQ(::stat(p.c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 07777, c.has);
    } else {
      EXPECT_NE(st.error().message().find("input/output error"), std::string::npos)
          << st.error().message();
    }
  }
  // No temporary file left beside them.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(tmp.path())) ++entries;
  EXPECT_EQ(entries, std::size(cases));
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

// Only a regular file is read: what else stands at a file's name (a named
// pipe, a socket, a device, a folder) is refused at once, without waiting
// for a writer, and the error says what it is.
TEST(Files, ReadFileReadsOnlyRegularFiles) {
  testutil::TempDir tmp;
  tmp.Write("plain", "text");
  ASSERT_EQ(::mkfifo(tmp.Sub("pipe").c_str(), 0600), 0);
  tmp.Mkdir("folder");
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = tmp.Sub("socket");
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, sock_path.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  struct Case {
    std::string path;
    std::string words;  // in the error; "" when it is read
  };
  const Case cases[] = {
      {tmp.Sub("plain"), ""},
      {tmp.Sub("pipe"), "a named pipe, not a regular file"},
      {sock_path, "a socket, not a regular file"},  // no open reaches one: named all the same
      {"/dev/null", "a character device, not a regular file"},
      {tmp.Sub("folder"), "is a directory"},
  };
  for (const auto& c : cases) {
    Result<std::string> got = Fail("not called");
    ASSERT_TRUE(testutil::ReturnsWithoutAWriter({tmp.Sub("pipe")}, [&] { got = ReadFile(c.path); }))
        << c.path << " waited for a writer";
    if (c.path == tmp.Sub("plain")) {
      EXPECT_EQ(got.value_or(""), "text");
      continue;
    }
    ASSERT_FALSE(got) << c.path;
    EXPECT_FALSE(got.error().Is(kNotExist)) << c.path;
    if (!c.words.empty()) {
      EXPECT_NE(got.error().message().find(c.words), std::string::npos) << got.error().message();
      EXPECT_NE(got.error().message().find(c.path), std::string::npos) << got.error().message();
      EXPECT_EQ(got.error().Is(kNotRegular), c.words.ends_with("not a regular file"));
    }
  }
  ::close(sock);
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

// A write killed midway (here by the file size limit, as a crash would)
// leaves the old file and nothing else: no temporary file that a clean-up
// would then have to tell from a user's file of the same name.
TEST(Files, KilledWriteLeavesNothingBehind) {
  testutil::TempDir tmp;
  const std::string path = tmp.Write("app/settings.json", "old");
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    struct rlimit lim = {4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    ::signal(SIGXFSZ, SIG_DFL);
    (void)WriteFileAtomic(path, std::string(1 << 20, 'x'), 0644);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
  EXPECT_EQ(testutil::Sh("ls -A " + tmp.Sub("app")), "settings.json\n");
  EXPECT_EQ(testutil::ReadFileOrEmpty(path), "old");
}

// Through the folder's descriptor: a folder moved away and replaced by a
// link after it was opened still receives the write, the link's target
// does not; a failed write takes its temporary file away.
TEST(Files, WriteFileAtStaysInTheOpenedFolder) {
  testutil::TempDir tmp;
  tmp.Write("victim/state.json", "theirs");
  Fd dir(::open(tmp.Mkdir("ours").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir);
  ASSERT_EQ(::rename(tmp.Sub("ours").c_str(), tmp.Sub("moved").c_str()), 0);
  ASSERT_EQ(::symlink(tmp.Sub("victim").c_str(), tmp.Sub("ours").c_str()), 0);
  struct stat st;
  ASSERT_TRUE(WriteFileAt(dir.get(), "state.json", "ours", 0600, &st, tmp.Sub("ours/state.json")));
  EXPECT_EQ(testutil::ReadFileOrEmpty(tmp.Sub("moved/state.json")), "ours");
  EXPECT_EQ(testutil::ReadFileOrEmpty(tmp.Sub("victim/state.json")), "theirs");
  struct stat now;
  ASSERT_EQ(::stat(tmp.Sub("moved/state.json").c_str(), &now), 0);
  EXPECT_EQ(now.st_ino, st.st_ino);
  EXPECT_EQ(now.st_ctim.tv_nsec, st.st_ctim.tv_nsec);
  EXPECT_EQ(now.st_mode & 0777, 0600u);
  for (const char* bad : {"", ".", "..", "a/b"}) {
    EXPECT_FALSE(WriteFileAt(dir.get(), bad, "x", 0644, nullptr, bad)) << bad;
  }
  // A folder in the way of the rename: the write fails and leaves nothing.
  tmp.Mkdir("moved/taken/inner");
  EXPECT_FALSE(WriteFileAt(dir.get(), "taken", "x", 0644, nullptr, "taken"));
  EXPECT_EQ(testutil::Sh("ls -A " + tmp.Sub("moved")), "state.json\ntaken\n");
}

// From a file both ways go; from a pipe the kernel's copy refuses and the
// buffer takes over; either way the copy goes on from where each offset is.
TEST(Files, CopyDataCopiesTheRestInTheKernelOrThroughABuffer) {
  testutil::TempDir tmp;
  std::string big(200 * 1024 + 7, 'x');
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + i % 26);
  tmp.Write("from", "skip" + big);
  Fd in(::open(tmp.Sub("from").c_str(), O_RDONLY | O_CLOEXEC));
  Fd out(::open(tmp.Sub("to").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(in && out);
  ASSERT_EQ(::lseek(in.get(), 4, SEEK_SET), 4);
  ASSERT_TRUE(CopyData(in.get(), out.get(), "to"));
  EXPECT_EQ(testutil::ReadFileOrEmpty(tmp.Sub("to")), big);

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  Fd read_end(fds[0]), write_end(fds[1]);
  ASSERT_TRUE(WriteAll(write_end.get(), "through a pipe", "pipe"));
  write_end = Fd();
  Fd piped(::open(tmp.Sub("piped").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(CopyData(read_end.get(), piped.get(), "piped"));
  EXPECT_EQ(testutil::ReadFileOrEmpty(tmp.Sub("piped")), "through a pipe");

  Fd readonly(::open(tmp.Sub("from").c_str(), O_RDONLY | O_CLOEXEC));
  Fd again(::open(tmp.Sub("from").c_str(), O_RDONLY | O_CLOEXEC));
  auto failed = CopyData(again.get(), readonly.get(), "named");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("named"), std::string::npos) << failed.error().message();
}

}  // namespace
}  // namespace core
