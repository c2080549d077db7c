// Records of the runtimes this process starts, kept in the application
// directory so that the next start can end one an earlier process left
// running (its children end with it, but a server that was, say, frozen and
// killed with its watcher could still leave one). A record names the runtime
// and the server that started it, each by pid, start time, boot and
// executable, so that a process that merely reuses a pid is never touched.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace llama {

// Who a process is, as far as the system tells: a pid alone may be reused.
struct ProcessIdentity {
  pid_t pid = 0;
  uint64_t start_ticks = 0;  // field 22 of /proc/<pid>/stat
  std::string boot_id;       // /proc/sys/kernel/random/boot_id
  std::string exe;           // target of /proc/<pid>/exe
  bool operator==(const ProcessIdentity&) const = default;
};

// The identity of a living process; nullopt when it is gone (a zombie
// counts as gone) or cannot be read.
std::optional<ProcessIdentity> IdentityOf(pid_t pid);

class RuntimeRecords {
 public:
  // Records live in `dir` (made on the first record); "" keeps none.
  explicit RuntimeRecords(std::string dir);

  // Records a runtime this process has just started.
  void Add(pid_t runtime);
  // Records a runtime as started by `server` (Add with this process).
  void AddFor(const ProcessIdentity& server, const ProcessIdentity& runtime);
  // Drops the record of a runtime that has ended.
  void Remove(pid_t runtime);

  // Ends every recorded runtime whose server is gone but which itself still
  // runs (the very process that was recorded), with its process group, and
  // drops the records of servers that are gone. Records of a server that
  // still runs (another instance) are left alone. Returns the pids ended.
  std::vector<pid_t> EndOrphans() const;

  // Whether the living process `pid` is a runtime this program started and
  // no running server of another process holds: one this process added
  // (remembered also without a folder), or one a record names whose server
  // is gone. Only such a runtime may be ended to free its port; a
  // llama-server someone started by hand is not.
  bool Reclaimable(pid_t pid) const;

 private:
  std::string pathFor(pid_t server, pid_t runtime) const;

  std::string dir_;
  std::optional<ProcessIdentity> self_;
  mutable std::mutex mu_;
  std::vector<ProcessIdentity> added_;  // runtimes this process started
};

}  // namespace llama
