// A thread folder as an uncompressed tar stream, held in memory: packing
// takes every regular file below the folder; unpacking writes only inside it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/shared/core/error.h"

namespace backups {

// One entry per regular file below `dir`, depth first, names ascending,
// named relative to `dir` with "/" separators; folders get no entries of
// their own. Links are never followed (nor packed). "session directory not
// found" when `dir` is missing or not a folder.
core::Result<std::string> PackSession(const std::string& dir);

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
// Entries written before a failure stay; files the archive does not hold are
// left alone.
core::Result<std::vector<SkippedEntry>> UnpackSession(const std::string& dir,
                                                      std::string_view archive);

}  // namespace backups
