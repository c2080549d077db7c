// A scratch copy of a workspace for test runs: the files on disk now (the
// user's uncommitted and untracked ones included) with a thread's pending
// changes applied on top, so the tests see the agent's proposed edits while
// the workspace itself stays untouched until the user keeps them.
//
// Files are cloned where the file system can (FICLONE), else copied, with
// their modes and modification times. Dependency and build-output folders
// the project ignores (node_modules, .venv, target, build, ...) are linked,
// not copied. The app's own .quendal folder is left out. A .git folder is
// copied without its object store, which the copy reads through git's
// alternates, so git works in the copy and never writes into the workspace's
// repository.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/shared/core/context.h"
#include "internal/shared/core/error.h"

namespace workcopy {

// One pending file as the copy applies it.
struct PendingFile {
  std::string path;         // workspace-relative
  std::string change_type;  // "deleted" removes the file; anything else writes `after`
  std::string after;
};

// Which of the given workspace-relative folders the project ignores.
using IgnoredFn = std::function<std::set<std::string>(const core::ContextPtr&,
                                                      const std::vector<std::string>& folders)>;

// The names of folders that hold dependencies or build output; they are
// linked when the project ignores them.
std::span<const std::string_view> HeavyFolderNames();

inline constexpr std::string_view kCopyPrefix = "test-copy-";

struct Options {
  std::string workspace;  // absolute
  // The folder the copy is made in; blank, or one that cannot take it: the
  // system temp folder. The same file system as the workspace allows clones.
  std::string parent;
  // Copies of earlier runs left in `parent` (a crash) are removed first.
  bool remove_stale = false;
  std::vector<PendingFile> pending;
  IgnoredFn ignored;  // unset: `git check-ignore` in the workspace
  int threads = 0;    // copy workers; 0: one per core, at most 8
};

struct Builder;

class Copy {
 public:
  ~Copy();  // removes the copy
  Copy(const Copy&) = delete;
  Copy& operator=(const Copy&) = delete;

  const std::string& root() const { return root_; }
  int applied() const { return applied_; }
  // Workspace-relative folders linked instead of copied, in order.
  const std::vector<std::string>& linked() const { return linked_; }
  size_t files() const { return files_; }    // regular files copied or cloned
  size_t cloned() const { return cloned_; }  // of those, cloned
  // What a test record says of the copy: "Ran in a scratch copy of the
  // workspace with N pending changes applied." and, when folders were linked,
  // "Linked, not copied: a, b."
  std::string Describe() const;
  // Removes the copy now (a linked folder's target stays); later calls and
  // the destructor do nothing.
  core::Status Remove();

 private:
  friend core::Result<std::unique_ptr<Copy>> Prepare(const core::ContextPtr&, const Options&);
  friend struct Builder;
  Copy() = default;

  std::string root_;
  int applied_ = 0;
  std::vector<std::string> linked_;
  size_t files_ = 0;
  size_t cloned_ = 0;
};

// Makes the copy. Fails (leaving nothing behind) when the workspace cannot be
// read, the copy cannot be written, the context ends, or a pending change
// cannot be applied inside the copy.
core::Result<std::unique_ptr<Copy>> Prepare(const core::ContextPtr& ctx, const Options& opts);

// Removes a folder tree without following links; folders without write
// permission are made writable first.
core::Status RemoveTree(const std::string& path);

}  // namespace workcopy
