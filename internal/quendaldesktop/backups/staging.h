// The folder a restore unpacks into, beside the thread folder it will
// replace: ".<id>..restore-XXXXXX". Its name holds "..", which no thread id
// may, so thread listings never take it for one. A living restore holds a
// lock on it (of any server), so that the sweep at start-up removes only
// what a killed restore left.
#pragma once

#include <cstdint>
#include <string>

#include "internal/shared/core/context.h"
#include "internal/shared/core/error.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/removal.h"

namespace backups {

class Staging {
 public:
  // A fresh, locked folder beside `thread_dir` (whose parent exists). The
  // parent is reached from `top` (the workspace, when it lies there)
  // without a link, else as named.
  static core::Result<Staging> Make(const std::string& thread_dir, const std::string& top = "");
  Staging(Staging&& o) noexcept;
  Staging& operator=(Staging&&) = delete;
  Staging(const Staging&) = delete;
  // Removes what is at the folder's path (unless it was renamed away) and
  // lets the lock go.
  ~Staging();

  const std::string& path() const { return path_; }
  // The folder of the thread that steps aside where the file system cannot
  // exchange two folders in one step.
  std::string AsidePath() const;
  // Removes the folder at AsidePath (through the parent the staging folder
  // was made in).
  core::Status RemoveAside() const;
  // Puts the staged folder in the thread folder's place (`thread_exists`:
  // whether there is one), in one step where the file system can exchange
  // two folders, through the folder both were found in (held since Make):
  // never through a path a link may have been put into since. The old
  // thread folder ends up under the staging folder's name (and goes with
  // it); where no exchange is possible it steps aside first and comes back
  // when the new one cannot take its place.
  core::Status SwapIn(bool thread_exists) const;

 private:
  Staging(core::Fd parent, std::string thread, std::string name, std::string path, int fd)
      : parent_(std::move(parent)),
        thread_(std::move(thread)),
        name_(std::move(name)),
        path_(std::move(path)),
        fd_(fd) {}
  core::Fd parent_;     // the folder it was made in, held
  std::string thread_;  // the thread folder's name in it
  std::string name_;
  std::string path_;
  int fd_ = -1;  // the folder itself, locked
  // Its name in the process's record of the names it made
  // (core::TempNameRecorder), so that a start after a kill removes it.
  uint64_t recorded_ = 0;
};

}  // namespace backups
