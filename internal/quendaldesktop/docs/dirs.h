// Folder helpers of the thread store that never follow symbolic links.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/shared/core/error.h"

namespace docs {

enum class EntryType { kDir, kFile, kSymlink, kOther };

struct DirEntry {
  std::string name;
  EntryType type;
};

// A path part that is a symbolic link (or not a folder) where a real folder
// was required.
inline const core::ErrorKind kNotRealDir{"not a real folder"};

// The entries of a folder sorted by name, typed without following links. A
// missing folder gives an error that Is(core::kNotExist).
core::Result<std::vector<DirEntry>> ReadDirEntries(const std::string& dir);
// Same for an open folder; `shown` names it in errors. The descriptor stays
// open and owned by the caller.
core::Result<std::vector<DirEntry>> ReadDirEntriesAt(int dirfd, const std::string& shown);

// Opens base/parts... as a folder, refusing a link at any part (an error
// that Is(kNotRealDir)). The caller closes the descriptor. A missing part
// gives an error that Is(core::kNotExist).
core::Result<int> OpenRealDir(const std::string& base, const std::vector<std::string>& parts);

}  // namespace docs
