// The archive work of packages over libarchive: writing the export zip and
// reading a package archive for install.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/shared/core/error.h"

struct archive;

namespace packages {

// Writes a zip archive into an open file, one entry at a time: Deflate,
// mode 0644 and no modification time.
class ZipWriter {
 public:
  // Takes no ownership of fd.
  static core::Result<std::unique_ptr<ZipWriter>> Open(int fd);
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  core::Status Add(std::string_view name, std::string_view bytes);
  // Writes the central directory; the file holds a complete archive after.
  core::Status Close();

 private:
  explicit ZipWriter(struct archive* a) : a_(a) {}
  struct archive* a_;
  bool closed_ = false;
};

// Sets the DOS time and date of every entry of a finished zip file to zero
// (the writer puts 1980-01-01 where no time is given).
core::Status ZeroZipTimes(int fd);

// True for the names of archives InstallLocal reads: .zip, .tar, .tar.gz
// and .tgz (case ignored).
bool IsArchiveName(std::string_view path);

// Unpacks the regular files of a zip or tar(.gz) archive into the folder
// `dest`, one entry at a time through a small buffer, so nothing is held in
// memory. Refuses the whole archive when an entry is a link or a device, or
// when its name is absolute or holds a ".." element; and when the file data
// exceed max_bytes, by the sizes the archive declares before anything is
// read, and by the bytes as they come. What was unpacked before a refusal
// stays in `dest` for the caller to remove.
core::Status ExtractArchive(const std::string& path, const std::string& dest, int64_t max_bytes);

}  // namespace packages
