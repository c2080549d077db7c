/*
 * Writes zip archives through libarchive, clears the times in a finished zip, and unpacks zip or
 * tar archives under a size cap. On the writing side the order matters: open a ZipWriter on a
 * descriptor, add entries, close it, and only then call ZeroZipTimes, which finds its way by the
 * central directory that closing writes. That last step patches the same file in place with
 * positional reads and writes, so the descriptor must be open for both. Extraction shares no state
 * with the writer and checks each entry's name, type and declared size before it creates a file.
 */
#include "internal/quendaldesktop/packages/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "internal/shared/core/files.h"
#include "internal/shared/core/strings.h"

namespace packages {
namespace {

// The message belongs to the archive handle, so the error has to be built before the handle is
// freed.
core::Error ArchiveError(struct archive* a, std::string_view step) {
  const char* msg = archive_error_string(a);
  return core::Error(std::string(step) + ": " + (msg ? msg : "archive error"));
}

// Zip numbers are little-endian. Assembling them by shifts works at unaligned offsets and on any
// host: the bytes 50 4b 05 06 give 0x06054b50.
uint32_t Le16(const unsigned char* p) { return static_cast<uint32_t>(p[0] | (p[1] << 8)); }
uint32_t Le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Loops because pread may return fewer bytes than asked; the file ending before n bytes is an
// error, so on success the buffer is full.
core::Status PRead(int fd, void* buf, size_t n, off_t off) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    ssize_t r = ::pread(fd, p, n, off);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return core::Fail(core::ErrnoError("read", "zip archive", errno));
    if (r == 0) return core::Fail("read zip archive: unexpected end of file");
    p += r;
    n -= static_cast<size_t>(r);
    off += r;
  }
  return {};
}

core::Status PWrite(int fd, const void* buf, size_t n, off_t off) {
  const auto* p = static_cast<const unsigned char*>(buf);
  while (n > 0) {
    ssize_t r = ::pwrite(fd, p, n, off);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return core::Fail(core::ErrnoError("write", "zip archive", errno));
    p += r;
    n -= static_cast<size_t>(r);
    off += r;
  }
  return {};
}

constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr uint32_t kLocalSig = 0x04034b50;
// Fixed parts only: the archive comment follows an end record, and name, extra field and comment
// follow a directory entry.
constexpr size_t kEndSize = 22;
constexpr size_t kCentralSize = 46;

// A name that stays inside the folder it is unpacked into: relative, and no
// ".." element anywhere.
bool SafeEntryName(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  if (name.find('\0') != std::string_view::npos) return false;
  // Whole elements are compared, so "a..b/c" passes while "a/../b" is refused, although it would
  // clean to "b".
  for (const auto& part : core::Split(name, "/")) {
    if (part == "..") return false;
  }
  return true;
}

}  // namespace

core::Result<std::unique_ptr<ZipWriter>> ZipWriter::Open(int fd) {
  struct archive* a = archive_write_new();
  if (!a) return core::Fail("create zip archive: out of memory");
  if (archive_write_set_format_zip(a) != ARCHIVE_OK ||
      archive_write_zip_set_compression_deflate(a) != ARCHIVE_OK ||
      archive_write_open_fd(a, fd) != ARCHIVE_OK) {
    core::Error err = ArchiveError(a, "create zip archive");
    archive_write_free(a);
    return core::Fail(err);
  }
  return std::unique_ptr<ZipWriter>(new ZipWriter(a));
}

// An error from this late close is lost; a caller that must know the archive is complete calls
// Close itself.
ZipWriter::~ZipWriter() {
  if (!closed_) archive_write_close(a_);
  archive_write_free(a_);
}

// The size goes into the header before any data. An empty `bytes` skips the loop and leaves an
// entry without data.
core::Status ZipWriter::Add(std::string_view name, std::string_view bytes) {
  struct archive_entry* e = archive_entry_new();
  archive_entry_set_pathname_utf8(e, std::string(name).c_str());
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_perm(e, 0644);
  archive_entry_set_size(e, static_cast<la_int64_t>(bytes.size()));
  int rc = archive_write_header(a_, e);
  archive_entry_free(e);
  if (rc != ARCHIVE_OK) return core::Fail(ArchiveError(a_, "add " + std::string(name)));
  size_t off = 0;
  while (off < bytes.size()) {
    la_ssize_t n = archive_write_data(a_, bytes.data() + off, bytes.size() - off);
    // Zero counts as failure too, otherwise the loop would never advance.
    if (n <= 0) return core::Fail(ArchiveError(a_, "write " + std::string(name)));
    off += static_cast<size_t>(n);
  }
  return {};
}

core::Status ZipWriter::Close() {
  // Set before the attempt, so that the destructor does not close again after a failure.
  closed_ = true;
  if (archive_write_close(a_) != ARCHIVE_OK) return core::Fail(ArchiveError(a_, "finish zip"));
  return {};
}

core::Status ZeroZipTimes(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return core::Fail(core::ErrnoError("stat", "zip archive", errno));
  auto size = static_cast<size_t>(st.st_size);
  if (size < kEndSize) return core::Fail("zip archive: no end record");
  // The archive comment is at most 65535 bytes long, so the end record starts within the last
  // 65557 bytes.
  size_t tail_len = std::min<size_t>(size, kEndSize + 0xffff);
  std::vector<unsigned char> tail(tail_len);
  TRY(PRead(fd, tail.data(), tail_len, static_cast<off_t>(size - tail_len)));
  const unsigned char* end = nullptr;
  // Searches backwards from the last place where a whole end record fits. With a tail of 100
  // bytes, i starts at 79 and the first offset tested is 78; the fields read below therefore stay
  // inside the buffer.
  for (size_t i = tail_len - kEndSize + 1; i-- > 0;) {
    if (Le32(&tail[i]) == kEndSig) {
      end = &tail[i];
      break;
    }
  }
  if (!end) return core::Fail("zip archive: no end record");
  uint32_t count = Le16(end + 10), cd_size = Le32(end + 12), cd_off = Le32(end + 16);
  // A Zip64 archive keeps its directory elsewhere; its entries keep the
  // writer's date.
  if (count == 0xffff || cd_size == 0xffffffff || cd_off == 0xffffffff) return {};
  // Added in 64 bits: 0xfffffff0 + 0x20 would wrap to 0x10 in 32 bits and pass the check.
  if (static_cast<uint64_t>(cd_off) + cd_size > size)
    return core::Fail("zip archive: bad directory");
  std::vector<unsigned char> cd(cd_size);
  TRY(PRead(fd, cd.data(), cd_size, cd_off));
  static constexpr unsigned char kZero[4] = {0, 0, 0, 0};
  size_t p = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (p + kCentralSize > cd.size() || Le32(&cd[p]) != kCentralSig) {
      return core::Fail("zip archive: bad directory entry");
    }
    // Time and date are two bytes each, at offset 12 of the directory entry and at offset 10 of
    // the local header, so both copies are cleared.
    std::memset(&cd[p + 12], 0, 4);
    uint32_t local = Le32(&cd[p + 42]);
    // This value means that the real offset is in a Zip64 extra field; the local header is then
    // left as it is.
    if (local != 0xffffffff) {
      unsigned char sig[4];
      TRY(PRead(fd, sig, 4, local));
      if (Le32(sig) != kLocalSig) return core::Fail("zip archive: bad local header");
      TRY(PWrite(fd, kZero, 4, static_cast<off_t>(local) + 10));
    }
    // Steps over the variable parts as well: a 9-byte name without extra field or comment advances
    // p by 46 + 9 = 55.
    p += kCentralSize + Le16(&cd[p + 28]) + Le16(&cd[p + 30]) + Le16(&cd[p + 32]);
  }
  // Written last, so a failure in the loop leaves the directory unchanged, though some local
  // headers may already be cleared.
  return PWrite(fd, cd.data(), cd.size(), cd_off);
}

bool IsArchiveName(std::string_view path) {
  std::string lower = core::ToLowerASCII(path);
  for (std::string_view ext : {".zip", ".tar", ".tar.gz", ".tgz"}) {
    if (lower.ends_with(ext)) return true;
  }
  return false;
}

core::Status ExtractArchive(const std::string& path, const std::string& dest, int64_t max_bytes) {
  struct archive* a = archive_read_new();
  if (!a) return core::Fail("read package archive: out of memory");
  struct Closer {
    struct archive* a;
    ~Closer() { archive_read_free(a); }
  } closer{a};
  // Only formats and filters that libarchive handles itself: no external
  // decompressor is ever started.
  archive_read_support_format_zip(a);
  archive_read_support_format_tar(a);
  archive_read_support_filter_gzip(a);
  if (archive_read_open_filename(a, path.c_str(), 64 * 1024) != ARCHIVE_OK) {
    return core::Fail(ArchiveError(a, "read package archive"));
  }
  auto too_big = [&] {
    return core::Failf("package archive holds more than {} MiB", max_bytes >> 20);
  };
  int64_t total = 0;
  std::vector<char> buf(64 * 1024);
  while (true) {
    struct archive_entry* e = nullptr;
    int rc = archive_read_next_header(a, &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
      return core::Fail(ArchiveError(a, "read package archive"));
    }
    const char* raw = archive_entry_pathname_utf8(e);
    // Falls back to the unconverted name; an entry with neither gets an empty name, which
    // SafeEntryName refuses.
    if (!raw) raw = archive_entry_pathname(e);
    std::string name = raw ? raw : "";
    std::string shown = core::GoQuote(name);
    if (!SafeEntryName(name)) return core::Failf("unsafe archive entry {}", shown);
    mode_t type = archive_entry_filetype(e);
    if (archive_entry_hardlink(e) || archive_entry_symlink(e) || type == AE_IFLNK) {
      return core::Failf("archive entry {} is a link", shown);
    }
    // Folders are made from the file paths below, so an empty folder in the archive leaves nothing
    // in `dest`.
    if (type == AE_IFDIR) continue;
    if (type != AE_IFREG) return core::Failf("archive entry {} is not a regular file", shown);
    // The size the archive declares is refused before any byte is read;
    // the bytes themselves are counted too, since the declaration can lie.
    if (archive_entry_size_is_set(e) && archive_entry_size(e) > max_bytes - total) {
      return too_big();
    }
    std::string clean = core::CleanPath(name);
    std::string target = core::JoinPath(dest, clean);
    TRY(core::MkdirAll(core::DirName(target), 0755));
    // A repeated name truncates and replaces the earlier file, while the bytes of both count
    // towards the cap.
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return core::Fail(core::ErrnoError("create", target, errno));
    core::Status st;
    while (st) {
      la_ssize_t n = archive_read_data(a, buf.data(), buf.size());
      if (n < 0) {
        st = core::Fail(ArchiveError(a, "read " + name));
      } else if (n == 0) {
        break;
      } else if ((total += n) > max_bytes) {
        st = too_big();
      } else {
        st = core::WriteAll(fd, std::string_view(buf.data(), static_cast<size_t>(n)), target);
      }
    }
    // Runs however the loop ended, and before TRY can return, so the descriptor is not leaked; an
    // earlier error takes precedence over one from close.
    if (::close(fd) != 0 && st) st = core::Fail(core::ErrnoError("close", target, errno));
    TRY(st);
  }
  return {};
}

}  // namespace packages
