// A thread folder as an uncompressed tar stream, held in memory: packing
// takes every regular file below the folder; unpacking writes only inside it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/shared/core/error.h"

namespace backups {

// What one backup may hold: a file (counted by its full size, holes of a
// sparse file included) and all files together. Packing and unpacking
// refuse more with kErrBackupTooLarge.
inline constexpr int64_t kMaxEntryBytes = int64_t{128} << 20;
inline constexpr int64_t kMaxBackupBytes = int64_t{256} << 20;
inline const core::ErrorKind kErrBackupTooLarge{"backup too large"};
struct Limits {
  int64_t entry_bytes = kMaxEntryBytes;
  int64_t total_bytes = kMaxBackupBytes;
};

// One entry per regular file below `dir`, depth first, names ascending,
// named relative to `dir` with "/" separators; folders get no entries of
// their own. Links are never followed (nor packed). "session directory not
// found" when `dir` is missing or not a folder. Files are streamed into the
// archive, never read whole. With `top` (the workspace), `dir` is reached
// from there without a link: a thread folder that is a link, or lies
// below one, is not found.
core::Result<std::string> PackSession(const std::string& dir, const Limits& limits = {},
                                      const std::string& top = "");

// An archive entry a restore leaves out.
struct SkippedEntry {
  std::string name;  // as stored in the archive
  // "symlink", "hardlink", "fifo", "character device", "block device",
  // "socket" or "other"
  std::string type;
  bool operator==(const SkippedEntry&) const = default;
};

// Writes the archive's regular files and folders into `dir` (made when
// missing). A name that is "." once cleaned, or starts with ".." or "/",
// fails with "unsafe tar entry %q"; a target that would leave `dir`, also
// through a link already in it, fails with "tar path escapes session dir".
// Links and other entry types are skipped and returned, in archive order.
// The archive is unpacked beside `dir` first and swapped in only once every
// entry has passed, so a failure leaves `dir` exactly as it was. Files of
// `dir` the archive does not hold are kept. With `top` (the workspace),
// the folder holding `dir` is reached from there without a link, so a link
// at .quendal or below never carries the restore, or the removal of the
// folder it replaces, elsewhere.
core::Result<std::vector<SkippedEntry>> UnpackSession(const std::string& dir,
                                                      std::string_view archive,
                                                      const Limits& limits = {},
                                                      const std::string& top = "");

}  // namespace backups
