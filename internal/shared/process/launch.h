// The low-level start of one child, shared by Spawn and its variants.
//
// Every child is started from one thread that lives as long as the server
// and is marked to receive SIGKILL when that thread ends. The kernel sends a
// child's "parent death" signal when the *thread* that created it ends, so
// starting children from request or worker threads would kill them as soon
// as those threads finish; starting them all from a thread that never ends
// ties each child to the server's own life instead, also when the server is
// killed with SIGKILL.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace process::launch {

// Everything the child does between the clone and the exec, prepared by the
// caller: after the clone only system calls are made.
struct Plan {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* cwd = nullptr;  // nullptr: stay in the server's folder
  const char* tty = nullptr;  // opened as fd 0 after setsid (controlling terminal)
  int fds[3] = {-1, -1, -1};  // sources for 0, 1 and 2 (ignored for 0 when tty is set)
  bool new_session = false;
  bool new_process_group = true;
  bool die_with_server = true;  // SIGKILL when the server ends
};

struct Outcome {
  pid_t pid = -1;
  // The child's group or session is known to the sentinel (see sentinel.h):
  // forget it before reaping the child.
  bool watched = false;
  int err = 0;       // errno of the failed step, 0 on success
  std::string step;  // "chdir" or "fork/exec"
};

// Runs `fn` on the spawning thread and waits for it. A variant that starts
// children its own way (fork with namespaces, say) calls it from there, so
// that its children too are tied to the server's life.
void OnSpawningThread(const std::function<void()>& fn);

// Starts the child on the spawning thread and waits until it has called
// exec (or failed to). On failure the child has already been reaped.
Outcome Start(const Plan& plan);

}  // namespace process::launch
