/*
 * Works from open folder descriptors wherever an entry is opened, listed or removed; the `shown`
 * strings serve only the error messages. ReadConfined resolves a relative path through safepath,
 * opens the result and reads it up to a limit. ReadDirNames drains a folder into one block of
 * names plus small sortable records, ReadDirEntries copies those into owned strings, and
 * RemoveBelow walks them to empty a folder before removing it. Failures come back as a Status or
 * Result, except from OpenBeneath, which leaves errno to its caller.
 */
#include "internal/quendaldesktop/files/fsutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "internal/quendaldesktop/safepath/beneath.h"
#include "internal/quendaldesktop/safepath/safepath.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/openfailed.h"

namespace files {
namespace {

// Owns one descriptor and closes it at scope end; a negative value is left alone. Not copyable,
// since two owners would close the same number twice, the second time perhaps after it was reused.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// Tries a plain unlink first, so a file or link goes without being opened. EISDIR, or EPERM as
// POSIX has it, hints at a folder. An entry already gone counts as removed.
core::Status RemoveBelow(int parent_fd, const std::string& name, const std::string& shown) {
  if (::unlinkat(parent_fd, name.c_str(), 0) == 0 || errno == ENOENT) return {};
  if (errno != EISDIR && errno != EPERM)
    return core::Fail(core::ErrnoError("unlinkat", shown, errno));
  // If the name is no folder after all, or has become a link since, this open fails and nothing
  // below it is touched.
  Fd dir(::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.fd < 0) return core::Fail(core::ErrnoError("open", shown, errno));
  auto entries = ReadDirEntries(dir.fd, shown);
  if (!entries) return std::unexpected(entries.error());
  for (const auto& e : *entries) {
    std::string child = shown + "/" + e.name;
    if (e.type == DT_DIR) {
      TRY(RemoveBelow(dir.fd, e.name, child));
    } else if (::unlinkat(dir.fd, e.name.c_str(), 0) != 0 && errno != ENOENT) {
      return core::Fail(core::ErrnoError("unlinkat", child, errno));
    }
  }
  // An entry made after the listing leaves the folder non-empty; that is reported, not retried.
  if (::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return core::Fail(core::ErrnoError("unlinkat", shown, errno));
  }
  return {};
}

}  // namespace

std::string relOf(std::string_view root, std::string_view abs) {
  std::string r = core::CleanPath(root);
  std::string a = core::CleanPath(abs);
  if (a == r) return ".";
  if (r == "/") return a.size() > 1 ? a.substr(1) : ".";
  // The separator test keeps "/ws2/a" from passing as below "/ws", while "/ws/a/b" gives "a/b".
  if (a.size() > r.size() && a.compare(0, r.size(), r) == 0 && a[r.size()] == '/') {
    return a.substr(r.size() + 1);
  }
  return std::string(abs);
}

core::Result<std::string> ReadConfined(const std::string& root, std::string_view rel,
                                       size_t max_bytes) {
  std::string abs = TRY(safepath::Join(root, rel));
  safepath::Root beneath = TRY(safepath::Root::Open(root));
  safepath::Beneath at = TRY(beneath.Resolve(rel, true));
  if (!at.exists) return core::Fail(core::ErrnoError("open", abs, at.missing_errno));
  // Without O_NONBLOCK, opening a FIFO that has no writer would hang before the type check below
  // could refuse it.
  int fd = beneath.OpenRaw(at.rel, O_RDONLY | O_NONBLOCK);
  if (fd < 0) return core::Fail(core::OpenFailed(beneath.fd(), at.rel, abs, errno));
  Fd guard(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return core::Fail(core::ErrnoError("stat", abs, errno));
  TRY(core::OnlyRegularFile(st, abs));
  std::string out;
  // The full limit is allocated up front and cut to what was read. A longer file is truncated
  // without an error.
  out.resize(max_bytes);
  size_t got = 0;
  while (got < max_bytes) {
    ssize_t n = ::read(fd, out.data() + got, max_bytes - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::Fail(core::ErrnoError("read", abs, errno));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

namespace {

// Eight bytes of `name` from `from`, big-endian, zeros past its end: their
// order is the order of those bytes.
uint64_t HeadBytes(std::string_view name, size_t from) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) {
    v <<= 8;
    // The cast stops bytes from 0x80 up from being sign-extended over those already placed. "ab"
    // gives 0x6162000000000000.
    if (from + i < name.size()) v |= static_cast<unsigned char>(name[from + i]);
  }
  return v;
}

}  // namespace

core::Result<DirNames> ReadDirNames(int dir_fd, const std::string& shown_path) {
  DirNames out;
  alignas(8) char buf[32768];
  while (true) {
    long n = ::syscall(SYS_getdents64, dir_fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::Fail(core::ErrnoError("readdirent", shown_path, errno));
    if (n == 0) break;
    for (long off = 0; off < n;) {
      auto* d = reinterpret_cast<struct dirent64*>(buf + off);
      // Records vary in length. Stepping on first lets each `continue` below reach the next one.
      off += d->d_reclen;
      std::string_view name(d->d_name);
      if (name == "." || name == "..") continue;
      unsigned char type = d->d_type;
      // Some file systems report no type, so the entry itself is asked; one that vanished
      // meanwhile is skipped. Whatever is no folder, link or regular file counts as DT_FIFO.
      if (type == DT_UNKNOWN) {
        struct stat st;
        if (::fstatat(dir_fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISDIR(st.st_mode)   ? DT_DIR
               : S_ISLNK(st.st_mode) ? DT_LNK
               : S_ISREG(st.st_mode) ? DT_REG
                                     : DT_FIFO;
      }
      DirNames::Entry& e = out.entries.emplace_back();
      e.head[0] = HeadBytes(name, 0);
      e.head[1] = HeadBytes(name, 8);
      // An offset rather than a pointer, because the block may move as it grows.
      e.at = static_cast<uint32_t>(out.names.size());
      e.len = static_cast<uint32_t>(name.size());
      e.type = type;
      out.names += name;
    }
  }
  // Small records that point into the block are sorted, not strings; the
  // block is looked at only for names alike in their first 16 bytes.
  std::sort(out.entries.begin(), out.entries.end(),
            [&](const DirNames::Entry& a, const DirNames::Entry& b) {
              if (a.head[0] != b.head[0]) return a.head[0] < b.head[0];
              if (a.head[1] != b.head[1]) return a.head[1] < b.head[1];
              return out.name(a) < out.name(b);
            });
  return out;
}

core::Result<std::vector<DirEntry>> ReadDirEntries(int dir_fd, const std::string& shown_path) {
  DirNames read = TRY(ReadDirNames(dir_fd, shown_path));
  std::vector<DirEntry> out;
  out.reserve(read.entries.size());
  for (const auto& e : read.entries) out.push_back(DirEntry{std::string(read.name(e)), e.type});
  return out;
}

int OpenBeneath(int dir_fd, const std::string& rel, int flags) {
  // Shared by all threads. Relaxed order is enough: the flag guards no other data, and a stale
  // read costs one more failing call.
  static bool no_openat2 = false;
  if (!__atomic_load_n(&no_openat2, __ATOMIC_RELAXED)) {
    struct open_how how;
    std::memset(&how, 0, sizeof how);
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC | O_NOFOLLOW);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long fd = ::syscall(SYS_openat2, dir_fd, rel.c_str(), &how, sizeof how);
    // Only ENOSYS falls through to openat. Any other error, such as ELOOP for a link, is the
    // kernel's verdict and goes to the caller.
    if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
    __atomic_store_n(&no_openat2, true, __ATOMIC_RELAXED);
  }
  // Older kernels: the walk never follows links, so only the last element
  // can have been swapped for one since.
  return ::openat(dir_fd, rel.c_str(), flags | O_CLOEXEC | O_NOFOLLOW);
}

core::Status RemoveAllAt(int parent_fd, const std::string& name, const std::string& shown) {
  return RemoveBelow(parent_fd, name, shown);
}

}  // namespace files
