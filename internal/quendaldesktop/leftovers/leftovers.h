// What earlier runs of the program left behind when they were killed or
// crashed, removed once the next one serves: every kind goes through one
// sweeper, which runs on a background task after the port opens, so that a
// large leftover never holds up the first requests.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "internal/shared/core/context.h"
#include "internal/shared/core/task_group.h"

namespace leftovers {

// One kind of leftover: its name in the log and the sweep that removes what
// no living process holds; gives how many it removed, and stops early once
// its context ends.
struct Kind {
  std::string name;
  std::function<size_t(const core::ContextPtr&)> sweep;
};

// Every kind start-up removes, for the application folder: the temporary
// files of whole-file writes a killed process had named, and the folders
// restores and package installs stage in and new threads are made in
// (temp_names.h: recorded in the application folder before they were
// named, and removed only while each is the very file or folder recorded);
// the folders of verifications (overlay layers, scratch copies), each made
// under a name and a lock of its own. Nothing is removed for its name
// alone: a file named like a temporary file that no ledger names, a folder
// named like a new thread's or a restore's that came with the workspace,
// or a test copy an earlier version left in a thread folder, unlocked and
// unrecorded, stays.
std::vector<Kind> StartupKinds(const std::string& app_dir);

// The sweep lock of an application folder.
std::string LockPathIn(const std::string& app_dir);

// How often a sweep looks again whether another one has finished.
inline constexpr std::chrono::milliseconds kLockPoll{200};

struct Options {
  // Held while sweeping, so that two servers (a second window is a process
  // of its own) do not remove the same trees at the same time: the later
  // one waits for the earlier. Blank: none.
  std::string lock_path;
  std::chrono::milliseconds lock_poll = kLockPoll;
};

class Sweeper {
 public:
  explicit Sweeper(std::vector<Kind> kinds, Options opts = {});
  ~Sweeper();  // Stop
  Sweeper(const Sweeper&) = delete;
  Sweeper& operator=(const Sweeper&) = delete;

  // Runs every kind in order on a background task; returns at once. Once
  // only.
  void Start();
  // Cancels the sweep (what is left stays for the next start) and waits
  // for its task.
  void Stop();
  // Waits until the sweep has ended.
  void Wait();

 private:
  void run(const core::ContextPtr& ctx);

  std::vector<Kind> kinds_;
  Options opts_;
  core::TaskGroup tasks_;
};

}  // namespace leftovers
