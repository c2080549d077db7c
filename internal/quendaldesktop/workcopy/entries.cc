/*
 * Walks a folder tree through open descriptors, reporting all of a folder's entries before it
 * enters the subfolders.
 */
#include "internal/quendaldesktop/workcopy/entries.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <string_view>
#include <vector>

namespace workcopy {

void EachEntry(int fd, const std::string& rel,
               const std::function<void(const std::string& path, const struct stat& st)>& visit) {
  // On success the stream owns fd and closedir closes it; on failure fd must be closed here.
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return;
  }
  // Folders are entered once this one is read: one open listing at a time
  // per level.
  std::vector<std::string> dirs;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    visit(rel + "/" + std::string(name), st);
    if (S_ISDIR(st.st_mode)) dirs.emplace_back(name);
  }
  for (const auto& name : dirs) {
    // O_NOFOLLOW makes the open fail if a link has replaced the folder since fstatat saw it.
    int cfd = ::openat(::dirfd(d), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (cfd >= 0) EachEntry(cfd, rel + "/" + name, visit);
  }
  ::closedir(d);
}

}  // namespace workcopy
