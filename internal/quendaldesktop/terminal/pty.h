// Pseudo-terminals over POSIX: a new pair with a window size, the size
// itself, and the hang-up of every process group of a terminal's session.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "internal/shared/core/error.h"

namespace terminal {

struct WindowSize {
  uint16_t rows = 0;
  uint16_t cols = 0;
};

// A new pseudo-terminal: `master` is the side the server keeps (read for
// output, written for input; non-blocking), `slave` the terminal a child
// gets. Both are close-on-exec and owned by the caller.
struct Pty {
  int master = -1;
  int slave = -1;
  std::string name;  // the terminal's path, e.g. /dev/pts/3
};

core::Result<Pty> OpenPty(WindowSize size);

core::Status SetWindowSize(int fd, WindowSize size);
core::Result<WindowSize> GetWindowSize(int fd);

// The process groups that have a member in session `sid` (from /proc).
std::vector<pid_t> SessionProcessGroups(pid_t sid);

// Sends SIGHUP, then SIGCONT (so that stopped jobs see it), to every process
// group of session `sid`: what a terminal going away does to its jobs.
void HangUpSession(pid_t sid);

}  // namespace terminal
