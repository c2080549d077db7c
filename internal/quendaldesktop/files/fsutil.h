// File-system helpers of the browser that keep every access inside the
// workspace: confined reads, link-safe removal, folder reads and opening
// below a folder without crossing symbolic links.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/shared/core/error.h"
#include "internal/shared/core/files.h"

namespace files {

// `abs` relative to `root`, lexically, with "/" separators ("." for the root
// itself); `abs` unchanged when it does not lie below the root.
std::string relOf(std::string_view root, std::string_view abs);

// realpath(3); nullopt when the path (or a link in it) does not resolve.
using core::RealPath;

// Reads at most max_bytes of a regular workspace file, opened below the
// workspace root (links followed only while they stay inside).
core::Result<std::string> ReadConfined(const std::string& root, std::string_view rel,
                                       size_t max_bytes);

struct DirEntry {
  std::string name;
  unsigned char type;  // DT_DIR, DT_REG, DT_LNK, ... (never DT_UNKNOWN)
};
// The entries of an open folder ("." and ".." left out), sorted by name in
// byte order. The entries' own types: links are not followed.
core::Result<std::vector<DirEntry>> ReadDirEntries(int dir_fd, const std::string& shown_path);

// The same entries with their names in one block: a folder of thousands of
// entries is read and sorted without a string per entry.
struct DirNames {
  struct Entry {
    // The name's first 16 bytes, big-endian, zeros after its end: most
    // names are told apart (a name holds no zero byte) without a look at
    // the block.
    uint64_t head[2];
    uint32_t at, len;    // of the name in `names`
    unsigned char type;  // as DirEntry's
  };
  std::string names;
  std::vector<Entry> entries;  // sorted by name

  std::string_view name(const Entry& e) const {
    return std::string_view(names).substr(e.at, e.len);
  }
};
core::Result<DirNames> ReadDirNames(int dir_fd, const std::string& shown_path);

// Opens `rel` below the folder `dir_fd` refusing any symbolic link on the way
// and any escape from the folder. Returns -1 with errno set on failure.
int OpenBeneath(int dir_fd, const std::string& rel, int flags);

// Removes the entry `name` of an opened folder and, for a folder, everything
// below it. Symbolic links are removed themselves, never followed.
core::Status RemoveAllAt(int parent_fd, const std::string& name, const std::string& shown);

}  // namespace files
