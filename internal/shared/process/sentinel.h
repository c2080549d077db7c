// The small process that ends what our children started once we are gone.
//
// The parent-death signal reaches only a direct child: what a child starts
// itself (the node process behind npx, a shell's background jobs, the
// helpers of a build) would be adopted by init when the server is killed.
// So the server keeps one watcher process, forked the first time a child
// starts, that learns the process group or session of every child as it
// starts and ends. When the server is gone (its end of a socket pair
// closes, also when it was killed with SIGKILL) the watcher kills every
// process still in a group or session it was told about, and exits.
#pragma once

#include <sys/types.h>

namespace process::sentinel {

enum class Scope {
  kGroup,    // the process group the child leads
  kSession,  // the session the child leads, all of its groups
};

// Starts watching the group or session that `leader` leads. Runs on the
// spawning thread (the watcher is forked from there on first use, with every
// signal blocked). False when no watcher could be started.
bool Watch(pid_t leader, Scope scope);

// The watcher's end for a child about to start (started on first use, as
// in Watch), or -1 when there is none. The child announces itself with
// Announce before its exec, so that the watcher knows it before anything
// it starts can outlive the server; Watch afterwards is still needed (it
// notes that Forget is due).
int Channel();

// In a child before its exec (raw system calls only): tells the watcher
// behind `channel` to watch the group or session this child leads.
void Announce(int channel, Scope scope);

// Stops watching: call it once the leader has ended but before it is
// reaped, so that its id cannot be reused by an unrelated process while it
// is still listed.
void Forget(pid_t leader);

}  // namespace process::sentinel
