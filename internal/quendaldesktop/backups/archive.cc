#include "internal/quendaldesktop/backups/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "internal/quendaldesktop/safepath/safepath.h"
#include "internal/shared/core/files.h"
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

core::Result<std::string> readRegular(const std::string& path) {
  FD fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return core::Fail(core::ErrnoError("open", path, errno));
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::Fail(core::ErrnoError("read", path, errno));
    if (n == 0) return data;
    data.append(buf, static_cast<size_t>(n));
  }
}

core::Result<std::vector<std::string>> sortedNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return core::Fail(core::ErrnoError("open", dir, errno));
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return core::Fail(core::ErrnoError("readdirent", dir, err));
  std::sort(names.begin(), names.end());
  return names;
}

core::Status addTree(struct archive* a, const std::string& dir, const std::string& rel) {
  auto names = TRY(sortedNames(dir));
  for (const auto& name : names) {
    std::string path = core::JoinPath(dir, name);
    std::string entry_name = rel.empty() ? name : rel + "/" + name;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return core::Fail(core::ErrnoError("lstat", path, errno));
    if (S_ISDIR(st.st_mode)) {
      TRY(addTree(a, path, entry_name));
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;  // links, sockets and the like stay out
    std::string data = TRY(readRegular(path));
    std::unique_ptr<archive_entry, EntryDeleter> e(archive_entry_new());
    archive_entry_set_pathname(e.get(), entry_name.c_str());
    archive_entry_set_filetype(e.get(), AE_IFREG);
    archive_entry_set_perm(e.get(), st.st_mode & 07777);
    archive_entry_set_size(e.get(), static_cast<la_int64_t>(data.size()));
    archive_entry_set_mtime(e.get(), st.st_mtim.tv_sec, 0);
    archive_entry_set_uid(e.get(), st.st_uid);
    archive_entry_set_gid(e.get(), st.st_gid);
    if (archive_write_header(a, e.get()) != ARCHIVE_OK) {
      return core::Fail(archiveError(a, "write tar header"));
    }
    if (!data.empty() &&
        archive_write_data(a, data.data(), data.size()) != static_cast<la_ssize_t>(data.size())) {
      return core::Fail(archiveError(a, "write tar data"));
    }
  }
  return {};
}

core::Status writeEntryData(struct archive* a, int fd, const std::string& path) {
  const void* buf;
  size_t size;
  la_int64_t offset;
  off_t written = 0;
  for (;;) {
    int r = archive_read_data_block(a, &buf, &size, &offset);
    if (r == ARCHIVE_EOF) return {};
    if (r != ARCHIVE_OK) return core::Fail(archiveError(a, "read tar data"));
    if (offset > written && ::lseek(fd, offset, SEEK_SET) < 0) {
      return core::Fail(core::ErrnoError("seek", path, errno));
    }
    written = offset;
    TRY(core::WriteAll(fd, std::string_view(static_cast<const char*>(buf), size), path));
    written += static_cast<off_t>(size);
  }
}

}  // namespace

core::Result<std::string> PackSession(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return core::Fail("session directory not found");
  }
  std::string out;
  std::unique_ptr<struct archive, ArchiveWriteDeleter> a(archive_write_new());
  if (!a) return core::Fail("create tar archive: out of memory");
  if (archive_write_set_format_pax_restricted(a.get()) != ARCHIVE_OK ||
      archive_write_set_bytes_in_last_block(a.get(), 1) != ARCHIVE_OK ||
      archive_write_open(a.get(), &out, nullptr, appendToString, nullptr) != ARCHIVE_OK) {
    return core::Fail(archiveError(a.get(), "create tar archive"));
  }
  TRY(addTree(a.get(), dir, ""));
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

}  // namespace

core::Result<std::vector<SkippedEntry>> UnpackSession(const std::string& dir,
                                                      std::string_view data) {
  std::vector<SkippedEntry> skipped;
  const std::string root = core::CleanPath(dir);
  TRY(core::MkdirAll(root, 0755));
  std::unique_ptr<struct archive, ArchiveReadDeleter> a(archive_read_new());
  if (!a) return core::Fail("read tar archive: out of memory");
  archive_read_support_format_tar(a.get());
  archive_read_support_format_empty(a.get());
  if (archive_read_open_memory(a.get(), data.data(), data.size()) != ARCHIVE_OK) {
    return core::Fail(archiveError(a.get(), "read tar archive"));
  }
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
    std::string target = core::JoinPath(root, clean);
    if (target != root && !target.starts_with(root == "/" ? root : root + "/")) {
      return core::Fail("tar path escapes session dir");
    }
    // A link already in the folder must not carry a write outside it.
    if (!safepath::CheckResolved(root, target, clean)) {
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
    TRY(core::MkdirAll(core::DirName(target), 0755));
    auto fd = TRY(
        safepath::OpenNoFollow(target, O_WRONLY | O_CREAT | O_TRUNC, archive_entry_perm(e) & 0777));
    FD owned(fd);
    TRY(writeEntryData(a.get(), owned.get(), target));
  }
}

}  // namespace backups
