#include "internal/quendaldesktop/backups/staging.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <utility>
#include <vector>

#include "internal/shared/core/files.h"
#include "internal/shared/core/removal.h"
#include "internal/shared/core/tempfiles.h"

namespace backups {
namespace {

constexpr std::string_view kMark = "..restore-";
constexpr std::string_view kAside = "..old";
// Tries at making a staging folder that a sweep took away meanwhile.
constexpr int kMakeAttempts = 5;

}  // namespace

core::Result<Staging> Staging::Make(const std::string& thread_dir, const std::string& top) {
  const std::string parent = core::DirName(core::CleanPath(thread_dir));
  const std::string thread = core::BaseName(core::CleanPath(thread_dir));
  const core::PathBelow at = core::SplitBelow(top, parent);
  core::Fd dir = TRY(core::OpenDirBelow(at.base, at.rel));
  int err = 0;
  for (int attempt = 0; attempt < kMakeAttempts; ++attempt) {
    std::string name =
        TRY(core::MakeFreshDirAt(dir.get(), "." + thread + std::string(kMark), 0700, parent));
    std::string tmpl = core::JoinPath(parent, name);
    int fd = ::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      ::unlinkat(dir.get(), name.c_str(), AT_REMOVEDIR);
      return core::Fail(core::ErrnoError("open", tmpl, e));
    }
    if (::fchmod(fd, 0755) != 0) {
      int e = errno;
      ::close(fd);
      ::unlinkat(dir.get(), name.c_str(), AT_REMOVEDIR);
      return core::Fail(core::ErrnoError("chmod", tmpl, e));
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && core::StillNamedAt(fd, dir.get(), name)) {
      // Recorded as made before anything is put in it: only a folder the
      // record names is removed after a kill, never one for its name.
      uint64_t recorded = 0;
      if (auto* rec = core::CurrentTempNameRecorder()) recorded = rec->Naming(dir.get(), fd, name);
      Staging out(std::move(dir), thread, std::move(name), std::move(tmpl), fd);
      out.recorded_ = recorded;
      return out;
    }
    // A sweep judged it between its making and its locking: the sweep's now.
    err = errno == EWOULDBLOCK ? EWOULDBLOCK : ENOENT;
    ::close(fd);
  }
  return core::Fail(core::ErrnoError("lock staging folder", parent, err));
}

Staging::Staging(Staging&& o) noexcept
    : parent_(std::move(o.parent_)),
      thread_(std::exchange(o.thread_, "")),
      name_(std::exchange(o.name_, "")),
      path_(std::exchange(o.path_, "")),
      fd_(std::exchange(o.fd_, -1)),
      recorded_(std::exchange(o.recorded_, 0)) {}

Staging::~Staging() {
  // Whatever has the name now: the staged folder, or the thread folder it
  // was exchanged with.
  if (parent_ && !name_.empty()) (void)core::RemoveAt(parent_.get(), name_);
  if (recorded_ != 0) {
    if (auto* rec = core::CurrentTempNameRecorder()) rec->Done(recorded_);
  }
  if (fd_ >= 0) ::close(fd_);
}

std::string Staging::AsidePath() const { return path_ + std::string(kAside); }

core::Status Staging::RemoveAside() const {
  return core::RemoveAt(parent_.get(), name_ + std::string(kAside), core::Context::Background(),
                        AsidePath());
}

core::Status Staging::SwapIn(bool thread_exists) const {
  const int dir = parent_.get();
  const char* staged = name_.c_str();
  const char* thread = thread_.c_str();
  const std::string shown = core::JoinPath(core::DirName(path_), thread_);
  if (!thread_exists) {
    if (::renameat(dir, staged, dir, thread) != 0) {
      return core::Fail(core::ErrnoError("rename", shown, errno));
    }
    return {};
  }
  if (::renameat2(dir, staged, dir, thread, RENAME_EXCHANGE) == 0) return {};
  if (errno != EINVAL) return core::Fail(core::ErrnoError("rename", shown, errno));
  // A file system without exchange: the old folder steps aside first and
  // comes back when the new one cannot take its place.
  const std::string aside = name_ + std::string(kAside);
  if (::renameat(dir, thread, dir, aside.c_str()) != 0) {
    return core::Fail(core::ErrnoError("rename", shown, errno));
  }
  if (::renameat(dir, staged, dir, thread) != 0) {
    int e = errno;
    ::renameat(dir, aside.c_str(), dir, thread);
    return core::Fail(core::ErrnoError("rename", shown, e));
  }
  if (::renameat(dir, aside.c_str(), dir, staged) != 0) (void)RemoveAside();
  return {};
}

}  // namespace backups
