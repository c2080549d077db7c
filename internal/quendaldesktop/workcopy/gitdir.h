// The scratch copy's own repositories. Internal to workcopy.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "internal/quendaldesktop/gitstore/gitstore.h"
#include "internal/quendaldesktop/workcopy/tree.h"
#include "internal/shared/core/context.h"
#include "internal/shared/core/error.h"

namespace workcopy {

// Where the copy lies and what of the workspace it holds.
struct CopyLayout {
  std::string ws;    // the workspace, clean
  std::string base;  // the copy of the top of the workspace's work tree (or of the workspace)
  std::string root;  // the copy of the workspace: `base` or a folder below it
  // Where repositories kept outside the copied workspace get their private
  // copies (made when needed).
  std::string private_dir;
  // Whether a workspace-relative path is in the copy for real (not left
  // out, nor reached through a link into the workspace).
  std::function<bool(const std::string& rel)> copied;
  // The links the copy of the workspace holds, workspace-relative.
  std::vector<std::string> links;
  // Told of a link the copy leaves out (relative to the workspace, or to
  // the top of its work tree outside it) and why.
  std::function<void(const std::string& rel, const std::string& why)> left_out;
  // Told of a link that leads out of the workspace to a place the tests may
  // write and the copy keeps as it is (too large to copy).
  std::function<void(const std::string& rel)> linked_out;
  // What of a place outside a link leads to is copied: at most this much.
  uint64_t copy_bytes = 0;
  size_t copy_files = 0;
};

// Leaves out of `tree` (the workspace's, before it is copied) the records
// of worktrees, in repositories kept in the workspace, whose work trees the
// copy does not hold (`copied` says what it holds): nothing in the copy may
// reach them.
void LeaveOutOtherWorktrees(const gitstore::Reach& reach, const std::string& ws,
                            const std::function<bool(const std::string& rel)>& copied, Tree& tree);

// Gives every repository git may enter from the workspace (`reach`, of the
// workspace) a private one in the copy: the workspace's own becomes
// `base`/.git (its files copied, a worktree's own part over the common
// part it shares); one kept in a copied folder of the workspace is its copy;
// any other (a worktree's main repository elsewhere, one behind a link under
// modules/) gets a copy of its own in `private_dir`. Objects are read through
// git's alternates and new ones written into the private store. Every .git
// entry of the copy, the links under modules/, the records of the worktrees
// the copy holds and the work trees repositories name are pointed at the
// copy, so that no git in the copy writes into a user's repository. Records
// of worktrees outside the copy are left out of the private copies (and of
// the workspace's tree with LeaveOutOtherWorktrees). A link of the workspace
// that leads out of it to where git would find one of those repositories
// leads to the copy's stand-in: the private repository, or a copy of the
// folder of the work tree outside the workspace (when no other repository
// lies in it); else it is left out. One that leads to any other place the
// tests may write leads to a private copy of it while that is within
// `copy_bytes` and `copy_files`, else it stays and `linked_out` is told; a
// broken one is left out. Nothing of the user's repositories is written,
// and no program their configuration names runs.
core::Status MakeRepositories(const core::ContextPtr& ctx, const gitstore::Reach& reach,
                              const CopyLayout& layout, int threads);

}  // namespace workcopy
