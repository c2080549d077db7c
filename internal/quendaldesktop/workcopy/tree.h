// The walk of a workspace tree and the copy of its entries, for the scratch
// copy. Internal to workcopy.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <set>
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
};

struct WalkOptions {
  const std::set<std::string>* skip = nullptr;  // folders (relative) not walked
  bool in_git = false;                          // `rel` lies inside a git folder
};

// Adds what lies below `rel` (a folder; "" is the root) of `root` to `tree`.
// Links are never followed; unreadable folders and special files are
// skipped; the root's .quendal folder is left out.
void Walk(const std::string& root, const std::string& rel, const WalkOptions& opts, Tree& tree);

// What an ignored folder holds: its size and whether any of its files names
// one of `needles` (the workspace's paths). Files are read smallest first,
// at most `scan_budget` bytes in all: build and environment folders record
// their paths in small text files (makefiles, caches, activation scripts).
struct FolderFacts {
  uint64_t bytes = 0;
  size_t files = 0;
  bool names_workspace = false;
};
FolderFacts Inspect(const std::string& root, const std::string& rel,
                    const std::vector<std::string>& needles, uint64_t scan_budget);

// Whether the folder is a CMake build tree (its cache at its top).
bool IsBuildTree(const std::string& ws, const std::string& rel);
// Makes the build tree `rel` again in the copy at `root`: the workspace's
// cache with every workspace path (`needles`) replaced by the copy's, then
// CMake configures it there, with `env` on top of the inherited
// environment.
core::Status Reconfigure(const core::ContextPtr& ctx, const std::string& ws,
                         const std::vector<std::string>& needles, const std::string& root,
                         const std::string& rel, const std::vector<std::string>& env = {});

struct CopyStats {
  std::atomic<size_t> files{0};
  std::atomic<size_t> cloned{0};
};

// Creates the folders (owner-writable, so the copy can always be removed)
// and links of `tree` under `dst` (which exists).
core::Status MakeDirsAndLinks(const std::string& dst, const Tree& tree);
// The file system cannot clone (reflink) these files into the copy.
inline const core::ErrorKind kErrNoClone{"cannot clone"};
// The object store `rel` of a git folder copied from `src` to `dst` reads
// the source's objects through alternates and writes new ones into its own
// empty store.
core::Status shareObjects(const std::string& src, const std::string& dst, const std::string& rel);

// Copies the files of `tree` from `src` to `dst` on `threads` workers:
// cloned when the file system can, else copied; mode and times kept.
// Unreadable files are skipped. With `clone_only` a file that cannot be
// cloned fails the whole with kErrNoClone (a large folder is never copied
// byte by byte).
core::Status CopyFiles(const core::ContextPtr& ctx, const std::string& src, const std::string& dst,
                       const std::vector<std::string>& files, int threads, CopyStats& stats,
                       bool clone_only = false);
// Copies `tree` from `src` into `dst`: its folders and links, its object
// stores shared (shareObjects), then its files (CopyFiles).
core::Status Fill(const core::ContextPtr& ctx, const std::string& src, const std::string& dst,
                  const Tree& tree, int threads, CopyStats& stats, bool clone_only = false);
// Whether the regular file `src` can be cloned into the folder `dst_dir`
// (tried on a scratch file there, which is removed again).
bool CanClone(const std::string& src, const std::string& dst_dir);

}  // namespace workcopy
