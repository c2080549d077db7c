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
// How long the workspace's cache keeps its status fresh after the last look
// at the working tree (Options::keep_fresh).
inline constexpr std::chrono::minutes kStatusKeptFresh{1};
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
  // For this long after the last question about the working tree, a task
  // reads it again shortly before the reading expires, so that the next
  // question (a chat turn a few seconds on) finds it fresh; zero: never.
  // Those runs take no optional locks, and run git at most a small share
  // of the time on a tree whose status is slow.
  std::chrono::nanoseconds keep_fresh{0};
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
  Facts Get(const core::ContextPtr& ctx, unsigned want, bool fresh_status = false);

  // Starts keeping the status reading fresh (Options::keep_fresh) as if it
  // had just been asked for, without waiting for a reading: opening a
  // workspace, so that the first chat turn finds one. A reading the cache
  // lacks is made no sooner than `first_after` from now.
  void KeepStatusFresh(std::chrono::nanoseconds first_after = {});
  // Whether the task of Options::keep_fresh is running (for tests).
  bool KeepingFresh() const;

  struct State;

 private:
  Facts get(const core::ContextPtr& ctx, unsigned want, bool fresh_status, bool background);
  void keepFresh(std::stop_token stop);

  gitstore::Store git_;
  Options opts_;
  std::unique_ptr<State> state_;
};

}  // namespace gitfacts
