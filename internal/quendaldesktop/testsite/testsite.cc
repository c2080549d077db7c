#include "internal/quendaldesktop/testsite/testsite.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "internal/quendaldesktop/safepath/beneath.h"
#include "internal/shared/core/environ.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/strings.h"

namespace testsite {
namespace {

constexpr std::string_view kSitePrefix = "verify-";
// A verification folder being removed by a sweep: nobody holds it any more.
constexpr std::string_view kTrashPrefix = "trash-";
constexpr std::string_view kLockName = "lock";
// Tries at making a verification folder that a sweep took away meanwhile.
constexpr int kMakeAttempts = 5;
// A folder without its lock is being made (or was left by a crash at that
// moment): only an old one is removed.
constexpr auto kUnlockedGrace = std::chrono::minutes(10);

bool within(const std::string& path, const std::string& dir) {
  return path == dir || path.starts_with(dir + "/");
}

// Whether `folder` lies in the workspace, by its given or its real path.
bool inWorkspace(const std::string& folder, const std::string& ws) {
  std::string clean = core::CleanPath(folder);
  if (within(clean, ws)) return true;
  auto real_ws = core::RealPath(ws);
  // The folder itself may not exist yet: judge its deepest existing parent.
  std::string probe = clean;
  while (!core::PathExists(probe) && probe != "/") probe = core::DirName(probe);
  auto real = core::RealPath(probe);
  return real_ws && real && within(*real, *real_ws);
}

// The layers and copies must not lie in the workspace (overlayfs refuses an
// upper layer inside its lower one, and a copy there would copy itself).
core::Result<std::string> pickRoot(const std::string& wanted, const std::string& ws) {
  for (const std::string& root : {wanted, DefaultRoot()}) {
    if (!core::TrimSpace(root).empty() && !inWorkspace(root, ws)) return core::CleanPath(root);
  }
  return core::Fail("no folder for verifications outside the workspace");
}

// A folder of ours that nobody else may write: in a shared temp folder
// another user could have made it first.
core::Status checkOwned(const std::string& root) {
  struct stat st;
  if (::lstat(root.c_str(), &st) != 0) return core::Fail(core::ErrnoError("stat", root, errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
    return core::Fail("verification folder " + root +
                      " is not a folder of ours that only we can write");
  }
  return {};
}

// Whether the open file `fd` is still the one at `path` (a sweep moves a
// folder away only while it holds the folder's lock).
bool stillAt(int fd, const std::string& path) {
  struct stat held, now;
  return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &now) == 0 && held.st_dev == now.st_dev &&
         held.st_ino == now.st_ino;
}

// This verification's folder, locked for as long as the site lives. A sweep
// of another server (or of this one) may judge the folder in the moment
// between its lock file's creation and its locking; then the folder is
// made again.
core::Status makeSiteDir(const std::string& root, std::string& dir, int& lock_fd) {
  TRY(core::MkdirAll(root, 0700));
  TRY(checkOwned(root));
  int err = 0;
  std::string lock;
  for (int attempt = 0; attempt < kMakeAttempts; ++attempt) {
    std::string tmpl = core::JoinPath(root, kSitePrefix);
    tmpl += "XXXXXX";
    if (!::mkdtemp(tmpl.data())) return core::Fail(core::ErrnoError("mkdtemp", root, errno));
    lock = core::JoinPath(tmpl, kLockName);
    int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      err = errno;
      (void)workcopy::RemoveTree(tmpl);
      break;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && stillAt(fd, lock)) {
      dir = std::move(tmpl);
      lock_fd = fd;
      return {};
    }
    // A sweep holds it, or moved it away: it is the sweep's now.
    err = errno == EWOULDBLOCK ? EWOULDBLOCK : ENOENT;
    ::close(fd);
  }
  return core::Fail(core::ErrnoError("lock", lock, err));
}

std::string changesText(int n) {
  return fmt::format("{} pending change{} applied", n, n == 1 ? "" : "s");
}

}  // namespace

Site::~Site() { (void)Remove(); }

runner::Site Site::where() const { return runner::Site{.folder = folder_, .overlay = overlay_}; }

std::string Site::Describe() const {
  if (overlay_) return "Ran in an overlay of the workspace with " + changesText(applied_) + ".";
  std::string out = copy_ ? copy_->Describe() : "";
  if (!why_copy_.empty()) out += " The overlay was not available: " + why_copy_ + ".";
  return out;
}

core::Status Site::Remove() {
  core::Status st;
  if (copy_) st = copy_->Remove();
  copy_.reset();
  if (!dir_.empty()) {
    core::Status removed = workcopy::RemoveTree(dir_);
    if (st) st = std::move(removed);
    dir_.clear();
  }
  if (lock_fd_ >= 0) ::close(lock_fd_);
  lock_fd_ = -1;
  return st;
}

bool CopyForced() { return core::TrimSpaceCopy(core::Getenv(std::string(kModeEnv))) == "copy"; }

std::string RootIn(const std::string& app_dir) { return core::JoinPath(app_dir, "verify"); }

std::string DefaultRoot() {
  std::string tmp = core::Getenv("TMPDIR");
  if (tmp.empty() || tmp[0] != '/') tmp = "/tmp";
  return core::JoinPath(tmp, fmt::format("quendal-verify-{}", ::geteuid()));
}

core::Result<std::unique_ptr<Site>> PrepareOverlay(const core::ContextPtr& ctx,
                                                   const Options& opts) {
  if (core::TrimSpace(opts.workspace).empty()) return core::Fail("test site: no workspace");
  const std::string ws = core::CleanPath(opts.workspace);
  struct stat ws_st;
  if (::stat(ws.c_str(), &ws_st) != 0 || !S_ISDIR(ws_st.st_mode)) {
    return core::Fail("test site: not a folder: " + ws);
  }
  auto root = pickRoot(opts.root, ws);
  if (!root)
    return core::Fail(core::Error(root.error().message(), &process::kErrOverlayUnavailable));

  // Each pending path as keeping it would write it: links followed while
  // they stay in the workspace.
  auto overlay = std::make_shared<process::Overlay>();
  overlay->lower = ws;
  safepath::Root below = TRY_WRAP(safepath::Root::Open(ws), "test site");
  for (const auto& p : opts.pending) {
    if (auto err = ctx->Err()) return core::Fail(*err);
    const bool remove = p.change_type == "deleted";
    auto where = [&]() -> core::Result<safepath::Beneath> {
      std::string rel = TRY(workcopy::PendingRel(ws, p.path));
      return below.Resolve(rel, !remove);
    }();
    if (!where) {
      return core::Fail(where.error().Wrap("pending change " + core::TrimSpaceCopy(p.path)));
    }
    if (where->rel.empty()) {
      return core::Fail("pending change " + core::TrimSpaceCopy(p.path) +
                        ": names the workspace itself");
    }
    std::string abs = core::JoinPath(ws, where->rel);
    if (remove) {
      struct stat st;
      if (::lstat(abs.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;  // as keeping it
    }
    overlay->edits.push_back({.path = abs, .remove = remove, .data = remove ? "" : p.after});
  }

  std::unique_ptr<Site> site(new Site());
  TRY_WRAP(makeSiteDir(*root, site->dir_, site->lock_fd_), "test site");
  overlay->upper = core::JoinPath(site->dir_, "upper");
  overlay->work = core::JoinPath(site->dir_, "work");
  // The upper layer's own folder gives the merged root its mode.
  if (::mkdir(overlay->upper.c_str(), ws_st.st_mode & 07777) != 0 ||
      ::chmod(overlay->upper.c_str(), ws_st.st_mode & 07777) != 0 ||
      ::mkdir(overlay->work.c_str(), 0700) != 0) {
    return core::Fail(core::ErrnoError("test site: mkdir", site->dir_, errno));
  }
  site->folder_ = ws;
  site->applied_ = static_cast<int>(opts.pending.size());
  site->overlay_ = std::move(overlay);
  return site;
}

core::Result<std::unique_ptr<Site>> PrepareCopy(const core::ContextPtr& ctx, const Options& opts,
                                                std::string_view why) {
  if (core::TrimSpace(opts.workspace).empty()) return core::Fail("test site: no workspace");
  const std::string ws = core::CleanPath(opts.workspace);
  std::unique_ptr<Site> site(new Site());
  auto root = pickRoot(opts.root, ws);
  if (root) TRY_WRAP(makeSiteDir(*root, site->dir_, site->lock_fd_), "test site");
  workcopy::Options copy = opts.copy;
  copy.workspace = ws;
  copy.parent = site->dir_;  // blank (the workspace is /): the system temp folder
  copy.pending = opts.pending;
  site->copy_ = TRY(workcopy::Prepare(ctx, copy));
  site->folder_ = site->copy_->root();
  site->why_copy_ = std::string(why);
  return site;
}

size_t SweepThreadFolders(const std::string& sessions, const core::ContextPtr& ctx) {
  DIR* d = ::opendir(sessions.c_str());
  if (!d) return 0;
  std::vector<std::string> threads;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") threads.push_back(core::JoinPath(sessions, name));
  }
  ::closedir(d);
  size_t removed = 0;
  for (const auto& t : threads) {
    if (ctx->Done()) break;
    if (core::IsDir(t)) removed += workcopy::RemoveStaleCopies(t, ctx);
  }
  return removed;
}

namespace {

// Moves a verification folder nobody holds out of the way: a removal that
// is cut short (a shutdown, a kill) leaves a folder that the next sweep
// removes without asking who holds it. Gives the path to remove.
std::string toTrash(const std::string& root, std::string_view name) {
  std::string dir = core::JoinPath(root, name);
  std::string trash = core::JoinPath(
      root, std::string(kTrashPrefix) + std::string(name.substr(kSitePrefix.size())));
  return ::rename(dir.c_str(), trash.c_str()) == 0 ? trash : dir;
}

}  // namespace

size_t Sweep(const std::string& root, const core::ContextPtr& ctx) {
  DIR* d = ::opendir(root.c_str());
  if (!d) return 0;
  std::vector<std::string> stale;
  auto now = std::chrono::system_clock::now();
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.starts_with(kTrashPrefix)) {
      stale.push_back(core::JoinPath(root, name));
      continue;
    }
    if (!name.starts_with(kSitePrefix)) continue;
    std::string dir = core::JoinPath(root, name);
    std::string lock = core::JoinPath(dir, kLockName);
    int fd = ::open(lock.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      // A living verification (of any process, ours included) holds it;
      // holding it ourselves, nobody can take it while it moves.
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) stale.push_back(toTrash(root, name));
      ::close(fd);
      continue;
    }
    struct stat st;
    if (errno == ENOENT && ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
        now - std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec) > kUnlockedGrace) {
      stale.push_back(toTrash(root, name));
    }
  }
  ::closedir(d);
  size_t removed = 0;
  for (const auto& dir : stale) {
    if (ctx->Done()) break;
    if (workcopy::RemoveTree(dir, ctx)) ++removed;
  }
  return removed;
}

}  // namespace testsite
