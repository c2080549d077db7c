// Whether anything a thread list shows may have changed, told by the kernel
// (inotify) instead of a look at every record: thread folders made, removed
// or renamed in the threads folder, and any change to a record file in a
// watched thread folder. What the store keeps of a list reply stays good
// while nothing changed, however many threads there are.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace docs {

class ThreadWatch {
 public:
  // `root`: the threads folder; `record`: the name of the record file in
  // each thread folder.
  ThreadWatch(std::string root, std::string record);
  ~ThreadWatch();
  ThreadWatch(const ThreadWatch&) = delete;
  ThreadWatch& operator=(const ThreadWatch&) = delete;

  // A count that moves on whenever something may have changed since it
  // was last read: a list built after reading it shows every change made
  // before, and stays good while the count stays the same. Without a watch
  // of the whole folder (no inotify, the kernel's watches used up, the
  // folder missing or reached through a link) it moves on at every call.
  uint64_t Generation();

  // Generation, and which thread folders, by name, may have changed (a
  // record written, a folder made, removed or renamed) since the last call
  // to TakeChanges; `all` when the watch cannot tell which (it started
  // afresh, the kernel lost events, or it does not hold every folder).
  struct Changes {
    uint64_t generation = 0;
    bool all = true;
    std::vector<std::string> names;  // in name order
  };
  Changes TakeChanges();

  // Watches the thread folders of these names not watched yet; a list
  // calls it before it looks at their records. A folder that cannot be
  // watched leaves the watch incomplete (see Generation).
  void Watch(const std::vector<const std::string*>& ids);

  // The thread folders watched (for tests and the memory figures).
  size_t Watched() const;

 private:
  struct Root {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const Root&) const = default;
  };
  // Starts afresh on the folder as it is now; under mu_.
  void restartLocked();
  uint64_t generationLocked();
  // Reads what the kernel queued; true when any of it matters.
  bool drainLocked();
  void closeLocked();

  const std::string root_;
  const std::string record_;
  mutable std::mutex mu_;
  int fd_ = -1;
  int root_wd_ = -1;
  Root root_id_;
  bool complete_ = false;  // every folder asked for is watched
  uint64_t generation_ = 0;
  // What changed since the last TakeChanges.
  bool all_changed_ = true;
  std::set<std::string> changed_;
  // The watched thread folders by name, and their names by watch.
  std::unordered_map<std::string, int> by_id_;
  std::unordered_map<int, const std::string*> by_wd_;
};

}  // namespace docs
