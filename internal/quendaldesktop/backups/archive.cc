#include "internal/quendaldesktop/backups/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/core.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "internal/quendaldesktop/backups/staging.h"
#include "internal/quendaldesktop/safepath/safepath.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/removal.h"
#include "internal/shared/core/strings.h"

namespace backups {
namespace {

struct ArchiveWriteDeleter {
  void operator()(struct archive* a) const { archive_write_free(a); }
};
struct ArchiveReadDeleter {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
struct EntryDeleter {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

core::Error archiveError(struct archive* a, std::string_view fallback) {
  const char* msg = archive_error_string(a);
  return core::Error(msg ? std::string(msg) : std::string(fallback));
}

la_ssize_t appendToString(struct archive*, void* out, const void* buf, size_t n) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(buf), n);
  return static_cast<la_ssize_t>(n);
}

class FD {
 public:
  explicit FD(int fd) : fd_(fd) {}
  ~FD() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

core::Error tooLarge(std::string message) {
  return core::Error(std::move(message), &kErrBackupTooLarge);
}

// "128 MiB" for a whole number of MiB, else the exact count ("134217729
// bytes"): a rounded size could read as within the limit it is over.
std::string sizeText(int64_t n) {
  constexpr int64_t kMiB = int64_t{1} << 20;
  if (n >= kMiB && n % kMiB == 0) return fmt::format("{} MiB", n / kMiB);
  return fmt::format("{} bytes", n);
}

// Checks one file against the limits and counts it.
core::Status countEntry(std::string_view name, int64_t size, const Limits& limits, int64_t& total) {
  if (size > limits.entry_bytes) {
    return core::Fail(
        tooLarge(fmt::format("{} holds {}; a backup takes files of at most {}", core::GoQuote(name),
                             sizeText(size), sizeText(limits.entry_bytes))));
  }
  if (size > limits.total_bytes - total) {
    return core::Fail(tooLarge(fmt::format("a backup takes at most {} of files; {} is past it",
                                           sizeText(limits.total_bytes), core::GoQuote(name))));
  }
  total += size;
  return {};
}

// Streams the regular file `file` of the open folder `dir` into the
// archive as the entry `name`. One that became a link or went meanwhile is
// left out.
core::Status addFile(struct archive* a, int dir, const std::string& file, const std::string& path,
                     const std::string& name, const Limits& limits, int64_t& total) {
  struct stat st;
  auto fd = core::OpenFileBelowAt(dir, file, core::DirName(path), &st);
  if (!fd) return fd.error().Is(core::kNotExist) ? core::Status{} : core::Fail(fd.error());
  // The full size counts: a sparse file unpacks to all of it.
  TRY(countEntry(name, st.st_size, limits, total));
  std::unique_ptr<archive_entry, EntryDeleter> e(archive_entry_new());
  archive_entry_set_pathname(e.get(), name.c_str());
  archive_entry_set_filetype(e.get(), AE_IFREG);
  archive_entry_set_perm(e.get(), st.st_mode & 07777);
  archive_entry_set_size(e.get(), static_cast<la_int64_t>(st.st_size));
  archive_entry_set_mtime(e.get(), st.st_mtim.tv_sec, 0);
  archive_entry_set_uid(e.get(), st.st_uid);
  archive_entry_set_gid(e.get(), st.st_gid);
  if (archive_write_header(a, e.get()) != ARCHIVE_OK) {
    return core::Fail(archiveError(a, "write tar header"));
  }
  // At most the size the header names: a file that grows meanwhile is cut
  // there; one that shrinks is padded by the writer.
  char buf[65536];
  int64_t left = st.st_size;
  while (left > 0) {
    ssize_t n = ::read(fd->get(), buf, static_cast<size_t>(std::min<int64_t>(left, sizeof buf)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::Fail(core::ErrnoError("read", path, errno));
    if (n == 0) break;
    if (archive_write_data(a, buf, static_cast<size_t>(n)) != n) {
      return core::Fail(archiveError(a, "write tar data"));
    }
    left -= n;
  }
  return {};
}

core::Result<std::vector<std::string>> sortedNames(int dir, const std::string& shown) {
  int fd = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  DIR* d = fd >= 0 ? ::fdopendir(fd) : nullptr;
  if (!d) {
    int err = errno;
    if (fd >= 0) ::close(fd);
    return core::Fail(core::ErrnoError("open", shown, err));
  }
  ::rewinddir(d);
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return core::Fail(core::ErrnoError("readdirent", shown, err));
  std::sort(names.begin(), names.end());
  return names;
}

core::Result<std::vector<std::string>> sortedNames(const std::string& dir) {
  core::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return core::Fail(core::ErrnoError("open", dir, errno));
  return sortedNames(fd.get(), dir);
}

// Packs the open folder `dir` (`shown`), its subfolders reached through
// descriptors, never through a link.
core::Status addTree(struct archive* a, int dir, const std::string& shown, const std::string& rel,
                     const Limits& limits, int64_t& total) {
  auto names = TRY(sortedNames(dir, shown));
  for (const auto& name : names) {
    std::string path = core::JoinPath(shown, name);
    std::string entry_name = rel.empty() ? name : rel + "/" + name;
    struct stat st;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return core::Fail(core::ErrnoError("lstat", path, errno));
    }
    if (S_ISDIR(st.st_mode)) {
      core::Fd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub) {
        if (errno == ELOOP || errno == ENOTDIR || errno == ENOENT) continue;  // swapped meanwhile
        return core::Fail(core::ErrnoError("open", path, errno));
      }
      TRY(addTree(a, sub.get(), path, entry_name, limits, total));
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;  // links, sockets and the like stay out
    TRY(addFile(a, dir, name, path, entry_name, limits, total));
  }
  return {};
}

// Writes an entry's data, holes of a sparse entry as holes. Data past
// `limit` (the size the entry was counted with) is refused.
core::Status writeEntryData(struct archive* a, int fd, const std::string& path,
                            std::string_view name, int64_t limit) {
  const void* buf;
  size_t size;
  la_int64_t offset;
  off_t written = 0;
  for (;;) {
    int r = archive_read_data_block(a, &buf, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) return core::Fail(archiveError(a, "read tar data"));
    if (offset < 0 || offset > limit || static_cast<int64_t>(size) > limit - offset) {
      return core::Fail(
          tooLarge(fmt::format("{} holds more data than its size says", core::GoQuote(name))));
    }
    if (offset > written && ::lseek(fd, offset, SEEK_SET) < 0) {
      return core::Fail(core::ErrnoError("seek", path, errno));
    }
    written = offset;
    TRY(core::WriteAll(fd, std::string_view(static_cast<const char*>(buf), size), path));
    written += static_cast<off_t>(size);
  }
  // A hole at the end still makes the file as long as the entry says.
  if (written < limit && ::ftruncate(fd, limit) != 0) {
    return core::Fail(core::ErrnoError("truncate", path, errno));
  }
  return {};
}

}  // namespace

core::Result<std::string> PackSession(const std::string& dir, const Limits& limits,
                                      const std::string& top) {
  const core::PathBelow at = core::SplitBelow(top, dir);
  auto folder = core::OpenDirBelowToRead(at.base, at.rel);
  if (!folder) return core::Fail("session directory not found");
  std::string out;
  std::unique_ptr<struct archive, ArchiveWriteDeleter> a(archive_write_new());
  if (!a) return core::Fail("create tar archive: out of memory");
  if (archive_write_set_format_pax_restricted(a.get()) != ARCHIVE_OK ||
      archive_write_set_bytes_in_last_block(a.get(), 1) != ARCHIVE_OK ||
      archive_write_open(a.get(), &out, nullptr, appendToString, nullptr) != ARCHIVE_OK) {
    return core::Fail(archiveError(a.get(), "create tar archive"));
  }
  int64_t total = 0;
  TRY(addTree(a.get(), folder->get(), dir, "", limits, total));
  if (archive_write_close(a.get()) != ARCHIVE_OK) {
    return core::Fail(archiveError(a.get(), "close tar archive"));
  }
  return out;
}

namespace {

std::string entryType(archive_entry* e) {
  if (archive_entry_hardlink(e) != nullptr) return "hardlink";
  if (archive_entry_symlink(e) != nullptr) return "symlink";
  switch (archive_entry_filetype(e)) {
    case AE_IFLNK:
      return "symlink";
    case AE_IFIFO:
      return "fifo";
    case AE_IFCHR:
      return "character device";
    case AE_IFBLK:
      return "block device";
    case AE_IFSOCK:
      return "socket";
    default:
      return "other";
  }
}

// Unpacks every entry into `into` (a fresh folder); `root` is the thread
// folder the result will replace, whose links must not be a way out either.
core::Result<std::vector<SkippedEntry>> unpackInto(const std::string& into, const std::string& root,
                                                   bool root_exists, std::string_view data,
                                                   const Limits& limits) {
  std::vector<SkippedEntry> skipped;
  std::unique_ptr<struct archive, ArchiveReadDeleter> a(archive_read_new());
  if (!a) return core::Fail("read tar archive: out of memory");
  archive_read_support_format_tar(a.get());
  archive_read_support_format_empty(a.get());
  if (archive_read_open_memory(a.get(), data.data(), data.size()) != ARCHIVE_OK) {
    return core::Fail(archiveError(a.get(), "read tar archive"));
  }
  int64_t total = 0;
  for (;;) {
    archive_entry* e = nullptr;
    int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) return skipped;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return core::Fail(archiveError(a.get(), "read tar"));
    const char* raw = archive_entry_pathname(e);
    std::string name = raw ? raw : "";
    std::string clean = core::CleanPath(name);
    if (clean == "." || clean.starts_with("..") || clean.starts_with("/")) {
      return core::Failf("unsafe tar entry {}", core::GoQuote(name));
    }
    std::string target = core::JoinPath(into, clean);
    if (!target.starts_with(into + "/")) return core::Fail("tar path escapes session dir");
    // A link already in the thread folder (or made by an earlier entry) must
    // not carry a write outside it.
    if (!safepath::CheckResolved(into, target, clean) ||
        (root_exists && !safepath::CheckResolved(root, core::JoinPath(root, clean), clean))) {
      return core::Fail("tar path escapes session dir");
    }
    const bool link = archive_entry_hardlink(e) != nullptr || archive_entry_symlink(e) != nullptr;
    const mode_t type = archive_entry_filetype(e);
    if (type == AE_IFDIR && !link) {
      TRY(core::MkdirAll(target, 0755));
      continue;
    }
    if (type != AE_IFREG || link) {
      skipped.push_back({name, entryType(e)});
      continue;
    }
    // Counted by the size the entry declares, which for a sparse entry is
    // its full size, before anything is written.
    const int64_t size = archive_entry_size_is_set(e) ? archive_entry_size(e) : 0;
    TRY(countEntry(name, size, limits, total));
    TRY(core::MkdirAll(core::DirName(target), 0755));
    auto fd = TRY(
        safepath::OpenNoFollow(target, O_WRONLY | O_CREAT | O_TRUNC, archive_entry_perm(e) & 0777));
    FD owned(fd);
    TRY(writeEntryData(a.get(), owned.get(), target, name, size));
  }
}

// Puts a file of the thread folder into the staged one: a hard link to the
// same file, or a copy where the file system has none.
core::Status keepFile(const std::string& from, const std::string& to, mode_t mode) {
  if (::link(from.c_str(), to.c_str()) == 0) return {};
  FD in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (in.get() < 0) return core::Fail(core::ErrnoError("open", from, errno));
  struct stat opened;
  if (::fstat(in.get(), &opened) != 0) return core::Fail(core::ErrnoError("stat", from, errno));
  TRY(core::OnlyRegularFile(opened, from));
  auto out_fd = TRY(safepath::OpenNoFollow(to, O_WRONLY | O_CREAT | O_EXCL, mode & 07777));
  FD out(out_fd);
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::Fail(core::ErrnoError("read", from, errno));
    if (n == 0) return {};
    TRY(core::WriteAll(out.get(), std::string_view(buf, static_cast<size_t>(n)), to));
  }
}

// Brings what the thread folder holds and the archive does not into the
// staged folder; where both have a name, the archive's entry wins.
core::Status keepExtras(const std::string& from, const std::string& to) {
  auto names = TRY(sortedNames(from));
  for (const auto& name : names) {
    const std::string src = core::JoinPath(from, name);
    const std::string dst = core::JoinPath(to, name);
    struct stat s, d;
    if (::lstat(src.c_str(), &s) != 0) return core::Fail(core::ErrnoError("lstat", src, errno));
    const bool taken = ::lstat(dst.c_str(), &d) == 0;
    if (S_ISDIR(s.st_mode)) {
      if (!taken) {
        if (::mkdir(dst.c_str(), s.st_mode & 07777) != 0) {
          return core::Fail(core::ErrnoError("mkdir", dst, errno));
        }
      } else if (!S_ISDIR(d.st_mode)) {
        continue;
      }
      TRY(keepExtras(src, dst));
    } else if (taken) {
      continue;
    } else if (S_ISREG(s.st_mode)) {
      TRY(keepFile(src, dst, s.st_mode));
    } else if (S_ISLNK(s.st_mode)) {
      char target[PATH_MAX];
      ssize_t n = ::readlink(src.c_str(), target, sizeof target - 1);
      if (n < 0) return core::Fail(core::ErrnoError("readlink", src, errno));
      target[n] = 0;
      if (::symlink(target, dst.c_str()) != 0) {
        return core::Fail(core::ErrnoError("symlink", dst, errno));
      }
    }
  }
  return {};
}

}  // namespace

core::Result<std::vector<SkippedEntry>> UnpackSession(const std::string& dir, std::string_view data,
                                                      const Limits& limits,
                                                      const std::string& top) {
  const std::string root = core::CleanPath(dir);
  struct stat st;
  const bool root_exists = ::lstat(root.c_str(), &st) == 0;
  if (root_exists && !S_ISDIR(st.st_mode)) {
    return core::Fail("session directory is not a folder: " + root);
  }
  const core::PathBelow parent = core::SplitBelow(top, core::DirName(root));
  TRY(core::MakeDirBelow(parent.base, parent.rel));
  Staging staging = TRY(Staging::Make(root, top));
  auto skipped = TRY(unpackInto(staging.path(), root, root_exists, data, limits));
  if (root_exists) TRY(keepExtras(root, staging.path()));
  TRY(staging.SwapIn(root_exists));
  return skipped;
}

}  // namespace backups
