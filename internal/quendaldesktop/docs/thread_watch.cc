#include "internal/quendaldesktop/docs/thread_watch.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "internal/shared/core/files.h"

namespace docs {
namespace {

// Thread folders made, removed or renamed, and the folder itself going.
constexpr uint32_t kRootMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                               IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;
// Every way a record file can change: written in place, its times or mode
// set, made, removed or renamed over; and the thread folder going.
constexpr uint32_t kThreadMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY |
                                 IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF |
                                 IN_ONLYDIR | IN_DONT_FOLLOW;

}  // namespace

ThreadWatch::ThreadWatch(std::string root, std::string record)
    : root_(std::move(root)), record_(std::move(record)) {}

ThreadWatch::~ThreadWatch() {
  std::lock_guard lock(mu_);
  closeLocked();
}

void ThreadWatch::closeLocked() {
  all_changed_ = true;
  changed_.clear();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  root_wd_ = -1;
  complete_ = false;
  by_id_.clear();
  by_wd_.clear();
}

void ThreadWatch::restartLocked() {
  closeLocked();
  fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) return;
  root_wd_ = ::inotify_add_watch(fd_, root_.c_str(), kRootMask);
  struct stat st;
  // The folder watched is the one the path names once the watch is on.
  if (root_wd_ < 0 || ::lstat(root_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    closeLocked();
    return;
  }
  root_id_ = Root{st.st_dev, st.st_ino};
  complete_ = true;
}

bool ThreadWatch::drainLocked() {
  alignas(struct inotify_event) char buf[65536];
  bool changed = false;
  bool restart = false;
  while (true) {
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    if (n <= 0) {
      restart = true;
      break;
    }
    for (char* p = buf; p < buf + n;) {
      const auto* e = reinterpret_cast<const struct inotify_event*>(p);
      p += sizeof(struct inotify_event) + e->len;
      const std::string_view name = e->len ? std::string_view(e->name) : std::string_view();
      if (e->mask & IN_Q_OVERFLOW) {
        // Events were lost, the ends of watches among them.
        restart = true;
      } else if (e->wd == root_wd_) {
        if (e->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) restart = true;
        // Files beside the thread folders are not threads.
        if ((e->mask & IN_ISDIR) && !name.empty()) {
          changed = true;
          changed_.emplace(name);
        }
      } else if (auto it = by_wd_.find(e->wd); it != by_wd_.end()) {
        if (e->mask & (IN_IGNORED | IN_MOVE_SELF | IN_DELETE_SELF)) {
          // The folder went (or moved away with its watch): one made under
          // its name later is watched anew.
          changed = true;
          changed_.insert(*it->second);
          if (!(e->mask & IN_IGNORED)) ::inotify_rm_watch(fd_, e->wd);
          auto id = by_id_.find(*it->second);
          if (id != by_id_.end() && id->second == e->wd) by_id_.erase(id);
          by_wd_.erase(it);
        } else if (name == record_) {
          changed = true;
          changed_.insert(*it->second);
        }
      }
    }
  }
  if (restart) {
    restartLocked();
    return true;
  }
  return changed;
}

uint64_t ThreadWatch::Generation() {
  std::lock_guard lock(mu_);
  return generationLocked();
}

uint64_t ThreadWatch::generationLocked() {
  struct stat st;
  if (::lstat(root_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    closeLocked();
    return ++generation_;
  }
  if (fd_ < 0 || Root{st.st_dev, st.st_ino} != root_id_) {
    restartLocked();
    return ++generation_;
  }
  if (drainLocked() || !complete_) ++generation_;
  if (!complete_) all_changed_ = true;
  return generation_;
}

ThreadWatch::Changes ThreadWatch::TakeChanges() {
  std::lock_guard lock(mu_);
  Changes out;
  out.generation = generationLocked();
  out.all = all_changed_;
  if (!out.all) out.names.assign(changed_.begin(), changed_.end());
  all_changed_ = fd_ < 0 || !complete_;
  changed_.clear();
  return out;
}

void ThreadWatch::Watch(const std::vector<const std::string*>& ids) {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return;
  for (const std::string* id : ids) {
    if (by_id_.count(*id)) continue;
    int wd = ::inotify_add_watch(fd_, core::JoinPath(root_, *id).c_str(), kThreadMask);
    if (wd < 0) {
      // Gone, or not a folder: the threads folder's own events tell.
      if (errno != ENOENT && errno != ENOTDIR) complete_ = false;
      continue;
    }
    auto [it, added] = by_id_.emplace(*id, wd);
    by_wd_[wd] = &it->first;
  }
}

size_t ThreadWatch::Watched() const {
  std::lock_guard lock(mu_);
  return by_id_.size();
}

}  // namespace docs
