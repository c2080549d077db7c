// Depth-first walk over the regular files below a folder, for search,
// replace and find-files. Entries of each folder come in byte order of their
// names, files and folders mixed. Symbolic links are never followed,
// folders whose names are in ignoredDirs are not entered, unreadable folders
// are skipped.
#pragma once

#include <string>
#include <vector>

#include "internal/quendaldesktop/files/fsutil.h"
#include "internal/shared/core/context.h"

namespace files {

class TreeWalker {
 public:
  // Walks below the open folder `start_fd` (not owned). The walk stops at
  // `deadline` or when `ctx` ends; timed_out() then tells so.
  TreeWalker(int start_fd, core::SteadyTime deadline, core::ContextPtr ctx);
  ~TreeWalker();
  TreeWalker(const TreeWalker&) = delete;
  TreeWalker& operator=(const TreeWalker&) = delete;

  // The next regular file, as a path relative to the start folder. False
  // at the end of the walk or when it stopped.
  bool Next(std::string& rel);
  bool timed_out() const { return timed_out_; }

 private:
  struct Frame {
    int fd;
    bool owned;
    std::vector<DirEntry> entries;
    size_t next = 0;
    std::string prefix;
  };
  std::vector<Frame> stack_;
  core::SteadyTime deadline_;
  core::ContextPtr ctx_;
  bool timed_out_ = false;
  unsigned ticks_ = 0;
};

}  // namespace files
