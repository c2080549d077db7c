// Whether anything git's status reads in a work tree may have changed, told
// by the kernel (inotify) as it happens instead of a new look at every file:
// every folder of the work tree (the repository's own folder left out) and,
// of the repository, its folder (the index, HEAD and what git writes
// there) and its info folder (the exclude file). While the watch holds the
// whole tree and saw nothing, a status reading made since still stands,
// however long ago it was made; a tree it cannot hold whole (no inotify,
// the kernel's watches used up, more than kMaxWatchedFolders folders or a
// quarter of the watches the kernel grants the user, a repository inside
// the tree, whose own files the watch does not see) leaves the status to
// expire in time as before.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "internal/shared/core/context.h"

namespace gitfacts {

// The most folders one work tree's watch holds (each one kernel watch).
inline constexpr size_t kMaxWatchedFolders = 20000;

class WorkTreeWatch {
 public:
  // Watches the work tree `top` of the repository `git_dir`, as `locate`
  // gives them (none: nothing is watched), on a task of its own, leaving
  // out the folders `ignored` names (relative to the top,
  // each with a final "/": what git ignores as a whole), asked on that task
  // at the start and whenever the ignore rules may have changed; none
  // (git cannot say) and the tree is not held. `changed`
  // is called, on that task or the caller's of Sync, whenever something
  // may have changed since the last call (also when the watch stops
  // holding the whole tree), never under a lock of the watch's.
  struct Where {
    std::string top, git_dir;
  };
  // Both questions get a context that ends with the watch.
  WorkTreeWatch(
      std::function<std::optional<Where>(const core::ContextPtr&)> locate,
      std::function<std::optional<std::set<std::string>>(const core::ContextPtr&)> ignored,
      std::function<void()> changed);
  ~WorkTreeWatch();  // stops and joins its task
  WorkTreeWatch(const WorkTreeWatch&) = delete;
  WorkTreeWatch& operator=(const WorkTreeWatch&) = delete;

  // Takes in what the kernel has queued so far (calling `changed` for it):
  // a change made before the call is known once it returns. Then whether
  // the watch holds the whole tree.
  bool Sync();
  // False once the watch knows it cannot hold the tree (no work tree, no
  // inotify, too many folders, a repository inside it).
  bool MayHold() const;
  // The folders watched (for tests).
  size_t Watched() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::jthread task_;  // last: it ends first
};

namespace internal {
// Called with each folder (relative to the top) as a look at the tree
// reaches it, before it is watched; for tests that hold a look midway.
extern std::function<void(const std::string&)> watch_folder_hook;
}  // namespace internal

}  // namespace gitfacts
