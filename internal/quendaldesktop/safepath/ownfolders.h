// The program's own folders in a workspace.
#pragma once

#include <string_view>

namespace safepath {

// The program's own folders in a workspace, by their path below it: its
// state and the mirrors of its threads' loop documents, which grow with
// every thread (tens of thousands of folders) and say nothing of the
// project. No scan of a workspace walks into them.
inline constexpr std::string_view kOwnFolders[] = {".quendal", "docs/loops"};
// Whether `rel` (clean, relative to the workspace) is one of them.
inline bool IsOwnFolder(std::string_view rel) {
  for (std::string_view own : kOwnFolders) {
    if (rel == own) return true;
  }
  return false;
}

}  // namespace safepath
