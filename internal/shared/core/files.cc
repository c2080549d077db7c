/*
 * Reads and writes whole files through descriptors, and works on paths as text. ReadFile opens
 * without blocking, lets OnlyRegularFile check the type and then loops in ReadAll. The atomic
 * writers all end in writeAt, which fills a file that has no name or a temporary one, sets its
 * mode, syncs it and renames it over the target, so that whoever opens the name gets the old
 * content or the new, not a part. JoinPath, DirName, AbsPath and MkdirAll rest on the normal form
 * that CleanPath gives.
 */
#include "internal/shared/core/files.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <vector>

#include "internal/shared/core/environ.h"
#include "internal/shared/core/filemode.h"
#include "internal/shared/core/log.h"
#include "internal/shared/core/openfailed.h"
#include "internal/shared/core/tempfiles.h"

namespace core {

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

Fd& Fd::operator=(Fd&& other) noexcept {
  // Moving an object onto itself would otherwise close the descriptor and keep its stale number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    // The source is left with -1, so its destructor does not close the descriptor a second time.
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

std::string_view FileKindWords(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFREG:
      return "a regular file";
    case S_IFDIR:
      return "a folder";
    case S_IFIFO:
      return "a named pipe";
    case S_IFSOCK:
      return "a socket";
    case S_IFCHR:
      return "a character device";
    case S_IFBLK:
      return "a block device";
    case S_IFLNK:
      return "a link";
    default:
      return "not a file";
  }
}

namespace {

// Logs, once per path, that something that is no regular file was left
// unread.
void logNotRegularOnce(std::string_view shown, std::string_view kind) {
  constexpr size_t kRemembered = 4096;
  static std::mutex mu;
  // Allocated and not deleted, so threads that still run during the process's exit can use it.
  static auto* logged = new std::set<std::string, std::less<>>();
  {
    std::lock_guard lock(mu);
    // Bounds the memory: at 4096 paths all are forgotten, and a path seen before may then be
    // logged once more.
    if (logged->size() >= kRemembered) logged->clear();
    if (!logged->emplace(shown).second) return;
  }
  Logf("{} is {}, not a regular file: not read", shown, kind);
}

}  // namespace

Status OnlyRegularFile(const struct stat& st, std::string_view shown) {
  if (S_ISREG(st.st_mode)) return {};
  // A folder gets the usual errno error and no log line; only the other kinds are logged and carry
  // kNotRegular.
  if (S_ISDIR(st.st_mode)) return Fail(ErrnoError("read", shown, EISDIR));
  const std::string_view kind = FileKindWords(st.st_mode);
  logNotRegularOnce(shown, kind);
  return Fail(
      Error("read " + std::string(shown) + ": " + std::string(kind) + ", not a regular file",
            &kNotRegular));
}

Error OpenFailed(int dir, const std::string& name, std::string_view shown, int err,
                 struct stat* met) {
  struct stat st;
  // Linux answers ENXIO when a socket is opened, which says little to a user. The second look
  // follows links, as open did, and replaces the error only if it finds something that is neither
  // a regular file nor a folder.
  if (err == ENXIO && ::fstatat(dir, name.c_str(), &st, 0) == 0 && !S_ISREG(st.st_mode) &&
      !S_ISDIR(st.st_mode)) {
    if (met) *met = st;
    return OnlyRegularFile(st, shown).error();
  }
  return ErrnoError("open", shown, err);
}

Result<std::string> ReadFile(const std::string& path, struct stat* read_from) {
  // Never blocks on a pipe: the type is checked before anything is read.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return Fail(OpenFailed(AT_FDCWD, path, path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(ErrnoError("stat", path, errno));
  // Filled before the type check, so the caller has it even when the file is then refused.
  if (read_from) *read_from = st;
  TRY(OnlyRegularFile(st, path));
  return ReadAll(fd.get(), path, st.st_size);
}

Result<std::string> ReadAll(int fd, std::string_view path, off_t size_hint) {
  std::string out;
  // The size only saves reallocations. The loop reads to the end of the file, so a file that has
  // grown, or one in /proc that shows size 0, is still read whole.
  if (size_hint > 0) out.reserve(static_cast<size_t>(size_hint));
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Status WriteAll(int fd, std::string_view data, std::string_view path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(ErrnoError("write", path, errno));
    // A write may take only a part: of 10 bytes with 4 written, the last 6 go into the next turn.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status CopyData(int in, int out, std::string_view path) {
  for (;;) {
    // With null offsets the call uses and moves the descriptors' own positions, so each turn goes
    // on where the last one stopped, at most 1 GiB at a time.
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, size_t{1} << 30, 0);
    if (n > 0) continue;
    if (n == 0) return {};
    if (errno == EINTR) continue;
    // These errors mean that this pair of files cannot be copied inside the kernel; reading and
    // writing may still work.
    if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) break;
    return Fail(ErrnoError("copy", path, errno));
  }
  // Both offsets moved with what was copied so far; go on from there.
  std::string buf(size_t{1} << 16, '\0');
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(ErrnoError("read", path, errno));
    if (n == 0) return {};
    TRY(WriteAll(out, std::string_view(buf.data(), static_cast<size_t>(n)), path));
  }
}

Status ApplyMode(int fd, mode_t mode, std::string_view path) {
  struct stat st;
  // Compares the permission bits together with setuid, setgid and sticky. If fstat fails, the mode
  // is set without the comparison.
  if (::fstat(fd, &st) == 0 && (st.st_mode & 07777) == (mode & 07777)) return {};
  if ((fchmodForTest ? fchmodForTest : ::fchmod)(fd, mode) == 0) return {};
  const int err = errno;
  if (err == EPERM || err == ENOTSUP || err == EOPNOTSUPP || err == ENOSYS) return {};
  return Fail(ErrnoError("chmod", path, err));
}

namespace {

// Gives the unnamed file `fd` in `dir` the name `tmp`; false when the
// system cannot (no /proc to reach it by), with errno set.
bool nameUnnamed(int fd, int dir, const std::string& tmp) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  // The /proc entry is a symbolic link; without AT_SYMLINK_FOLLOW the link itself would be the
  // source, not the open file behind it.
  return ::linkat(AT_FDCWD, self.c_str(), dir, tmp.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

// The new content in a file of `dir` that nothing names yet (O_TMPFILE), or
// -1 where the file system has no such files.
int openUnnamed(int dir, mode_t mode) {
  return ::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
}

// A temporary name while it exists, told to the process's recorder.
class RecordedName {
 public:
  RecordedName() : recorder_(CurrentTempNameRecorder()) {}
  ~RecordedName() { Gone(); }
  RecordedName(const RecordedName&) = delete;
  RecordedName& operator=(const RecordedName&) = delete;
  void Naming(int dir, int fd, const std::string& name) {
    // An earlier name is reported as gone first, so at most one token is open at a time.
    Gone();
    if (recorder_) token_ = recorder_->Naming(dir, fd, name);
  }
  void Gone() {
    // The token is zeroed as it is handed back, so the destructor does not report the same name
    // again.
    if (recorder_ && token_) recorder_->Done(std::exchange(token_, 0));
  }

 private:
  TempNameRecorder* recorder_;
  uint64_t token_ = 0;
};

// WriteFileAt past its checks; `try_unnamed` false makes the file under a
// temporary name from the start.
Status writeAt(int dir, const std::string& name, std::string_view data, mode_t mode,
               struct stat* written, const std::string& shown, bool try_unnamed,
               const std::function<Status()>& still, bool must_be_new) {
  // The temporary name lies in the target's own folder, because a rename cannot cross file
  // systems.
  std::string tmp = AtomicTempName(name);
  const std::string tmp_shown = JoinPath(DirName(shown), tmp);
  int fd = try_unnamed ? openUnnamed(dir, mode) : -1;
  const bool unnamed = fd >= 0;
  if (!unnamed) {
    // O_EXCL makes the open fail if the name exists, so another writer's file is not taken over.
    fd = ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  }
  if (fd < 0) return Fail(ErrnoError("open", tmp_shown, errno));
  // Tells fail() whether there is a temporary name to unlink; it must follow each step that gives
  // or takes the name.
  bool named = !unnamed;
  RecordedName recorded;
  // Made under the name: recorded at once (a kill before leaves a file no
  // record names; only file systems without unnamed files take this way).
  if (named) recorded.Naming(dir, fd, tmp);
  // The error is built before this runs, so close and unlinkat cannot change the errno it reports.
  auto fail = [&](Error err) {
    ::close(fd);
    if (named) ::unlinkat(dir, tmp.c_str(), 0);
    recorded.Gone();
    return Fail(std::move(err));
  };
  if (auto st = WriteAll(fd, data, tmp_shown); !st) return fail(st.error());
  if (auto st = ApplyMode(fd, mode, tmp_shown); !st) return fail(st.error());
  // Synced before the rename; otherwise a crash could leave the target's name on content that
  // never reached the disk.
  if (::fsync(fd) != 0) return fail(ErrnoError("sync", tmp_shown, errno));
  if (unnamed) {
    // Named only now, for the rename: a crash before leaves nothing, and
    // the name is recorded before it exists.
    while (true) {
      recorded.Naming(dir, fd, tmp);
      if (nameUnnamed(fd, dir, tmp)) break;
      // Gone() calls into the recorder, which may change errno.
      const int naming_err = errno;
      recorded.Gone();
      errno = naming_err;
      if (errno != EEXIST) {
        int e = errno;
        ::close(fd);
        // Without /proc to reach it by, the file is made again with a name.
        if (e == ENOENT) {
          // Goes one level deep at most: with try_unnamed false the file has a name from the start
          // and this block is skipped.
          return writeAt(dir, name, data, mode, written, shown, false, still, must_be_new);
        }
        return Fail(ErrnoError("link", tmp_shown, e));
      }
      // Only EEXIST comes here: the name was taken, so the same unnamed file is tried under a new
      // one.
      tmp = AtomicTempName(name);
    }
    named = true;
  }
  // The last look at what the name holds, as close to the rename as it
  // can be: a version saved by another program while this one was being
  // written is never replaced.
  if (still) {
    if (auto st = still(); !st) return fail(st.error());
  }
  // A plain rename replaces what the name holds; with RENAME_NOREPLACE it fails with EEXIST
  // instead.
  int renamed = must_be_new ? ::renameat2(dir, tmp.c_str(), dir, name.c_str(), RENAME_NOREPLACE)
                            : ::renameat(dir, tmp.c_str(), dir, name.c_str());
  if (renamed != 0 && must_be_new && errno == EINVAL) {  // a file system without the flag
    struct stat there;
    if (::fstatat(dir, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) {
      errno = EEXIST;
    } else {
      renamed = ::renameat(dir, tmp.c_str(), dir, name.c_str());
    }
  }
  if (renamed != 0) return fail(ErrnoError("rename", shown, errno));
  // The temporary name is gone, so fail() must not unlink it. An error returned from here on means
  // that the new content is already in place.
  named = false;
  recorded.Gone();
  // Looked at once it has its name: naming a file changes its times.
  if (written && ::fstat(fd, written) != 0) return fail(ErrnoError("stat", shown, errno));
  if (::close(fd) != 0) return Fail(ErrnoError("close", shown, errno));
  // Make the rename itself durable.
  ::fsync(dir);
  return {};
}

}  // namespace

Status WriteFileAt(int dir, std::string_view name_view, std::string_view data, mode_t mode,
                   struct stat* written, std::string_view shown_view) {
  const std::string name(name_view);
  const std::string shown = shown_view.empty() ? name : std::string(shown_view);
  // The name must be a single entry of dir; a slash or ".." would lead out of that folder.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return Fail("write: refusing " + shown);
  }
  // With no last check and must_be_new false, whatever the name holds at the rename is replaced.
  return writeAt(dir, name, data, mode, written, shown, true, nullptr, false);
}

Status WriteFileAtIf(int dir, std::string_view name_view, std::string_view data, mode_t mode,
                     struct stat* written, std::string_view shown_view,
                     const std::function<Status()>& still, bool must_be_new) {
  const std::string name(name_view);
  const std::string shown = shown_view.empty() ? name : std::string(shown_view);
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return Fail("write: refusing " + shown);
  }
  return writeAt(dir, name, data, mode, written, shown, true, still, must_be_new);
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                       struct stat* written) {
  const std::string dir = DirName(path);
  // The temporary file and the rename both go through this descriptor, so they stay in one folder
  // even if the path is moved meanwhile.
  Fd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder)
    return Fail(ErrnoError("open", JoinPath(dir, AtomicTempName(BaseName(path))), errno));
  return WriteFileAt(folder.get(), BaseName(path), data, mode, written, path);
}

Status MkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  // stat follows links, so a link to a folder counts as the folder.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(ErrnoError("mkdir", path, ENOTDIR));
  }
  std::string clean = CleanPath(path);
  std::string parent = DirName(clean);
  // Parents come first: for /a/b/c where only /a exists, the calls go down to /a, which returns at
  // once, and then /a/b and /a/b/c are made in turn.
  if (parent != clean && parent != "/" && parent != ".") {
    auto st2 = MkdirAll(parent, mode);
    if (!st2) return st2;
  }
  // EEXIST is accepted because another process may have made the folder since the stat above.
  if (::mkdir(clean.c_str(), mode) != 0 && errno != EEXIST) {
    return Fail(ErrnoError("mkdir", clean, errno));
  }
  return {};
}

bool PathExists(const std::string& path) {
  struct stat st;
  // A link whose target is missing counts as absent, and so does a path that may not be looked up.
  return ::stat(path.c_str(), &st) == 0;
}
bool IsDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
bool IsRegularFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::string> RealPath(const std::string& p) {
  // Given a null buffer, realpath allocates the result, which has to be freed here.
  char* out = ::realpath(p.c_str(), nullptr);
  if (out == nullptr) return std::nullopt;
  std::string path(out);
  std::free(out);
  return path;
}

bool StillNamed(int fd, const std::string& path) {
  struct stat held, now;
  // Device and inode together identify a file. lstat does not follow links, so a link put in the
  // file's place does not count, even if it leads to the same file.
  return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &now) == 0 && held.st_dev == now.st_dev &&
         held.st_ino == now.st_ino;
}

bool StillNamedAt(int fd, int dir, std::string_view name) {
  struct stat held, now;
  return ::fstat(fd, &held) == 0 &&
         ::fstatat(dir, std::string(name).c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
         held.st_dev == now.st_dev && held.st_ino == now.st_ino;
}

// A path that cannot be resolved, such as one not made yet, is only cleaned as text, and its links
// stay.
std::string RealOrCleanPath(const std::string& p) { return RealPath(p).value_or(CleanPath(p)); }

std::optional<std::string> ReadLink(const std::string& path) {
  std::string target(PATH_MAX, '\0');
  ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
  if (n <= 0) return std::nullopt;
  // readlink adds no terminating NUL; its return value is the only length.
  target.resize(static_cast<size_t>(n));
  return target;
}

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::vector<std::string_view> out;
  size_t i = 0;
  // Runs up to and including p.size(), where the segment is empty and skipped; i then becomes size
  // + 1 and ends the loop.
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg.empty() || seg == ".") {
      // skip
    } else if (seg == "..") {
      // Worked on text alone: "a/../../b" drops a, keeps the second ".." and gives "../b", while
      // "/a/../../b" gives "/b", since nothing lies above the root. Where a segment is a link, the
      // kernel may reach another place than this result names.
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(seg);
      }
    } else {
      out.push_back(seg);
    }
    i = j + 1;
  }
  std::string r = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k) r += '/';
    r.append(out[k]);
  }
  // All segments cancelled out, as in "a/..".
  if (r.empty()) return ".";
  return r;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  // Two empty parts give an empty string, not the "." that CleanPath would return.
  if (a.empty()) return b.empty() ? std::string() : CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string s(a);
  s += '/';
  s.append(b);
  // An absolute second part does not take over: "/x" and "/y" give "/x/y". A ".." in it does
  // climb, so "/a" and "../b" give "/b".
  return CleanPath(s);
}

std::string BaseName(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  // What is left of "/" or "///" once the trailing slashes are cut; the search below would return
  // an empty name for it.
  if (p == "/") return "/";
  size_t i = p.rfind('/');
  return std::string(i == std::string_view::npos ? p : p.substr(i + 1));
}

std::string DirName(std::string_view p) {
  size_t i = p.rfind('/');
  if (i == std::string_view::npos) return ".";
  // The slash is kept for the cut, so "/a" gives "/" and not ".". A trailing slash counts as a
  // separator: "/a/b/" gives "/a/b", not "/a".
  return CleanPath(p.substr(0, i + 1));
}

std::string Extension(std::string_view p) {
  // Searches from the end and stops at the first slash: "a.tar.gz" gives ".gz", "x.d/file" gives
  // nothing, and ".profile" gives the whole name.
  for (size_t i = p.size(); i > 0; --i) {
    char c = p[i - 1];
    if (c == '/') break;
    if (c == '.') return std::string(p.substr(i - 1));
  }
  return "";
}

bool IsAbsPath(std::string_view p) { return !p.empty() && p[0] == '/'; }

bool PathWithin(std::string_view path, std::string_view dir) {
  if (path == dir || (dir == "/" && IsAbsPath(path))) return true;
  // The slash check keeps "/a/bc" out of "/a/b". Both paths must be clean already: with "/a/b/" as
  // dir, "/a/b/c" would not match.
  return path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/';
}

Result<std::string> AbsPath(std::string_view p) {
  if (IsAbsPath(p)) return CleanPath(p);
  std::vector<char> buf(4096);
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    // ERANGE means that the buffer is too small, so it is doubled, from 4096 to 8192 and so on;
    // other errors end the search.
    if (errno != ERANGE) return Fail(ErrnoError("getwd", "", errno));
    buf.resize(buf.size() * 2);
  }
  return JoinPath(buf.data(), p);
}

std::string HomeDir() {
  std::string home = Getenv("HOME");
  if (!home.empty()) return home;
  struct passwd pw, *res = nullptr;
  std::vector<char> buf(16384);
  // getpwuid_r returns 0 with a null res when the user has no entry. The strings in pw point into
  // buf, so the folder is copied into the result before buf goes.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_dir)
    return res->pw_dir;
  return "/";
}

std::string ExecutablePath() {
  char buf[4096];
  // Linux adds " (deleted)" to this link's target once the running file has been unlinked.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace core
