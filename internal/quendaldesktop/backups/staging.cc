#include "internal/quendaldesktop/backups/staging.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "internal/shared/core/files.h"

namespace backups {
namespace {

constexpr std::string_view kMark = "..restore-";
constexpr size_t kSuffixLen = 6;  // mkdtemp's
constexpr std::string_view kAside = "..old";
// Tries at making a staging folder that a sweep took away meanwhile.
constexpr int kMakeAttempts = 5;

// Whether the open folder `fd` is still the one at `path` (a sweep removes a
// staging folder only while it holds its lock).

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

// The folder at `path`, opened and locked; -1 when it is missing or a
// living restore holds it.
int lockFolder(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool removeAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  return !ec;
}

}  // namespace

core::Result<Staging> Staging::Make(const std::string& thread_dir) {
  const std::string parent = core::DirName(thread_dir);
  int err = 0;
  for (int attempt = 0; attempt < kMakeAttempts; ++attempt) {
    std::string tmpl =
        core::JoinPath(parent, "." + core::BaseName(thread_dir) + std::string(kMark) + "XXXXXX");
    if (!::mkdtemp(tmpl.data())) return core::Fail(core::ErrnoError("mkdtemp", parent, errno));
    if (::chmod(tmpl.c_str(), 0755) != 0) {
      int e = errno;
      ::rmdir(tmpl.c_str());
      return core::Fail(core::ErrnoError("chmod", tmpl, e));
    }
    int fd = ::open(tmpl.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      ::rmdir(tmpl.c_str());
      return core::Fail(core::ErrnoError("open", tmpl, e));
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && core::StillNamed(fd, tmpl)) return Staging(tmpl, fd);
    // A sweep judged it between its making and its locking: the sweep's now.
    err = errno == EWOULDBLOCK ? EWOULDBLOCK : ENOENT;
    ::close(fd);
  }
  return core::Fail(core::ErrnoError("lock staging folder", parent, err));
}

Staging::Staging(Staging&& o) noexcept
    : path_(std::exchange(o.path_, "")), fd_(std::exchange(o.fd_, -1)) {}

Staging::~Staging() {
  if (!path_.empty()) (void)removeAll(path_);
  if (fd_ >= 0) ::close(fd_);
}

std::string Staging::AsidePath() const { return path_ + std::string(kAside); }

size_t SweepStaging(const std::string& sessions, const core::ContextPtr& ctx) {
  DIR* d = ::opendir(sessions.c_str());
  if (!d) return 0;
  std::vector<std::pair<std::string, StagingName>> found;
  while (dirent* e = ::readdir(d)) {
    if (auto parsed = parseName(e->d_name)) found.emplace_back(e->d_name, std::move(*parsed));
  }
  ::closedir(d);
  size_t swept = 0;
  for (const auto& [name, parsed] : found) {
    if (ctx->Done()) break;
    const std::string path = core::JoinPath(sessions, name);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (!parsed.aside) {
      int fd = lockFolder(path);
      if (fd < 0) continue;  // a living restore's
      if (removeAll(path)) ++swept;
      ::close(fd);
      continue;
    }
    // The thread folder a restore set aside: its restore runs while the
    // staging folder beside it is held.
    const std::string staged = core::JoinPath(sessions, parsed.staging);
    int fd = lockFolder(staged);
    if (fd < 0 && core::PathExists(staged)) continue;
    const std::string thread = core::JoinPath(sessions, parsed.thread);
    struct stat tst;
    if (::lstat(thread.c_str(), &tst) != 0 && errno == ENOENT) {
      // Killed before the restored folder took its place: the thread as it was.
      if (::rename(path.c_str(), thread.c_str()) == 0) ++swept;
    } else if (removeAll(path)) {
      ++swept;
    }
    if (fd >= 0) ::close(fd);
  }
  return swept;
}

}  // namespace backups
