// Workspace reads of the scan and the deployments: every path is confined to
// the workspace, links included, and a failure simply reads as nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quendaldesktop::deployments {

// The text of a workspace-relative file, or nullopt.
std::optional<std::string> readRel(const std::string& workspace, std::string_view rel);
// A regular file (after links inside the workspace) at that relative path.
bool regularFileRel(const std::string& workspace, std::string_view rel);
// A folder at that relative path.
bool dirRel(const std::string& workspace, std::string_view rel);
// Names of the sub-folders (not links) of a relative folder, in byte order.
std::vector<std::string> subdirsRel(const std::string& workspace, std::string_view rel);

struct DirEntry {
  std::string name;
  bool dir = false;  // a folder, not a link to one
};
// The entries of an absolute folder in byte order of their names; entries
// that cannot be examined are left out. nullopt when it cannot be listed.
std::optional<std::vector<DirEntry>> listDir(const std::string& abs);

// "a" + "/" + "b" with "" meaning the root.
std::string joinRel(std::string_view dir, std::string_view name);

}  // namespace quendaldesktop::deployments
