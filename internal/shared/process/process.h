// Child processes without a shell: an executable path, an argument list, an
// environment and a working folder, started in their own process group.
// Children start through a vfork-style clone (the server's page tables are
// never copied, however large the server has grown) from one long-lived
// thread, and each receives SIGKILL when the server ends, also when the
// server itself is killed. What a child starts ends then too: a child has
// an owner of ours that ends its whole tree (Tree), unless its Spec opts out
// (Tree::kGroup), and then what stays in its process group or session is
// ended by the sentinel (sentinel.h). Nothing we start outlives us.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/shared/core/context.h"
#include "internal/shared/core/error.h"
#include "internal/shared/process/overlay.h"

namespace process {

// Finds an executable on a PATH list (the server's own PATH when omitted).
// A name holding "/" is checked as it stands. Relative PATH entries are
// skipped, so a file in the current folder is never picked up by accident.
core::Result<std::string> LookPath(const std::string& name,
                                   std::optional<std::string> path_list = std::nullopt);

// Who ends what the program starts.
enum class Tree {
  // A small parent of ours, a child subreaper, owns the program's whole
  // tree: every descendant, also one that left the group or session
  // (setsid, a double fork, a background job), is adopted by it and ends
  // when the server does, also when the server is killed. The child counts
  // as ended once the program has; what the program left running stays
  // owned (RunCapture reads no further than the program's end), and
  // the owner ("qd-owner") is reaped once that has ended too. Kill ends the
  // whole tree. The default: every child of the server has an owner.
  kOwned,
  // The same owner, and every descendant ends as soon as the program does:
  // nothing outlives it and no pipe stays held by what it left (the test
  // commands of a verification, the local runtime, MCP servers). Implied by
  // `overlay`.
  kEndsWithProgram,
  // No owner: only the program's process group (or session) is ended with
  // us, by the sentinel; what leaves it lives on. Only for a program that
  // must be able to start what outlives it, such as the window host, whose
  // links open a browser (SpawnDetached), and the container tool's "run",
  // whose container belongs to the tool; never for anything else the
  // server runs.
  kGroup,
};

struct Spec {
  std::string path;                             // executable, already resolved
  std::vector<std::string> argv;                // argv[0] included; empty means {path}
  std::optional<std::vector<std::string>> env;  // full KEY=VALUE list; nullopt inherits
  std::string cwd;                              // empty: the server's working folder
  bool new_process_group = true;
  bool new_session = false;  // setsid (terminals)
  // File descriptors for the child's 0, 1 and 2. -1 means: stdin from
  // /dev/null, stdout/stderr to pipes the caller reads (see Child).
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  bool stdin_pipe = false;            // give the caller a pipe to the child's stdin
  bool merge_stderr = false;          // stderr to the same pipe as stdout
  bool make_controlling_tty = false;  // with new_session: stdin_fd becomes the terminal
  // Set: the program runs in namespaces of its own where `overlay->lower`
  // shows the overlay (overlay.h); `cwd` is reached through it. Their init
  // owns the tree (Tree::kEndsWithProgram). Not with new_session. Errors of
  // the set-up carry kErrOverlayUnavailable or kErrOverlayEdit.
  std::shared_ptr<const Overlay> overlay;
  // An owned tree needs a process group (or with new_session a session) of
  // its own.
  Tree tree = Tree::kOwned;
};

class Child {
 public:
  Child() = default;
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  // The program's pid; for an owned child in namespaces of its own
  // (overlay), which hide it, the pid of their init.
  pid_t pid() const { return pid_; }
  int stdin_fd() const { return stdin_fd_; }
  int stdout_fd() const { return stdout_fd_; }
  int stderr_fd() const { return stderr_fd_; }
  void CloseStdin();
  // Gives up ownership of the pipe ends (the caller closes them).
  int ReleaseStdout();
  int ReleaseStderr();

  // Sends a signal to the program's process group (or the program alone
  // when it has none of its own), until the program has ended.
  void SignalGroup(int sig);
  // Ends the program and what it started: its process group with SIGKILL,
  // or for an owned child the whole tree (its owner kills and reaps every
  // descendant). Nothing once the child was waited for.
  void Kill();
  // Blocks until the program has ended (for Tree::kEndsWithProgram, and in
  // namespaces, until its whole tree has); returns its raw wait status.
  int Wait();
  // Non-blocking: the raw wait status once Wait would not block.
  std::optional<int> TryWait();
  bool waited() const { return waited_; }
  // Waits until the process we reap has ended, at most `limit` (none: for
  // good); whether it has. For an owned child that is the owner, which ends
  // with the program's whole tree: for Tree::kEndsWithProgram right after
  // the program, for Tree::kOwned once what the program left has ended too,
  // and after Kill. The child is not reaped (Wait still gives its status),
  // and nothing of the object changes, so this may run on one thread while
  // another signals, kills or waits for the child.
  bool AwaitEnd(std::optional<std::chrono::milliseconds> limit = std::nullopt) const;
  // A descriptor that turns readable once the program itself has ended
  // (its owner's report, or the program's pidfd), whatever it left
  // running; -1 once waited for, or where the system has no pidfds. The
  // child keeps it: poll it, never read or close it.
  int ProgramEndFd() const;
  // Whether an owner of ours holds the program's tree (Tree::kOwned,
  // kEndsWithProgram, overlay); else the program is our own child.
  bool owned() const { return owner_ > 0; }
  // Once waited for: the CPU time (user and system) of the child and of the
  // children it waited for, as the kernel reported it. For an owned tree
  // whose leftovers ran on after the program (Tree::kOwned), 0: their owner
  // is reaped later, apart.
  std::chrono::nanoseconds cpu_time() const { return cpu_time_; }

 private:
  friend core::Result<Child> Spawn(const Spec& spec);
  void forgetGroup();
  std::optional<int> waitOwned(bool block);
  bool readOwnerReport(int& value, bool block);
  void finish(int status);
  pid_t pid_ = -1;
  std::shared_ptr<void> keep_;  // what the child uses until it is reaped
  bool own_group_ = false;
  bool watched_ = false;  // the sentinel knows its group or session
  bool waited_ = false;
  int status_ = 0;
  std::chrono::nanoseconds cpu_time_{0};
  int stdin_fd_ = -1, stdout_fd_ = -1, stderr_fd_ = -1;
  // A pidfd of the process we reap (-1 where the kernel has none).
  int reaped_pidfd_ = -1;
  // An owned child: the owner's pid (the child we reap), the group the
  // program's signals go to, and the pipe on which the owner reports the
  // program's wait status, then whether it left anything running.
  pid_t owner_ = -1;
  pid_t group_ = -1;
  int status_fd_ = -1;
  bool ends_with_program_ = false;
  bool ending_ = false;  // the owner was asked to end the tree
  std::optional<int> reported_;
};

core::Result<Child> Spawn(const Spec& spec);

// Exit code from a raw wait status: the status for a normal exit, -1 for a
// signal.
int ExitCode(int wait_status);

// One run with both streams captured into capped buffers.
struct CaptureOptions {
  size_t max_stdout = 256 * 1024;
  size_t max_stderr = 256 * 1024;
  // Keep the last max_stdout/max_stderr bytes of each stream instead of the
  // first (a build's error is at its end); what went before is dropped as
  // it comes, so memory stays bounded however much the program writes.
  bool keep_tail = false;
  std::string stdin_data;  // written to the child's stdin, then closed
  bool has_stdin_data = false;
  // Set: standard output is handed over as it comes, a chunk at a time,
  // instead of being kept (max_stdout plays no part). Returning false stops
  // the run: the program is ended as at the context's end (its process
  // group, or an owned child's whole tree) and nothing more is read
  // (Captured::stopped).
  std::function<bool(std::string_view chunk)> on_stdout;
};

struct Captured {
  std::string stdout_data;
  std::string stderr_data;
  bool stdout_truncated = false;
  bool stderr_truncated = false;
  int exit_code = -1;  // -1 when killed by a signal
  bool signaled = false;
  bool context_ended = false;            // the context ended and the group was killed
  bool stopped = false;                  // on_stdout stopped the run and the group was killed
  std::chrono::nanoseconds cpu_time{0};  // Child::cpu_time
};

// Starts the process, reads both streams until the program has ended
// (dropping bytes past the caps while still draining), and when the context
// ends kills the whole process group with SIGKILL, or an owned child's whole
// tree (Child::Kill), also once the program closed its output. Once the
// program has ended or was killed, it takes what the pipes hold then and no
// more: what the program left running never holds the reader, whoever keeps
// the pipes open and however much it goes on writing. Fails only when
// the process cannot be started. The child's CPU time goes
// to the context's meter (cpu_meter.h), if any.
core::Result<Captured> RunCapture(const core::ContextPtr& ctx, const Spec& spec,
                                  const CaptureOptions& opts = {});

// Starts `exe` with `args` in a session of its own, detached from this
// process (never waited for, never a zombie of ours), with its standard
// streams on /dev/null and the given environment (KEY=VALUE entries). Only a
// failure to start it is returned. Unlike Spawn it forks (twice): it serves
// the rare starts that must outlive us, such as a new window or the browser.
// `fd3`, when not -1, becomes the program's descriptor 3 (the only one it
// inherits beside the standard streams).
core::Status SpawnDetached(const std::string& exe, const std::vector<std::string>& args,
                           const std::vector<std::string>& env, int fd3 = -1);

}  // namespace process
