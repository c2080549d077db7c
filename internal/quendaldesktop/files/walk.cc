/*
 * Walks a folder tree with a stack of open folders instead of recursion. Next takes entries from
 * the top frame and pushes each subfolder it enters, so that folder's files come before the rest
 * of its parent. A frame's descriptor stays open for opening its subfolders.
 */
#include "internal/quendaldesktop/files/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "internal/quendaldesktop/files/blocklist.h"

namespace files {

TreeWalker::TreeWalker(int start_fd, core::SteadyTime deadline, core::ContextPtr ctx)
    : deadline_(deadline), ctx_(std::move(ctx)) {
  // An unreadable start folder leaves the stack empty: Next then returns false with timed_out()
  // still false.
  auto entries = ReadDirEntries(start_fd, ".");
  if (entries) stack_.push_back(Frame{start_fd, false, std::move(*entries), 0, ""});
}

TreeWalker::~TreeWalker() {
  for (auto& f : stack_) {
    if (f.owned) ::close(f.fd);
  }
}

bool TreeWalker::Next(std::string& rel) {
  while (!stack_.empty()) {
    Frame& f = stack_.back();
    if (f.next >= f.entries.size()) {
      if (f.owned) ::close(f.fd);
      stack_.pop_back();
      continue;
    }
    const DirEntry& e = f.entries[f.next++];
    // The clock is read for every entry; the context's lock less often.
    if (core::SteadyTime::clock::now() > deadline_ ||
        ((++ticks_ & 63) == 0 && ctx_ && ctx_->Done())) {
      timed_out_ = true;
      return false;
    }
    if (e.type == DT_REG) {
      rel = f.prefix + e.name;
      return true;
    }
    if (e.type != DT_DIR || isIgnoredDir(e.name)) continue;  // links and special files
    // O_NOFOLLOW makes the open fail if a link took the folder's place after the listing.
    int fd = ::openat(f.fd, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    auto entries = ReadDirEntries(fd, e.name);
    if (!entries) {
      ::close(fd);
      continue;
    }
    // Built before the push, which may move the frames and leave `f` dangling.
    std::string prefix = f.prefix + e.name + "/";
    stack_.push_back(Frame{fd, true, std::move(*entries), 0, std::move(prefix)});
  }
  return false;
}

}  // namespace files
