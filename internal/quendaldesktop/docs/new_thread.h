// The folder a new thread is made in: ".<id>..new-XXXXXX" beside the
// threads (no thread id holds "..", so no listing takes it for one), held
// locked, with the thread's first documents and its record written in it,
// then renamed to the thread's id in one step. A process killed midway
// leaves no thread folder without a record; the folder it leaves is named
// in the process's record of made names (core::TempNameRecorder), and the
// sweep of those records at start removes it while it is that very folder.
// A folder that only has such a name is never removed for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "internal/shared/core/context.h"
#include "internal/shared/core/error.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/removal.h"

namespace docs {

class NewThreadFolder {
 public:
  // A fresh, locked folder for thread `id` in the open threads folder
  // `threads` (which `shown` names in errors).
  static core::Result<NewThreadFolder> Make(int threads, const std::string& id,
                                            const std::string& shown);
  NewThreadFolder(NewThreadFolder&& o) noexcept;
  NewThreadFolder& operator=(NewThreadFolder&&) = delete;
  NewThreadFolder(const NewThreadFolder&) = delete;
  // Removes the folder unless it was renamed into place, and lets the lock
  // go.
  ~NewThreadFolder();

  // Its name in the threads folder.
  const std::string& name() const { return name_; }
  // The folder itself, to write its files in.
  int fd() const { return fd_.get(); }
  // Gives it the thread's id; never over a folder of that name.
  core::Status Rename();

 private:
  NewThreadFolder(int threads, std::string id, std::string name, std::string shown, core::Fd fd)
      : threads_(threads),
        id_(std::move(id)),
        name_(std::move(name)),
        shown_(std::move(shown)),
        fd_(std::move(fd)) {}
  int threads_ = -1;  // the caller's, open for this object's life
  std::string id_;
  std::string name_;
  std::string shown_;
  core::Fd fd_;  // locked
  bool renamed_ = false;
  uint64_t recorded_ = 0;  // its entry in the record of made names
};

}  // namespace docs
