#include "internal/quendaldesktop/testsite/testsite.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "internal/quendaldesktop/gitstore/gitstore.h"
#include "internal/quendaldesktop/safepath/beneath.h"
#include "internal/shared/core/environ.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/hash.h"
#include "internal/shared/core/removal.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/core/uuid.h"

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

// Whether `folder` lies in one of `folders` (real paths), by its given or its
// real path.
bool inAny(const std::string& folder, const std::vector<std::string>& folders) {
  std::string clean = core::CleanPath(folder);
  // The folder itself may not exist yet: judge its deepest existing parent.
  std::string probe = clean;
  while (!core::PathExists(probe) && probe != "/") probe = core::DirName(probe);
  auto real = core::RealPath(probe);
  for (const auto& f : folders) {
    if (core::PathWithin(clean, f) || (real && core::PathWithin(*real, f))) return true;
  }
  return false;
}

// What the tests may write at the workspace's own path: the workspace and
// every folder git writes from there (the top of the work tree, and every
// repository git may enter with its common part: a worktree's, a
// submodule's, one a folder of the workspace is a worktree of, one behind a
// link under modules/, wherever they lie), the outer-most ones only, by real
// path.
core::Result<std::vector<std::string>> writableFolders(const core::ContextPtr& ctx,
                                                       const std::string& ws) {
  std::vector<std::string> all = {core::RealPath(ws).value_or(ws)};
  gitstore::Reach reach = TRY_WRAP(gitstore::Store(ws).Reachable(ctx), "test site");
  for (auto& f : reach.Folders()) all.push_back(std::move(f));
  std::sort(all.begin(), all.end());
  std::vector<std::string> outer;
  for (const auto& f : all) {
    if (!inAny(f, outer)) outer.push_back(f);
  }
  return outer;
}

// The layers and copies must lie outside every folder the tests may write
// (overlayfs refuses an upper layer inside its lower one, a copy there would
// copy itself, and git would find the workspace's repository from it).
core::Result<std::string> pickRoot(const std::string& wanted,
                                   const std::vector<std::string>& folders) {
  for (const std::string& root : {wanted, DefaultRoot()}) {
    if (!core::TrimSpace(root).empty() && !inAny(root, folders)) return core::CleanPath(root);
  }
  return core::Fail("no folder for verifications outside the workspace and its repository");
}

// A fresh name for a verification folder.
std::string siteName() { return std::string(kSitePrefix) + core::HexEncode(core::RandomBytes(6)); }

// This verification's folder, made and locked through the root's descriptor
// and held for as long as the site lives. The root must be a folder of ours
// that nobody else can write: in a shared temp folder another user could
// have made it first, or put a link there. A sweep of another server (or of
// this one) may judge the folder in the moment between its lock file's
// creation and its locking; then the folder is made again.
core::Status makeSiteDir(const std::string& root, std::unique_ptr<core::OwnRoot>& own,
                         std::string& name, int& lock_fd) {
  TRY(core::MkdirAll(root, 0700));
  own = std::make_unique<core::OwnRoot>(TRY_WRAP(core::OwnRoot::Open(root), "verifications"));
  int err = EEXIST;
  for (int attempt = 0; attempt < kMakeAttempts; ++attempt) {
    std::string made = siteName();
    if (::mkdirat(own->fd(), made.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return core::Fail(core::ErrnoError("mkdir", own->Shown(made), errno));
    }
    core::Fd dir(
        ::openat(own->fd(), made.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    int fd = dir ? ::openat(dir.get(), std::string(kLockName).c_str(),
                            O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)
                 : -1;
    if (fd < 0) {
      err = errno;
      (void)core::RemoveAt(own->fd(), made);
      break;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && core::StillNamedAt(fd, dir.get(), kLockName) &&
        core::StillNamedAt(dir.get(), own->fd(), made)) {
      name = std::move(made);
      lock_fd = fd;
      return {};
    }
    // A sweep holds it, or moved it away: it is the sweep's now.
    err = errno == EWOULDBLOCK ? EWOULDBLOCK : ENOENT;
    ::close(fd);
  }
  return core::Fail(core::ErrnoError("lock", own->path(), err));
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
  if (root_ && !name_.empty()) {
    core::Status removed = core::RemoveAt(root_->fd(), name_, core::Context::Background(), dir_);
    if (st) st = std::move(removed);
  }
  root_.reset();
  name_.clear();
  dir_.clear();
  if (lock_fd_ >= 0) ::close(lock_fd_);
  lock_fd_ = -1;
  return st;
}

core::Status Site::makeDir(const std::string& root) {
  TRY(makeSiteDir(root, root_, name_, lock_fd_));
  dir_ = root_->Shown(name_);
  return {};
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
  const std::vector<std::string> folders = TRY(writableFolders(ctx, ws));
  auto root = pickRoot(opts.root, folders);
  if (!root)
    return core::Fail(core::Error(root.error().message(), &process::kErrOverlayUnavailable));

  // The workspace's own layer: the workspace itself, or the top of its work
  // tree when it lies below it (whose .git is the repository then).
  const std::string real_ws = core::RealPath(ws).value_or(ws);
  auto overlay = std::make_shared<process::Overlay>();
  std::string base = ws;  // the path pending changes are written at
  for (const auto& f : folders) {
    if (!core::PathWithin(real_ws, f)) {
      overlay->more.push_back({.lower = f, .upper = "", .work = ""});
    } else if (f == real_ws) {
      overlay->lower = ws;
    } else {
      overlay->lower = f;
      base = real_ws;
    }
  }

  // Each pending path as keeping it would write it: links followed while
  // they stay in the workspace.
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
    std::string abs = core::JoinPath(base, where->rel);
    if (remove) {
      struct stat st;
      if (::lstat(abs.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;  // as keeping it
    }
    overlay->edits.push_back({.path = abs, .remove = remove, .data = remove ? "" : p.after});
  }

  std::unique_ptr<Site> site(new Site());
  TRY_WRAP(site->makeDir(*root), "test site");
  // Each layer's upper folder gives its merged root the lower one's mode.
  auto layers = [&](const std::string& lower, const std::string& suffix, std::string& upper,
                    std::string& work) -> core::Status {
    upper = core::JoinPath(site->dir_, "upper" + suffix);
    work = core::JoinPath(site->dir_, "work" + suffix);
    struct stat st;
    if (::stat(lower.c_str(), &st) != 0) return core::Fail(core::ErrnoError("stat", lower, errno));
    if (::mkdir(upper.c_str(), st.st_mode & 07777) != 0 ||
        ::chmod(upper.c_str(), st.st_mode & 07777) != 0 || ::mkdir(work.c_str(), 0700) != 0) {
      return core::Fail(core::ErrnoError("mkdir", site->dir_, errno));
    }
    return {};
  };
  TRY_WRAP(layers(overlay->lower, "", overlay->upper, overlay->work), "test site");
  for (size_t i = 0; i < overlay->more.size(); ++i) {
    auto& m = overlay->more[i];
    TRY_WRAP(layers(m.lower, "-" + std::to_string(i + 1), m.upper, m.work), "test site");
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
  const std::vector<std::string> folders = TRY(writableFolders(ctx, ws));
  auto root = pickRoot(opts.root, folders);
  if (root) TRY_WRAP(site->makeDir(*root), "test site");
  workcopy::Options copy = opts.copy;
  copy.workspace = ws;
  copy.parent = site->dir_;  // blank (the workspace is /): the system temp folder
  copy.pending = opts.pending;
  site->copy_ = TRY(workcopy::Prepare(ctx, copy));
  site->folder_ = site->copy_->root();
  site->why_copy_ = std::string(why);
  return site;
}

namespace {

// Moves a verification folder nobody holds out of the way: a removal that
// is cut short (a shutdown, a kill) leaves a folder that the next sweep
// removes without asking who holds it. Gives the name to remove.
std::string toTrash(int root, std::string_view name) {
  std::string trash = std::string(kTrashPrefix) + std::string(name.substr(kSitePrefix.size()));
  std::string from(name);
  return ::renameat(root, from.c_str(), root, trash.c_str()) == 0 ? trash : from;
}

}  // namespace

size_t Sweep(const core::OwnRoot& root, const core::ContextPtr& ctx) {
  std::vector<std::string> stale;
  auto now = std::chrono::system_clock::now();
  for (const auto& name : core::EntryNames(root.fd())) {
    if (name.starts_with(kTrashPrefix)) {
      stale.push_back(name);
      continue;
    }
    if (!name.starts_with(kSitePrefix)) continue;
    core::Fd dir(
        ::openat(root.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) continue;
    core::Fd lock(::openat(dir.get(), std::string(kLockName).c_str(),
                           O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (lock) {
      // A living verification (of any process, ours included) holds it;
      // holding it ourselves, nobody can take it while it moves.
      if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) stale.push_back(toTrash(root.fd(), name));
      continue;
    }
    struct stat st;
    if (errno == ENOENT && ::fstat(dir.get(), &st) == 0 &&
        now - std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec) > kUnlockedGrace) {
      stale.push_back(toTrash(root.fd(), name));
    }
  }
  size_t removed = 0;
  for (const auto& name : stale) {
    if (ctx->Done()) break;
    if (core::RemoveAt(root.fd(), name, ctx, root.Shown(name))) ++removed;
  }
  return removed;
}

}  // namespace testsite
