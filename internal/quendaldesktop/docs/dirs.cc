/*
 * Lists folders as sorted, typed entries and opens nested folders one part at a time, so that a
 * link below the starting folder is reported and not followed. Listing by path opens the folder
 * and hands the descriptor to the listing by descriptor, which leaves it open for its owner.
 * Failures become errors naming the path, with errno saved before any clean-up call can change it.
 */
#include "internal/quendaldesktop/docs/dirs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/shared/core/files.h"

namespace docs {
namespace {

EntryType TypeOf(mode_t mode) {
  if (S_ISDIR(mode)) return EntryType::kDir;
  if (S_ISREG(mode)) return EntryType::kFile;
  if (S_ISLNK(mode)) return EntryType::kSymlink;
  return EntryType::kOther;
}

// The text begins with the kind's own words, and the attached kind is what callers test with Is.
core::Error NotRealDir(const std::string& path) {
  return core::Error(std::string(kNotRealDir.text) + ": " + path, &kNotRealDir);
}

}  // namespace

core::Result<std::vector<DirEntry>> ReadDirEntriesAt(int dirfd, const std::string& shown) {
  // fdopendir takes ownership, so list through a duplicate.
  int fd = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return core::Fail(core::ErrnoError("readdir", shown, errno));
  // The duplicate shares its read position with dirfd, so without the rewind below a folder listed
  // before would seem empty.
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int e = errno;
    ::close(fd);
    return core::Fail(core::ErrnoError("readdir", shown, e));
  }
  ::rewinddir(d);
  std::vector<DirEntry> out;
  errno = 0;
  while (struct dirent* ent = ::readdir(d)) {
    std::string name = ent->d_name;
    if (name == "." || name == "..") continue;
    // The type readdir gives (never through a link) spares a stat per
    // entry; file systems that leave it unknown are asked.
    EntryType type;
    switch (ent->d_type) {
      case DT_DIR:
        type = EntryType::kDir;
        break;
      case DT_REG:
        type = EntryType::kFile;
        break;
      case DT_LNK:
        type = EntryType::kSymlink;
        break;
      case DT_UNKNOWN: {
        struct stat st;
        if (::fstatat(dirfd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = TypeOf(st.st_mode);
        break;
      }
      default:
        type = EntryType::kOther;
        break;
    }
    out.push_back(DirEntry{std::move(name), type});
    errno = 0;
  }
  // Saved before closedir, which may change errno.
  int e = errno;
  ::closedir(d);
  if (e != 0) return core::Fail(core::ErrnoError("readdir", shown, e));
  // readdir promises no order. Names compare byte by byte, so "a10" comes before "a2".
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

core::Result<std::vector<DirEntry>> ReadDirEntries(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return core::Fail(core::ErrnoError("open", dir, errno));
  auto out = ReadDirEntriesAt(fd, dir);
  ::close(fd);
  return out;
}

// O_NOFOLLOW guards just the last component of a path, so each part must be a single name and is
// opened relative to the folder before it. For base "/w" and parts "docs", "loops" it opens /w,
// then docs, then loops. The base itself may be reached through a link, and with no parts its
// descriptor is returned.
core::Result<int> OpenRealDir(const std::string& base, const std::vector<std::string>& parts) {
  int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return core::Fail(core::ErrnoError("open", base, errno));
  std::string shown = base;
  for (const auto& part : parts) {
    shown = core::JoinPath(shown, part);
    int next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // The parent is closed whether or not the open worked, so one descriptor at most is held
    // between steps and a failure leaves none open.
    int e = errno;
    ::close(fd);
    if (next < 0) {
      // Which of the two codes a link gives depends on the system, and a plain file gives ENOTDIR.
      if (e == ELOOP || e == ENOTDIR) return core::Fail(NotRealDir(shown));
      return core::Fail(core::ErrnoError("open", shown, e));
    }
    fd = next;
  }
  return fd;
}

}  // namespace docs
