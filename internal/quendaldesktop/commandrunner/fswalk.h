// Directory listing for the discovery scans: names in byte order, the kind of
// each entry taken without following links, unreadable folders read as empty.
#pragma once

#include <string>
#include <vector>

namespace commandrunner {

struct DirEntry {
  std::string name;
  bool is_dir = false;      // a real folder (a link to a folder is not one)
  bool is_regular = false;  // a regular file (not a link)
};

// The entries of a folder sorted by name; empty when it cannot be read.
std::vector<DirEntry> ReadDirSorted(const std::string& dir);

// Exists after following links and is not a folder.
bool fileExists(const std::string& path);
// Exists after following links and is a folder.
bool dirExists(const std::string& path);

}  // namespace commandrunner
