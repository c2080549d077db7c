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
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/quendaldesktop/gitstore/gitstore.h"
#include "internal/shared/core/context.h"

namespace gitfacts {

// How long a status reading stays good. Tests change the default with
// SetDefaultWorkTreeBound.
inline constexpr std::chrono::milliseconds kWorkTreeBound{2000};
std::chrono::nanoseconds DefaultWorkTreeBound();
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

  struct State;

 private:
  gitstore::Store git_;
  Options opts_;
  std::unique_ptr<State> state_;
};

}  // namespace gitfacts
