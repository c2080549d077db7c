#include "internal/quendaldesktop/gitfacts/worktree_watch.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/shared/core/files.h"

namespace gitfacts {
namespace {

// Every way an entry of a folder can change: made, removed, renamed,
// written, its times or mode set; and the folder itself going.
constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE |
                           IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                           IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

// The folders one watch may take: kMaxWatchedFolders, and no more than a
// quarter of the watches the kernel grants the user, which other programs
// (editors, file managers) need too.
size_t FolderLimit() {
  static const size_t limit = [] {
    auto text = core::ReadFile("/proc/sys/fs/inotify/max_user_watches");
    const long granted = text ? std::strtol(text->c_str(), nullptr, 10) : 0;
    return granted > 0 ? std::min(kMaxWatchedFolders, static_cast<size_t>(granted) / 4)
                       : kMaxWatchedFolders;
  }();
  return limit;
}

bool IsDir(int dir_fd, const struct dirent* e) {
  if (e->d_type == DT_DIR) return true;
  if (e->d_type != DT_UNKNOWN) return false;
  struct stat st;
  return ::fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// The kernel's watches of one look at the tree: the folders of the tree
// (relative to the top, "" for the top), the repository's folder and its
// info folder.
struct Watches {
  std::string top, git_dir;
  // Folders git ignores as a whole (relative to the top, each with a final
  // "/"): nothing in them changes the status.
  std::set<std::string> ignored;
  int fd = -1;
  enum class Kind { kTree, kGitDir, kInfo };
  struct Watched {
    Kind kind;
    std::string rel;
  };
  std::unordered_map<int, Watched> by_wd;
  size_t tree_folders = 0;

  Watches() = default;
  Watches(Watches&& o) noexcept { *this = std::move(o); }
  Watches& operator=(Watches&& o) noexcept {
    if (this != &o) {
      close();
      top = std::move(o.top);
      git_dir = std::move(o.git_dir);
      ignored = std::move(o.ignored);
      fd = std::exchange(o.fd, -1);
      by_wd = std::move(o.by_wd);
      tree_folders = std::exchange(o.tree_folders, 0);
    }
    return *this;
  }
  ~Watches() { close(); }

  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    by_wd.clear();
    tree_folders = 0;
  }

  // Watches `rel` (a folder of the tree) and every folder below it that git
  // does not ignore; false when the tree cannot be held whole, or `ctx`
  // ended.
  bool watchTree(const core::ContextPtr& ctx, const std::string& rel) {
    if (!rel.empty() && ignored.contains(rel + "/")) return true;
    if (ctx->Done() || ++tree_folders > FolderLimit()) return false;
    if (internal::watch_folder_hook) internal::watch_folder_hook(rel);
    const std::string path = rel.empty() ? top : core::JoinPath(top, rel);
    int wd = ::inotify_add_watch(fd, path.c_str(), kMask);
    if (wd < 0) return errno == ENOENT || errno == ENOTDIR;  // gone: its parent tells
    by_wd[wd] = {Kind::kTree, rel};
    int dir_fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir_fd < 0) return errno == ENOENT || errno == ENOTDIR;
    DIR* d = ::fdopendir(dir_fd);
    if (!d) {
      ::close(dir_fd);
      return false;
    }
    std::vector<std::string> subs;
    bool whole = true;
    while (const struct dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      if (name == ".git") {
        // The repository's own is watched apart; another one inside the
        // tree (a submodule, a nested repository) changes what its files
        // say where the watch does not look.
        if (!rel.empty()) whole = false;
        continue;
      }
      if (IsDir(::dirfd(d), e)) subs.emplace_back(name);
    }
    ::closedir(d);
    if (!whole) return false;
    for (const auto& name : subs) {
      if (!watchTree(ctx, rel.empty() ? name : rel + "/" + name)) return false;
    }
    return true;
  }

  // A new look at the tree as it is now: true when it holds it whole.
  bool look(const core::ContextPtr& ctx) {
    close();
    fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return false;
    int wd = ::inotify_add_watch(fd, git_dir.c_str(), kMask);
    if (wd < 0) return false;
    by_wd[wd] = {Kind::kGitDir, ""};
    const std::string info = core::JoinPath(git_dir, "info");
    if ((wd = ::inotify_add_watch(fd, info.c_str(), kMask)) >= 0) by_wd[wd] = {Kind::kInfo, ""};
    return watchTree(ctx, "");
  }
};

}  // namespace

namespace internal {
std::function<void(const std::string&)> watch_folder_hook;
}  // namespace internal

struct WorkTreeWatch::State {
  std::function<void()> changed;
  std::function<void()> cancel;  // ends the context of the task's questions
  core::ContextPtr ctx;          // that context
  // Wakes the task: to stop, or to look at the tree afresh.
  int wake_fd = -1;

  mutable std::mutex mu;
  // What is watched now. Replaced whole by the task after a new look, which
  // is made outside `mu`: a Sync meanwhile finds the tree not held and never
  // waits for the walk.
  Watches w;
  bool complete = false;
  bool stopping = false;
  bool restart = false;   // the tree is to be looked at afresh
  bool given_up = false;  // the tree cannot be held whole

  ~State() {
    if (wake_fd >= 0) ::close(wake_fd);
  }

  void wake() const {
    const uint64_t one = 1;
    (void)!::write(wake_fd, &one, sizeof one);
  }

  // Under mu, on the task. Drops every watch; the tree is not held.
  void closeLocked() {
    w.close();
    complete = false;
  }

  // Under mu. Takes in what the kernel queued: whether anything may have
  // changed. Where the tree must be looked at afresh (its ignore rules
  // changed, a folder moved, the watch lost track) or cannot be held whole
  // any more, it is not held from now on, and the task is told.
  bool drainLocked() {
    if (w.fd < 0) return false;
    alignas(struct inotify_event) char buf[65536];
    bool changed_any = false, again = false, lost = false;
    while (true) {
      ssize_t n = ::read(w.fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) break;
      if (n <= 0) {
        changed_any = again = true;
        break;
      }
      for (char* p = buf; p < buf + n;) {
        const auto* e = reinterpret_cast<const struct inotify_event*>(p);
        p += sizeof(struct inotify_event) + e->len;
        changed_any = true;
        if (e->mask & IN_Q_OVERFLOW) {
          again = true;
          continue;
        }
        auto it = w.by_wd.find(e->wd);
        if (it == w.by_wd.end()) continue;
        const Watches::Watched at = it->second;
        const std::string_view name = e->len ? std::string_view(e->name) : std::string_view();
        if (e->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
          // A folder went: the top, the repository or a renamed folder
          // (whose watches below now name the wrong places) mean a new
          // look; a removed folder of the tree only leaves.
          if (at.kind != Watches::Kind::kTree || at.rel.empty() || (e->mask & IN_MOVE_SELF)) {
            again = true;
          }
          w.by_wd.erase(it);
          continue;
        }
        if (at.kind == Watches::Kind::kGitDir) {
          if (name == "info") again = true;
          continue;
        }
        if (at.kind == Watches::Kind::kInfo || name == ".gitignore") {
          again = true;  // what git ignores may have changed
          continue;
        }
        if (!(e->mask & IN_ISDIR)) continue;
        if (e->mask & IN_MOVED_FROM) {
          again = true;
        } else if ((e->mask & (IN_CREATE | IN_MOVED_TO)) && !lost) {
          const std::string child =
              at.rel.empty() ? std::string(name) : at.rel + "/" + std::string(name);
          if (name == ".git" || !w.watchTree(ctx, child)) lost = true;
        }
      }
    }
    if (lost) given_up = true;
    if (again || lost) {
      complete = false;
      restart = restart || (again && !lost);
      wake();
    }
    return changed_any;
  }
};

WorkTreeWatch::WorkTreeWatch(
    std::function<std::optional<Where>(const core::ContextPtr&)> locate,
    std::function<std::optional<std::set<std::string>>(const core::ContextPtr&)> ignored,
    std::function<void()> changed)
    : state_(std::make_shared<State>()) {
  State& s = *state_;
  s.changed = std::move(changed);
  s.wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s.wake_fd < 0) {
    s.given_up = true;
    return;
  }
  s.restart = true;
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  s.cancel = cancel;
  s.ctx = ctx;
  task_ = std::jthread(
      [st = state_, ctx = ctx, locate = std::move(locate), ignored = std::move(ignored)] {
        State& s = *st;
        std::optional<Where> where = locate(ctx);
        std::string top, git_dir;
        {
          std::lock_guard lock(s.mu);
          if (!where) s.given_up = true;
          if (where) {
            top = std::move(where->top);
            git_dir = std::move(where->git_dir);
          }
        }
        while (true) {
          bool restart = false;
          int fd = -1;
          {
            std::lock_guard lock(s.mu);
            if (s.stopping) return;
            if (s.given_up) {
              s.closeLocked();
            } else if (s.restart) {
              s.restart = false;
              restart = true;
              // Not held from here until the new look is in place.
              s.closeLocked();
            }
            fd = s.w.fd;
          }
          if (restart) {
            // Looked at afresh, with the ignore rules as they are now, on
            // watches of its own: the walk takes as long as the tree is big,
            // and holds no lock a reader waits on.
            Watches fresh;
            fresh.top = top;
            fresh.git_dir = git_dir;
            std::optional<std::set<std::string>> now_ignored = ignored(ctx);
            if (now_ignored) fresh.ignored = std::move(*now_ignored);
            const bool held = now_ignored && fresh.look(ctx);
            {
              std::lock_guard lock(s.mu);
              if (s.stopping) return;
              if (held) {
                s.w = std::move(fresh);
              } else {
                s.given_up = true;
              }
            }
            // What changed while no watch was held is not known: a reading
            // made before is stale. The watch holds only once that is said,
            // and only if no new look was asked for meanwhile.
            s.changed();
            {
              std::lock_guard lock(s.mu);
              if (s.stopping) return;
              if (held && !s.restart && !s.given_up && s.w.fd >= 0) s.complete = true;
            }
            // A reading begun before the watch held the tree was not held by
            // it; one begun before a change that called for this look was
            // marked stale by that change.
            continue;
          }
          struct pollfd fds[2] = {{s.wake_fd, POLLIN, 0}, {fd, POLLIN, 0}};
          int n = ::poll(fds, fd >= 0 ? 2 : 1, -1);
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) return;
          if (fds[0].revents & POLLIN) {
            uint64_t count;
            (void)!::read(s.wake_fd, &count, sizeof count);
          }
          bool changed = false;
          {
            std::lock_guard lock(s.mu);
            changed = s.drainLocked();
          }
          if (changed) s.changed();
        }
      });
}

WorkTreeWatch::~WorkTreeWatch() {
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
  }
  if (state_->cancel) state_->cancel();
  if (state_->wake_fd >= 0) state_->wake();
  if (task_.joinable()) task_.join();
}

bool WorkTreeWatch::Sync() {
  State& s = *state_;
  bool changed = false, complete = false;
  {
    std::lock_guard lock(s.mu);
    changed = s.drainLocked();
    complete = s.complete;
  }
  if (changed) s.changed();
  return complete;
}

bool WorkTreeWatch::MayHold() const {
  std::lock_guard lock(state_->mu);
  return !state_->given_up;
}

size_t WorkTreeWatch::Watched() const {
  std::lock_guard lock(state_->mu);
  return state_->w.tree_folders;
}

}  // namespace gitfacts
