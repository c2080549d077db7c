// Every entry under a folder, as the folder's own listing gives it: links
// are reported, never followed, and folders are entered after their entry.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>

namespace workcopy {

// Calls `visit` with the path (`rel` + "/" + name) and the lstat of every
// entry under the open folder `fd`, which it takes over. Entries that
// vanish or cannot be read are skipped.
void EachEntry(int fd, const std::string& rel,
               const std::function<void(const std::string& path, const struct stat& st)>& visit);

}  // namespace workcopy
