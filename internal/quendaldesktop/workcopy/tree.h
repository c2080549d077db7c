// The walk of a workspace tree and the copy of its entries, for the scratch
// copy. Internal to workcopy.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <string>
#include <vector>

#include "internal/shared/core/context.h"
#include "internal/shared/core/error.h"

namespace workcopy {

struct Tree {
  struct Dir {
    std::string rel;
    mode_t mode = 0755;
  };
  struct Link {
    std::string rel;
    std::string target;
  };
  std::vector<Dir> dirs;                 // parents before children
  std::vector<std::string> files;        // regular files
  std::vector<Link> links;               // symbolic links, copied as links
  std::vector<std::string> git_objects;  // object stores of git folders
  std::vector<std::string> heavy;        // heavy folders met, not walked
};

struct WalkOptions {
  bool detect_heavy = true;  // stop at heavy folder names and list them
  bool in_git = false;       // `rel` lies inside a git folder
};

// Adds what lies below `rel` (a folder; "" is the root) of `root` to `tree`.
// Links are never followed; unreadable folders and special files are
// skipped; the root's .quendal folder is left out.
void Walk(const std::string& root, const std::string& rel, const WalkOptions& opts, Tree& tree);

struct CopyStats {
  std::atomic<size_t> files{0};
  std::atomic<size_t> cloned{0};
};

// Creates the folders (owner-writable, so the copy can always be removed)
// and links of `tree` under `dst` (which exists).
core::Status MakeDirsAndLinks(const std::string& dst, const Tree& tree);
// Copies the files of `tree` from `src` to `dst` on `threads` workers:
// cloned when the file system can, else copied; mode and times kept.
// Unreadable files are skipped.
core::Status CopyFiles(const core::ContextPtr& ctx, const std::string& src, const std::string& dst,
                       const std::vector<std::string>& files, int threads, CopyStats& stats);

}  // namespace workcopy
