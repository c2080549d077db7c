// Workspace reads of the scan: every file through the one reader of the
// workspace (safepath::FolderReader: below it level by level, a link only
// while it leads to a file of the workspace's own that is no secret, only
// regular files), and a failure simply reads as nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quendaldesktop::deployments {

// The text of a workspace-relative file, or nullopt.
std::optional<std::string> readRel(const std::string& workspace, std::string_view rel);
// A regular file the reader reaches at that relative path.
bool regularFileRel(const std::string& workspace, std::string_view rel);
// A folder at that relative path.
bool dirRel(const std::string& workspace, std::string_view rel);
// Names of the sub-folders (not links) of a relative folder, in byte order.
std::vector<std::string> subdirsRel(const std::string& workspace, std::string_view rel);

struct DirEntry {
  std::string name;
  bool dir = false;  // a folder, not a link to one
};
// The entries of an open folder in byte order of their names (links as
// links); entries that cannot be examined are left out.
std::vector<DirEntry> listDirAt(int dir);

// "a" + "/" + "b" with "" meaning the root.
std::string joinRel(std::string_view dir, std::string_view name);

}  // namespace quendaldesktop::deployments
