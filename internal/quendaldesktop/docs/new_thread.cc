#include "internal/quendaldesktop/docs/new_thread.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "internal/shared/core/tempfiles.h"

namespace docs {
namespace {

constexpr std::string_view kMark = "..new-";
// Tries at making a folder that was taken away meanwhile.
constexpr int kMakeAttempts = 5;

// The folder `name` of `dir`, opened without following a link and locked;
// an empty Fd when it is gone or another holds it.
core::Fd LockFolder(int dir, const std::string& name) {
  core::Fd fd(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return core::Fd();
  return fd;
}

}  // namespace

core::Result<NewThreadFolder> NewThreadFolder::Make(int threads, const std::string& id,
                                                    const std::string& shown) {
  for (int attempt = 0; attempt < kMakeAttempts; ++attempt) {
    std::string name =
        TRY(core::MakeFreshDirAt(threads, "." + id + std::string(kMark), 0755, shown));
    core::Fd fd = LockFolder(threads, name);
    if (fd && core::StillNamedAt(fd.get(), threads, name)) {
      // Recorded as made before anything is put in it: after a kill, only a
      // folder the record names is removed, never one for its name.
      uint64_t recorded = 0;
      if (auto* rec = core::CurrentTempNameRecorder())
        recorded = rec->Naming(threads, fd.get(), name);
      NewThreadFolder out(threads, id, std::move(name), shown, std::move(fd));
      out.recorded_ = recorded;
      return out;
    }
    // Taken away between its making and its locking.
  }
  return core::Fail(core::ErrnoError("lock a new thread folder in", shown, EWOULDBLOCK));
}

NewThreadFolder::NewThreadFolder(NewThreadFolder&& o) noexcept
    : threads_(std::exchange(o.threads_, -1)),
      id_(std::move(o.id_)),
      name_(std::exchange(o.name_, "")),
      shown_(std::move(o.shown_)),
      fd_(std::move(o.fd_)),
      renamed_(o.renamed_),
      recorded_(std::exchange(o.recorded_, 0)) {}

NewThreadFolder::~NewThreadFolder() {
  if (threads_ >= 0 && !renamed_ && !name_.empty()) (void)core::RemoveAt(threads_, name_);
  if (recorded_ != 0) {
    if (auto* rec = core::CurrentTempNameRecorder()) rec->Done(recorded_);
  }
}

core::Status NewThreadFolder::Rename() {
  int moved = ::renameat2(threads_, name_.c_str(), threads_, id_.c_str(), RENAME_NOREPLACE);
  if (moved != 0 && errno == EINVAL) {  // a file system without the flag
    struct stat st;
    if (::fstatat(threads_, id_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
      errno = EEXIST;
    else
      moved = ::renameat(threads_, name_.c_str(), threads_, id_.c_str());
  }
  if (moved != 0) return core::Fail(core::ErrnoError("rename", core::JoinPath(shown_, id_), errno));
  renamed_ = true;
  return {};
}

}  // namespace docs
