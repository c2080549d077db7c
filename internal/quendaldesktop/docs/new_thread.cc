#include "internal/quendaldesktop/docs/new_thread.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "internal/quendaldesktop/docs/names.h"

namespace docs {
namespace {

constexpr std::string_view kMark = "..new-";
constexpr size_t kSuffixLen = 6;  // core::MakeFreshDirAt's
// Tries at making a folder that a sweep took away meanwhile.
constexpr int kMakeAttempts = 5;

// Whether `name` is one a new thread's folder is made under.
bool IsNewThreadName(std::string_view name) {
  const size_t at = name.find(kMark);
  if (!name.starts_with('.') || at == std::string_view::npos) return false;
  std::string_view suffix = name.substr(at + kMark.size());
  return suffix.size() == kSuffixLen &&
         std::all_of(suffix.begin(), suffix.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }) &&
         static_cast<bool>(ValidateSessionID(name.substr(1, at - 1)));
}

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
      return NewThreadFolder(threads, id, std::move(name), shown, std::move(fd));
    }
    // A sweep took it between its making and its locking.
  }
  return core::Fail(core::ErrnoError("lock a new thread folder in", shown, EWOULDBLOCK));
}

NewThreadFolder::NewThreadFolder(NewThreadFolder&& o) noexcept
    : threads_(std::exchange(o.threads_, -1)),
      id_(std::move(o.id_)),
      name_(std::exchange(o.name_, "")),
      shown_(std::move(o.shown_)),
      fd_(std::move(o.fd_)),
      renamed_(o.renamed_) {}

NewThreadFolder::~NewThreadFolder() {
  if (threads_ >= 0 && !renamed_ && !name_.empty()) (void)core::RemoveAt(threads_, name_);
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

size_t SweepNewThreads(const core::OwnRoot& sessions, const core::ContextPtr& ctx) {
  size_t swept = 0;
  for (const auto& name : core::EntryNames(sessions.fd())) {
    if (ctx->Done()) break;
    if (!IsNewThreadName(name)) continue;
    struct stat st;
    if (::fstatat(sessions.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(st.st_mode)) {
      continue;
    }
    core::Fd held = LockFolder(sessions.fd(), name);
    if (!held) continue;  // a thread being made by a living process
    if (core::RemoveAt(sessions.fd(), name, ctx, sessions.Shown(name))) ++swept;
  }
  return swept;
}

}  // namespace docs
