// Owners whose program has ended while what it left still runs (see
// Tree::kOwned): each exits once its tree is empty, and is reaped then on a
// thread of ours, so that none stays a zombie.
#pragma once

#include <sys/types.h>

#include <memory>

namespace process::reaper {

// Reaps `pid`, a child of ours, once it has ended; `keep` (the memory it
// runs on) is released only then.
void Adopt(pid_t pid, std::shared_ptr<void> keep);

}  // namespace process::reaper
