/*
 * Takes an exclusive flock on a lock file, either polling until it is free or giving up at once.
 * Both ways in go through open and then tryFlock, and hand the descriptor to the returned
 * ChangesLock, so the lock lasts as long as that object. An early return closes the descriptor and
 * leaves nothing held.
 */
#include "internal/quendaldesktop/changes/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "internal/shared/core/removal.h"

namespace changes {
namespace {

constexpr const char* kLockFile = "lock";

// flock without waiting: true when taken, false while another holds it.
core::Result<bool> tryFlock(int fd, const std::string& shown) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // A signal cut the call short without deciding who holds the lock, so ask again.
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return false;
    return core::Fail(core::ErrnoError("lock", shown, errno));
  }
  return true;
}

}  // namespace

core::Result<core::Fd> ChangesLock::open(const std::string& base, const std::string& rel) {
  core::Fd dir = TRY(core::MakeDirBelow(base, rel, 0700));
  // Opened relative to the folder's descriptor, not by path; O_NOFOLLOW makes a link named like
  // the lock file an error.
  core::Fd fd(::openat(dir.get(), kLockFile, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) {
    return core::Fail(
        core::ErrnoError("open", core::JoinPath(core::JoinPath(base, rel), kLockFile), errno));
  }
  return fd;
}

core::Result<ChangesLock> ChangesLock::Take(const std::string& base, const std::string& rel,
                                            const core::ContextPtr& ctx,
                                            const std::function<void()>& on_wait) {
  core::Fd fd = TRY(open(base, rel));
  const std::string shown = core::JoinPath(core::JoinPath(base, rel), kLockFile);
  bool said = false;
  while (!TRY(tryFlock(fd.get(), shown))) {
    if (!said && on_wait) on_wait();
    said = true;
    // The context is looked at only after a failed try, so a free lock is taken even when ctx has
    // already ended.
    if (ctx->Done() || ctx->WaitFor(kLockPoll)) return core::Fail(kErrBusy);
  }
  return ChangesLock(std::move(fd));
}

core::Result<std::optional<ChangesLock>> ChangesLock::TryTake(const std::string& base,
                                                              const std::string& rel) {
  core::Fd fd = TRY(open(base, rel));
  if (!TRY(tryFlock(fd.get(), core::JoinPath(core::JoinPath(base, rel), kLockFile)))) {
    return std::nullopt;
  }
  return ChangesLock(std::move(fd));
}

}  // namespace changes
