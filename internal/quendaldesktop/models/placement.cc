#include "internal/quendaldesktop/models/placement.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/shared/core/files.h"

namespace quendaldesktop::models {
namespace {

// No name is tried past this many.
constexpr int kMaxNames = 10000;

// Moves `from` to `to` unless something has that name; returns 0 or the
// errno (EEXIST when the name is taken).
int MoveNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
  // A file system without the flag: a hard link never replaces either.
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return 0;
  }
  if (errno == EEXIST) return EEXIST;
  // Nor links: the name is checked first, leaving only a window that no
  // writer of this program can use, as they all come through here.
  struct stat st;
  if (::lstat(to.c_str(), &st) == 0) return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

}  // namespace

bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  if (::stat(a.c_str(), &sa) != 0 || ::lstat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool SameContent(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  if (::stat(a.c_str(), &sa) != 0 || ::lstat(b.c_str(), &sb) != 0) return false;
  if (!S_ISREG(sa.st_mode) || !S_ISREG(sb.st_mode) || sa.st_size != sb.st_size) return false;
  if (sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino) return true;
  // Opened without blocking and compared only as the regular files the
  // stats saw: either may have been replaced since.
  int fa = ::open(a.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  int fb = ::open(b.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  auto regular = [](int fd, const std::string& shown) {
    struct stat st;
    return fd >= 0 && ::fstat(fd, &st) == 0 && core::OnlyRegularFile(st, shown).has_value();
  };
  bool same = regular(fa, a) && regular(fb, b);
  std::string ba(1 << 20, '\0'), bb(1 << 20, '\0');
  while (same) {
    ssize_t na = ::read(fa, ba.data(), ba.size());
    if (na < 0 && errno == EINTR) continue;
    if (na <= 0) {
      same = na == 0;
      break;
    }
    size_t got = 0;
    while (same && got < static_cast<size_t>(na)) {
      ssize_t nb = ::read(fb, bb.data() + got, static_cast<size_t>(na) - got);
      if (nb < 0 && errno == EINTR) continue;
      if (nb <= 0) same = false;
      if (nb > 0) got += static_cast<size_t>(nb);
    }
    same = same && std::memcmp(ba.data(), bb.data(), static_cast<size_t>(na)) == 0;
  }
  if (fa >= 0) ::close(fa);
  if (fb >= 0) ::close(fb);
  return same;
}

core::Result<std::optional<Placement>> PlaceFile(const std::string& dir, const std::string& base,
                                                 const std::string& bytes,
                                                 const std::string& incoming,
                                                 const NameTaken& taken) {
  const std::string ext = core::Extension(base);
  const std::string stem = base.substr(0, base.size() - ext.size());
  for (int n = 0; n < kMaxNames;) {
    const std::string name = n == 0 ? base : stem + "-" + std::to_string(n) + ext;
    const std::string path = core::JoinPath(dir, name);
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) {
      if (SameContent(bytes, path)) return Placement{path, true};
      ++n;
      continue;
    }
    if (errno != ENOENT) return core::Fail(core::ErrnoError("stat", path, errno));
    if (taken(path)) {
      ++n;
      continue;
    }
    if (incoming.empty()) return std::nullopt;
    int err = MoveNoReplace(incoming, path);
    if (err == 0) return Placement{path, false};
    // Made meanwhile: looked at again.
    if (err != EEXIST) return core::Fail(core::ErrnoError("rename", incoming, err));
  }
  return core::Failf("no free file name for {} in {}", base, dir);
}

}  // namespace quendaldesktop::models
