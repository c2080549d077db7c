// What the folders a copy links to (in the workspace) held when it was
// made, so that what the tests changed there through the links can be
// named afterwards. Internal to workcopy.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace workcopy {

struct Watch {
  struct Entry {
    std::string rel;  // workspace-relative
    mode_t mode = 0;
    ino_t ino = 0;
    off_t size = 0;
    int64_t mtime_ns = 0;
    int64_t ctime_ns = 0;
  };
  std::vector<std::string> folders;  // workspace-relative
  std::vector<Entry> entries;        // the folders and everything below, by rel
};

// Every entry of the folders of `ws` (links are not followed).
Watch Record(const std::string& ws, std::vector<std::string> folders);

// The entries added, removed or changed since `before`, workspace-relative
// and sorted. A folder counts as changed only when it was replaced or its
// mode changed; what changed in it is named instead.
std::vector<std::string> ChangedSince(const Watch& before, const std::string& ws);

}  // namespace workcopy
