// Removing a copy: unlinkat all the way down through folder descriptors,
// never through a link, so a linked dependency folder keeps its target. A
// removal that is cancelled stops between entries and leaves the rest.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>

#include "internal/quendaldesktop/workcopy/workcopy.h"
#include "internal/shared/core/files.h"

namespace workcopy {
namespace {

constexpr size_t kSubtrees = 64;  // enough to keep the workers busy
constexpr int kExpandDepth = 3;
constexpr int kMaxWorkers = 8;

// Removes `name` in the open folder `parent`; gives the errno of the first
// failure (ECANCELED once the context ended), 0 on success.
int removeAt(int parent, const char* name, const core::Context& ctx) {
  if (ctx.Done()) return ECANCELED;
  if (::unlinkat(parent, name, 0) == 0 || errno == ENOENT) return 0;
  if (errno != EISDIR && errno != EPERM && errno != EACCES) return errno;
  int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == EACCES) {
    // A test made the folder unreadable: the copy is ours, take it back.
    ::fchmodat(parent, name, S_IRWXU, 0);
    fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd < 0) return errno;
  struct stat st;
  if (::fstat(fd, &st) == 0 && (st.st_mode & S_IRWXU) != S_IRWXU) ::fchmod(fd, S_IRWXU);
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int err = errno;
    ::close(fd);
    return err;
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  int first = 0;
  for (const auto& n : names) {
    int err = removeAt(::dirfd(d), n.c_str(), ctx);
    if (err && !first) first = err;
    if (err == ECANCELED) break;
  }
  ::closedir(d);
  if (first) return first;
  if (::unlinkat(parent, name, AT_REMOVEDIR) != 0 && errno != ENOENT) return errno;
  return 0;
}

// A folder whose entries are being removed, kept open so that everything
// below it is reached through descriptors, never through a path a test may
// have changed.
struct Opened {
  int parent;
  std::string name;
  int fd;
};

// Opens folder `name` in `parent` for removal (made ours when a test locked
// it) and removes the files right in it; gives its subfolders.
int expandAt(int parent, const std::string& name, std::vector<Opened>& opened,
             std::vector<std::pair<int, std::string>>& subdirs) {
  int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == EACCES) {
    ::fchmodat(parent, name.c_str(), S_IRWXU, 0);
    fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd < 0) return errno;
  struct stat st;
  if (::fstat(fd, &st) == 0 && (st.st_mode & S_IRWXU) != S_IRWXU) ::fchmod(fd, S_IRWXU);
  opened.push_back({parent, name, fd});
  int dup = ::dup(fd);
  DIR* d = dup >= 0 ? ::fdopendir(dup) : nullptr;
  if (!d) {
    if (dup >= 0) ::close(dup);
    return errno;
  }
  int first = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    if (::unlinkat(fd, e->d_name, 0) == 0 || errno == ENOENT) continue;
    if (errno == EISDIR || errno == EPERM || errno == EACCES) {
      subdirs.emplace_back(fd, std::string(n));
    } else if (!first) {
      first = errno;
    }
  }
  ::closedir(d);
  return first;
}

}  // namespace

core::Status RemoveTree(const std::string& path) {
  return RemoveTree(path, core::Context::Background());
}

core::Status RemoveTree(const std::string& path, const core::ContextPtr& ctx) {
  std::string clean = core::CleanPath(path);
  std::string parent = core::DirName(clean);
  std::string base = core::BaseName(clean);
  if (base.empty() || base == "/" || base == "." || base == "..") {
    return core::Fail("remove tree: refusing " + path);
  }
  int pfd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (pfd < 0) {
    if (errno == ENOENT) return {};
    return core::Fail(core::ErrnoError("open", parent, errno));
  }
  if (::unlinkat(pfd, base.c_str(), 0) == 0 || errno == ENOENT) {
    ::close(pfd);
    return {};
  }

  // Unlinking is slow one by one on a busy journaling file system, and
  // independent subtrees can go at the same time: open the top levels
  // until there are enough subtrees, remove those on workers, then the
  // opened folders, deepest first.
  std::vector<Opened> opened;
  std::vector<std::pair<int, std::string>> level = {{pfd, base}};
  int first = 0;
  for (int depth = 0; depth < kExpandDepth && !level.empty() && level.size() < kSubtrees; ++depth) {
    std::vector<std::pair<int, std::string>> next;
    for (const auto& [dirfd, name] : level) {
      int err = expandAt(dirfd, name, opened, next);
      if (err && !first) first = err;
    }
    level = std::move(next);
  }
  std::atomic<size_t> at{0};
  std::atomic<int> worker_err{0};
  auto work = [&] {
    for (size_t i = at.fetch_add(1); i < level.size(); i = at.fetch_add(1)) {
      int err = removeAt(level[i].first, level[i].second.c_str(), *ctx);
      int none = 0;
      if (err) worker_err.compare_exchange_strong(none, err);
    }
  };
  int workers = std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, kMaxWorkers);
  workers = std::min<int>(workers, static_cast<int>(level.size()));
  std::vector<std::thread> pool;
  for (int i = 1; i < workers; ++i) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();
  if (!first) first = worker_err.load();
  for (auto it = opened.rbegin(); it != opened.rend(); ++it) {
    ::close(it->fd);
    if (::unlinkat(it->parent, it->name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && !first) {
      first = errno;
    }
  }
  ::close(pfd);
  if (first == ECANCELED) {
    if (auto err = ctx->Err()) return core::Fail(err->Wrap("remove " + clean));
  }
  if (first) return core::Fail(core::ErrnoError("remove", clean, first));
  return {};
}

}  // namespace workcopy
