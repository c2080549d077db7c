// Whole-file reads and crash-safe whole-file writes.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/shared/core/error.h"

struct stat;

namespace core {

// An owned file descriptor, closed when it goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd();
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Reads a whole file. A missing file fails with an error that Is(kNotExist).
// `read_from`, when given, receives the stat of the very file read. Held to
// the rule of OnlyRegularFile: opened without blocking, read only when it
// is a regular file.
Result<std::string> ReadFile(const std::string& path, struct stat* read_from = nullptr);

// The one rule for every file the program reads, from a folder or as its
// own: it is opened without blocking (O_NONBLOCK, since the open of a named
// pipe with no writer, and its reads, would wait for ever) and used only
// when the status of what was opened (`st`, from fstat) shows a regular
// file. Anything else fails: a folder with EISDIR, a named pipe, socket or
// device with an error that names what it is (Is(kNotRegular)), which the
// log says once per path. `shown` names the file.
inline const ErrorKind kNotRegular{"not a regular file"};
Status OnlyRegularFile(const struct stat& st, std::string_view shown);
// What a file of this mode is, in words ("a named pipe", "a socket", ...).
std::string_view FileKindWords(mode_t mode);

// Reads the open file `fd` from where it stands to its end; an error names
// `path`. `size_hint`, when known, spares growing the text.
Result<std::string> ReadAll(int fd, std::string_view path, off_t size_hint = 0);

// Writes data to a temporary file in the same folder, syncs it, sets `mode`
// and renames it over `path`, so readers see the old or the new file, never a
// mix. The mode is applied on every write, not only on create. `written`,
// when given, receives the stat of the new file (its inode, size and
// modification time are those `path` has after the rename).
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0644,
                       struct stat* written = nullptr);

// WriteFileAtomic of the file `name` in the open folder `dir`: the new file
// is made, named and renamed over `name` through that descriptor, never
// through a path that could have changed. It is written unnamed where the
// file system can, so a write cut short by a crash leaves nothing behind;
// elsewhere under a temporary name that a failure removes. `shown` names
// the file in errors.
Status WriteFileAt(int dir, std::string_view name, std::string_view data, mode_t mode,
                   struct stat* written, std::string_view shown);

// WriteFileAt that runs `still` once the new content is written and
// synced, right before it takes the name: a failure of `still` (what is
// there is no longer what the caller read) leaves the file at `name` as it
// is and is the result. With `must_be_new`, an entry made at `name` in that
// last moment is not replaced either (EEXIST).
Status WriteFileAtIf(int dir, std::string_view name, std::string_view data, mode_t mode,
                     struct stat* written, std::string_view shown,
                     const std::function<Status()>& still, bool must_be_new = false);

// Writes all of data to fd, going on after short writes and EINTR; an
// error names `path`.
Status WriteAll(int fd, std::string_view data, std::string_view path);

// Copies the rest of `in` to `out`, each from its own offset: in the kernel
// where the file systems allow, else through a buffer. An error names
// `path`.
Status CopyData(int in, int out, std::string_view path);

// Creates a folder and its missing parents with `mode`.
Status MkdirAll(const std::string& path, mode_t mode = 0755);

bool PathExists(const std::string& path);
bool IsDir(const std::string& path);
bool IsRegularFile(const std::string& path);

// Lexical helpers over "/"-separated paths (Go's path/filepath on Unix).
std::string CleanPath(std::string_view p);
std::string JoinPath(std::string_view a, std::string_view b);
std::string BaseName(std::string_view p);
std::string DirName(std::string_view p);
std::string Extension(std::string_view p);  // ".go" for "a/b.go", "" without one
bool IsAbsPath(std::string_view p);
// Whether `path` is `dir` or lies below it (both clean; "/" holds every
// absolute path).
bool PathWithin(std::string_view path, std::string_view dir);
// The cleaned absolute form of a path, a relative one taken from the current
// folder (Go's filepath.Abs).
Result<std::string> AbsPath(std::string_view p);
// The path with every link resolved (realpath); nullopt when it does not
// exist or cannot be resolved.
std::optional<std::string> RealPath(const std::string& p);
// Whether the open file `fd` is still the one `path` names (a link there is
// not followed): nobody removed or replaced it since it was opened.
bool StillNamed(int fd, const std::string& path);
// The same for the entry `name` of the open folder `dir`.
bool StillNamedAt(int fd, int dir, std::string_view name);
// RealPath, else the cleaned path as given.
std::string RealOrCleanPath(const std::string& p);
// What the link at `path` holds, as written; nullopt when it is no link or
// cannot be read.
std::optional<std::string> ReadLink(const std::string& path);

// The user's home folder ($HOME, else the passwd entry).
std::string HomeDir();

// Absolute path of the running executable; "" when the system cannot give it.
std::string ExecutablePath();

}  // namespace core
