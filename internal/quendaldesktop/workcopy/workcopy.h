// A scratch copy of a workspace for test runs: the files on disk now (the
// user's uncommitted and untracked ones included) with a thread's pending
// changes applied on top, so the tests see the agent's proposed edits while
// the workspace itself stays untouched until the user keeps them. It serves
// where the kernel cannot show the workspace through an overlay.
//
// Files are cloned where the file system can (FICLONE), else copied, with
// their modes and modification times. Folders the project ignores are judged
// by what they hold, not by their names: one whose files name the
// workspace's own path (a configured build tree, a virtual environment) would
// make the tests use the workspace instead of the copy, so it is configured
// again for the copy where it is a CMake build tree and left out otherwise;
// a small one is copied; a large one is cloned where the file system can
// (and it holds no more files than a copy takes), else linked, and then the
// record says that the tests' writes there reach the workspace and names
// what changed there while they ran. Links keep resolving as they do
// in the workspace: a relative link out of it is pointed at its target, an
// absolute link into it at the same place in the copy; one that leads to
// where git would work in one of the workspace's repositories (or one a
// link out of the workspace leads to) leads to the copy's stand-in for it
// instead (or is left out); one that leads out of it to another place the
// tests may write leads to a private copy of that place, or, when it is
// large, stays and the record says so. The app's own .quendal
// folder is left out. Every repository git may enter from the workspace
// (gitstore's Reachable: its own, wherever git says it lies; every one a
// .git entry of its tree names, a worktree's main repository elsewhere
// included; every one under their modules/ folders, behind links too) has a
// private one in the copy, without its object store, which the copy reads
// through git's alternates: git works in the copy and never writes into a
// user's repository, and no .git file of the copy names one. Below the top,
// the copy keeps the workspace's place under a copy of the top that holds
// only the workspace.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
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

// The folders the project ignores, workspace-relative (the top-most ones).
using IgnoredFoldersFn =
    std::function<std::vector<std::string>(const core::ContextPtr&, const std::string& ws)>;

inline constexpr std::string_view kCopyPrefix = "test-copy-";

// An ignored folder above either size is not copied byte by byte: cloned
// where the file system can and it is within the file count, else linked.
inline constexpr uint64_t kLinkAboveBytes = 64ull << 20;
inline constexpr size_t kLinkAboveFiles = 10000;
// How much of an ignored folder's files is read to find the workspace's
// path (smallest files first).
inline constexpr uint64_t kScanBudget = 32ull << 20;

struct Options {
  std::string workspace;  // absolute
  // The folder the copy is made in; blank, or one that cannot take it: the
  // system temp folder. The same file system as the workspace allows clones.
  std::string parent;
  std::vector<PendingFile> pending;
  IgnoredFoldersFn ignored;  // unset: git's list for the workspace
  uint64_t link_above_bytes = kLinkAboveBytes;
  size_t link_above_files = kLinkAboveFiles;
  uint64_t scan_budget = kScanBudget;
  int threads = 0;  // copy workers; 0: one per core, at most 8
  // What a program the copy starts gets on top of the inherited
  // environment (CMake configuring a build tree again runs the project's
  // own scripts, which may start git), given the copy's folder; unset:
  // nothing. A failure leaves the build tree out.
  std::function<core::Result<std::vector<std::string>>(const std::string& folder)> program_env;
};

// An ignored folder left out of the copy, and why.
struct LeftOut {
  std::string folder;
  std::string reason;
};

struct Builder;
struct Watch;

class Copy {
 public:
  ~Copy();  // removes the copy
  Copy(const Copy&) = delete;
  Copy& operator=(const Copy&) = delete;

  const std::string& root() const { return root_; }
  int applied() const { return applied_; }
  // Workspace-relative folders linked instead of copied, in order (the
  // tests' writes there reach the workspace).
  const std::vector<std::string>& linked() const { return linked_; }
  const std::vector<LeftOut>& left_out() const { return left_out_; }
  // Workspace-relative links that lead out of the workspace to places too
  // large to copy, kept as they are (the tests' writes there reach them).
  const std::vector<std::string>& linked_out() const { return linked_out_; }
  // Build trees configured against the workspace, configured again for the
  // copy (CMake), in order.
  const std::vector<std::string>& reconfigured() const { return reconfigured_; }
  size_t files() const { return files_; }    // regular files copied or cloned
  size_t cloned() const { return cloned_; }  // of those, cloned
  // What a test record says of the copy, once the tests ran: "Ran in a
  // scratch copy of the workspace with N pending changes applied." and, when
  // folders were linked, configured again or left out, "Linked, not copied,
  // so the tests' writes there reach the workspace: a, b.", "Changed in the
  // workspace through those links while the tests ran: a/out.txt.",
  // "Configured again in the copy: c.", "Linked out of the workspace, so the
  // tests' writes there reach where the links lead: e." and "Left out: d
  // (why)." Looks at the
  // linked folders again each time it is called.
  std::string Describe() const;
  // Removes the copy now (a linked folder's target stays); later calls and
  // the destructor do nothing.
  core::Status Remove();

 private:
  friend core::Result<std::unique_ptr<Copy>> Prepare(const core::ContextPtr&, const Options&);
  friend struct Builder;
  Copy() = default;

  // The folder made for the copy: it holds the copy of the workspace (root_,
  // or a copy of the top of its work tree above it) and the private
  // repositories of those kept outside it.
  std::string base_;
  std::string root_;
  int applied_ = 0;
  std::vector<std::string> linked_;
  std::vector<LeftOut> left_out_;
  std::vector<std::string> linked_out_;
  std::vector<std::string> reconfigured_;
  size_t files_ = 0;
  size_t cloned_ = 0;
  std::unique_ptr<Watch> watch_;  // what the linked folders held
  std::string watched_ws_;
};

// Makes the copy. Fails (leaving nothing behind) when the workspace cannot be
// read, the copy cannot be written, the context ends, or a pending change
// cannot be applied inside the copy.
core::Result<std::unique_ptr<Copy>> Prepare(const core::ContextPtr& ctx, const Options& opts);

// The workspace-relative form of a pending path (an absolute path inside the
// workspace counts as the file it names there); an error for a path outside
// the workspace or the workspace itself.
core::Result<std::string> PendingRel(const std::string& ws, std::string_view path);

}  // namespace workcopy
