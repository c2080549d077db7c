// The lock of one workspace's pending changes across processes (two windows
// are two servers): a file in the application folder held with flock while
// an operation reads or changes the threads' change files or the workspace
// files of a batch. flock belongs to an open file description, so two
// opens in one process exclude each other as two processes do, and the
// kernel lets go when the holder dies: a journal whose lock can be taken
// has no living writer.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "internal/shared/core/context.h"
#include "internal/shared/core/error.h"
#include "internal/shared/core/files.h"

namespace changes {

// Another holder kept the lock until the caller's context ended.
inline const core::ErrorKind kErrBusy{
    "another keep or undo in this workspace is under way (in this or another window); try again "
    "once it ends"};

// How often a waiter looks again whether the holder has let go.
inline constexpr std::chrono::milliseconds kLockPoll{50};

class ChangesLock {
 public:
  // Opens (making it, 0600, with its folder, 0700) the lock file `name` of
  // the folder `rel` below `base` (the application folder as named; no link
  // below it is followed) and waits until it is ours. `on_wait` is called
  // once when another holder has it. Fails with kErrBusy when `ctx` ends
  // first.
  static core::Result<ChangesLock> Take(const std::string& base, const std::string& rel,
                                        const core::ContextPtr& ctx,
                                        const std::function<void()>& on_wait = nullptr);
  // The lock when nobody holds it, else nullopt at once.
  static core::Result<std::optional<ChangesLock>> TryTake(const std::string& base,
                                                          const std::string& rel);

 private:
  explicit ChangesLock(core::Fd fd) : fd_(std::move(fd)) {}
  static core::Result<core::Fd> open(const std::string& base, const std::string& rel);
  core::Fd fd_;  // closing it lets go
};

}  // namespace changes
