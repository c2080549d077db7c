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

namespace backups {
namespace {

constexpr std::string_view kMark = "..restore-";
constexpr size_t kSuffixLen = 6;  // core::MakeFreshDirAt's
constexpr std::string_view kAside = "..old";
// Tries at making a staging folder that a sweep took away meanwhile.
constexpr int kMakeAttempts = 5;

// A staging folder's name: ".<id>..restore-XXXXXX", with "..old" after it
// for the thread folder set aside.
struct StagingName {
  std::string thread;   // the thread's folder name
  std::string staging;  // the staging folder's name
  bool aside = false;
};

std::optional<StagingName> parseName(std::string_view name) {
  size_t at = name.find(kMark);
  if (!name.starts_with('.') || at == std::string_view::npos || at < 2) return std::nullopt;
  std::string_view rest = name.substr(at + kMark.size());
  bool aside = rest.ends_with(kAside);
  if (aside) rest.remove_suffix(kAside.size());
  if (rest.size() != kSuffixLen) return std::nullopt;
  return StagingName{.thread = std::string(name.substr(1, at - 1)),
                     .staging = std::string(name.substr(0, at + kMark.size() + kSuffixLen)),
                     .aside = aside};
}

// The folder `name` of `dir`, opened without following a link and locked;
// -1 when it is missing or a living restore holds it.
int lockFolder(int dir, const std::string& name) {
  int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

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
      return Staging(std::move(dir), thread, std::move(name), std::move(tmpl), fd);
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
      fd_(std::exchange(o.fd_, -1)) {}

Staging::~Staging() {
  // Whatever has the name now: the staged folder, or the thread folder it
  // was exchanged with.
  if (parent_ && !name_.empty()) (void)core::RemoveAt(parent_.get(), name_);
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

size_t SweepStaging(const core::OwnRoot& sessions, const core::ContextPtr& ctx) {
  const int root = sessions.fd();
  std::vector<std::pair<std::string, StagingName>> found;
  for (auto& name : core::EntryNames(root)) {
    if (auto parsed = parseName(name)) found.emplace_back(std::move(name), std::move(*parsed));
  }
  size_t swept = 0;
  for (const auto& [name, parsed] : found) {
    if (ctx->Done()) break;
    struct stat st;
    if (::fstatat(root, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
      continue;
    }
    if (!parsed.aside) {
      int fd = lockFolder(root, name);
      if (fd < 0) continue;  // a living restore's
      if (core::RemoveAt(root, name, ctx, sessions.Shown(name))) ++swept;
      ::close(fd);
      continue;
    }
    // The thread folder a restore set aside: its restore runs while the
    // staging folder beside it is held.
    int fd = lockFolder(root, parsed.staging);
    struct stat sst;
    if (fd < 0 && ::fstatat(root, parsed.staging.c_str(), &sst, AT_SYMLINK_NOFOLLOW) == 0) continue;
    struct stat tst;
    if (::fstatat(root, parsed.thread.c_str(), &tst, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
      // Killed before the restored folder took its place: the thread as it
      // was. Never over something that took the name meanwhile.
      int moved = ::renameat2(root, name.c_str(), root, parsed.thread.c_str(), RENAME_NOREPLACE);
      if (moved != 0 && errno == EINVAL) {  // a file system without the flag
        moved = ::renameat(root, name.c_str(), root, parsed.thread.c_str());
      }
      if (moved == 0) ++swept;
    } else if (core::RemoveAt(root, name, ctx, sessions.Shown(name))) {
      ++swept;
    }
    if (fd >= 0) ::close(fd);
  }
  return swept;
}

}  // namespace backups
