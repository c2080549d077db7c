// The workspace's git facts (whether git works there, the branch, HEAD, the
// status summary and the merge state), kept between calls for as long as
// what git itself would read is unchanged: HEAD and the ref it names,
// packed-refs, the repository config, the index and the merge files, each
// by inode, size and modification time. The working tree cannot be watched
// cheaply, so a reading of it (the status) also expires after a short time.
// What is missing is asked of git through gitstore, all at once; one status
// run gives both the short status and the entries.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/quendaldesktop/gitstore/gitstore.h"
#include "internal/shared/core/context.h"

namespace gitfacts {

// How long a status reading stays good. Tests change the default with
// SetDefaultWorkTreeBound.
inline constexpr std::chrono::milliseconds kWorkTreeBound{2000};
std::chrono::nanoseconds DefaultWorkTreeBound();
// How long a status reading stays good while the work tree's watch holds
// the whole tree and saw no change (Options::watch_work_tree): past it the
// status is read again anyway, for what the watch does not see (the user's
// own ignore file, the remote refs a branch line compares with).
inline constexpr std::chrono::minutes kWatchedWorkTreeBound{5};
// How long the workspace's cache keeps its status fresh after a chat turn
// (Options::keep_fresh).
inline constexpr std::chrono::minutes kStatusKeptFresh{1};
// The share of one core that keeping it fresh may spend in git (its CPU
// time, children included, over the time that passes).
inline constexpr double kKeepFreshCpuShare = 0.05;
void SetDefaultWorkTreeBound(std::chrono::nanoseconds bound);

// What a caller needs; misses among them run concurrently.
enum Want : unsigned {
  kAvailable = 1u << 0,
  kBranch = 1u << 1,
  kHead = 1u << 2,
  kShortStatus = 1u << 3,  // as `status --short -- .` prints it
  kEntries = 1u << 4,      // the parsed status entries
  kMerge = 1u << 5,
  kHeadFacts = kAvailable | kBranch | kHead,
  kAll = kHeadFacts | kShortStatus | kEntries | kMerge,
};

// What gitstore gave; only the members asked for are filled.
struct Facts {
  bool available = false;
  std::string branch;                       // empty on any failure
  std::string head;                         // short hash; empty on any failure
  std::optional<std::string> short_status;  // nullopt when git failed
  std::optional<std::vector<gitstore::StatusEntry>> entries;
  gitstore::MergeState merge;
  bool merge_ok = false;  // false: `merge` is what was built before git failed
};

struct Options {
  std::chrono::nanoseconds work_tree_bound = DefaultWorkTreeBound();
  // What the bound is measured with; tests give a clock they move themselves.
  std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
  // For this long after KeepStatusFresh (a chat turn), a task reads the
  // working tree again shortly before the reading expires, so that the next
  // turn finds it fresh; zero: never. Those runs take no optional locks.
  std::chrono::nanoseconds keep_fresh{0};
  // They spend at most this share of one core in git: after a reading that
  // cost c of CPU time, the next comes no sooner than c / share later. Where
  // one reading costs more than the share of the work-tree bound, they
  // cannot keep it fresh: they stop, the log says so once, and the status
  // is read when asked for.
  double cpu_share = kKeepFreshCpuShare;
  // The CPU time a round of git runs is charged with, given what the kernel
  // reported for git and its children; tests give their own figures.
  std::function<std::chrono::nanoseconds(std::chrono::nanoseconds measured)> cpu_cost;
  // Watch the work tree (worktree_watch.h) from the first KeepStatusFresh
  // on: while the watch holds the whole tree and sees no change, a status
  // reading begun since stays good for `watched_work_tree_bound`, and
  // keeping it fresh costs a reading per change (within the CPU share)
  // rather than one per work-tree bound.
  bool watch_work_tree = false;
  std::chrono::nanoseconds watched_work_tree_bound = kWatchedWorkTreeBound;
};

// Safe for concurrent use. Callers that asked for the same missing fact at
// the same time share one git run.
class Cache {
 public:
  explicit Cache(gitstore::Store git, Options opts = {});
  ~Cache();
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  const gitstore::Store& store() const { return git_; }

  // `want` is a mask of Want. `fresh_status` reads the working tree again
  // even within the time bound (a user asking to see the status now).
  // Asking keeps nothing fresh: a page that polls the status must not keep
  // git running in the background.
  Facts Get(const core::ContextPtr& ctx, unsigned want, bool fresh_status = false);

  // Keeps the status reading fresh (Options::keep_fresh) from now on,
  // without waiting for a reading: what comes before a chat turn (the turn
  // itself, opening the workspace), so that the next turn finds one. A
  // reading the cache lacks is made no sooner than `first_after` from now.
  // Does nothing where one reading costs more than the background may spend.
  void KeepStatusFresh(std::chrono::nanoseconds first_after = {});
  // The working tree or the index changed in a way git's files do not show
  // (the server wrote files itself): every status reading made so far, and
  // one still running, is stale at once, so the next question reads it
  // again. While the status is kept fresh the task reads it again soon.
  void MarkStatusStale();
  // Whether the task of Options::keep_fresh is running (for tests).
  bool KeepingFresh() const;
  // Whether the work tree's watch holds the whole tree now (for tests).
  bool WatchHolds() const;
  // Ends the keeping for good and waits for its task: nothing runs git in
  // the background once the workspace is closed or the program ends.
  void Stop();

  struct State;

 private:
  Facts get(const core::ContextPtr& ctx, unsigned want, bool fresh_status, bool background);
  void keepFresh(std::stop_token stop);
  // Judges what one status reading cost against what the background may
  // spend on one per `bound`; under the state's lock.
  void noteStatusCost(std::chrono::nanoseconds cpu, std::chrono::nanoseconds bound);
  // Whether keeping the status fresh is refused: one reading costs more
  // than the background may spend, and no watch of the work tree may make
  // readings last; under the state's lock.
  bool refusedLocked() const;
  // Whether the work tree's watch holds the tree; changes it saw are marked
  // first. Never under the state's lock.
  bool watchHolds() const;

  gitstore::Store git_;
  Options opts_;
  std::unique_ptr<State> state_;
};

}  // namespace gitfacts
