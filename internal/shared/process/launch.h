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

#include <signal.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace process::launch {

// Everything the child does between the clone and the exec, prepared by the
// caller: after the clone only system calls are made.
// The namespaces and overlay of an isolated child (see overlay.h), every
// string prepared before the clone.
struct Isolation {
  const char* uid_map = nullptr;  // "<uid> <uid> 1": the same user inside
  const char* gid_map = nullptr;
  struct Mount {
    const char* target = nullptr;  // the folder the overlay is mounted on
    // Mount options to try in order (the first with user xattrs, which keep
    // whiteouts and opaque folders working on more file systems).
    const char* options[2] = {nullptr, nullptr};
  };
  const Mount* mounts = nullptr;  // mounted in order
  size_t n_mounts = 0;
  const char* const* dirs = nullptr;  // created before the edits, parents first
  size_t n_dirs = 0;
  struct Edit {
    const char* path;
    const char* data;
    size_t size;
    bool remove;
  };
  const Edit* edits = nullptr;
  size_t n_edits = 0;
};

struct Plan {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* cwd = nullptr;  // nullptr: stay in the server's folder
  // After setsid, the controlling terminal: opened by name as fd 0 (fds[0]
  // unused); for an owned program, fds[0] already is it and is claimed.
  const char* tty = nullptr;
  int fds[3] = {-1, -1, -1};  // sources for 0, 1 and 2
  bool new_session = false;
  bool new_process_group = true;
  bool die_with_server = true;  // SIGKILL when the server ends
  // Set: the child is the init of new user, mount and pid namespaces, mounts
  // the overlay, writes the edits, and starts the program as its own child
  // (in its process group), which it reaps and ends with (the exit status,
  // or 128 plus the signal that ended the program).
  const Isolation* isolation = nullptr;
  // The child is the owner of the program's tree: a small parent of ours and
  // a child subreaper (implied by isolation, whose init is one anyway). It
  // starts the program as its own child, in a process group (or with
  // new_session a session) of its own, adopts every orphan of the tree
  // (background jobs, setsid, double forks), reports on Outcome::status_fd
  // the program's wait status when the program ends, then, unless it exits
  // because its tree is empty, kLeftovers, and kills and reaps every
  // descendant when the server ends (also on kill -9) or asks it to
  // (SIGTERM from the server), then exits. Otherwise it exits once the tree
  // is empty.
  bool owned = false;
  // With owned: every descendant is killed as soon as the program ends
  // (always so with isolation).
  bool ends_with_program = false;
};

struct Outcome {
  pid_t pid = -1;
  // The child's group or session is known to the sentinel (see sentinel.h):
  // forget it before reaping the child.
  bool watched = false;
  int err = 0;  // errno of the failed step, 0 on success
  // "chdir" or "fork/exec"; for an isolated child also "namespaces",
  // "mount" or "edit".
  std::string step;
  long edit = -1;  // the failed edit's index
  // Memory the running child still uses: kept until it has been reaped.
  std::shared_ptr<void> keep;
  // An owned child: the program's pid (the owner's in namespaces, which
  // hide the program's), and the read end (non-blocking) of the pipe on
  // which the owner writes the program's wait status (an int) before it
  // reaps the program; end of file without it: the owner itself ended.
  pid_t program = -1;
  int status_fd = -1;
};

// Written on an owner's status pipe after the program's status when the
// program left something running: the owner does not exit yet. End of file
// there instead: the owner exits, its tree empty.
inline constexpr int kLeftovers = -1;

// The signal with which the server asks an owner to end its whole tree.
inline constexpr int kEndTreeSignal = SIGTERM;

// Runs `fn` on the spawning thread and waits for it. A variant that starts
// children its own way (fork with namespaces, say) calls it from there, so
// that its children too are tied to the server's life.
void OnSpawningThread(const std::function<void()>& fn);

// Starts the child on the spawning thread and waits until it has called
// exec (or failed to). On failure the child has already been reaped.
Outcome Start(const Plan& plan);

}  // namespace process::launch
