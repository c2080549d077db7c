/*
 * Opens pseudo-terminal pairs, reads and sets their window size, and finds and signals the process
 * groups of a session. OpenPty works step by step and closes what it has opened when a step fails.
 * HangUpSession gets its targets from SessionProcessGroups, which scans /proc once, so a group
 * that appears after the scan is not signalled.
 */
#include "internal/quendaldesktop/terminal/pty.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "internal/shared/core/files.h"
#include "internal/shared/core/strings.h"

namespace terminal {
namespace {

// The session id of a process from /proc/<pid>/stat, and its group.
bool ReadSessionAndGroup(pid_t pid, pid_t& pgrp, pid_t& sid) {
  auto stat = core::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  // "pid (comm) state ppid pgrp session ...": comm may hold anything, so
  // the fields are counted after its last ")".
  size_t close = stat->rfind(')');
  if (close == std::string::npos) return false;
  // Counting from after the name, field 0 is the state, 1 the parent, 2 the group and 3 the
  // session: "7 (a) b) S 1 7 5" gives group 7 and session 5.
  auto fields = core::Fields(std::string_view(*stat).substr(close + 1));
  if (fields.size() < 4) return false;
  auto num = [](const std::string& s, pid_t& out) {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size();
  };
  return num(fields[2], pgrp) && num(fields[3], sid);
}

}  // namespace

core::Result<Pty> OpenPty(WindowSize size) {
  Pty p;
  // O_NOCTTY keeps the terminal from becoming this process's own controlling terminal.
  p.master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (p.master < 0) return core::Fail(core::ErrnoError("open", "/dev/ptmx", errno));
  // Takes the error number as an argument, so it is read before the close calls can change errno.
  auto fail = [&](std::string_view op, int err) -> core::Result<Pty> {
    ::close(p.master);
    if (p.slave >= 0) ::close(p.slave);
    return core::Fail(core::ErrnoError(op, p.name, err));
  };
  if (::grantpt(p.master) != 0) return fail("grantpt", errno);
  if (::unlockpt(p.master) != 0) return fail("unlockpt", errno);
  char name[128];
  if (int err = ::ptsname_r(p.master, name, sizeof name); err != 0) return fail("ptsname", err);
  p.name = name;
  p.slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (p.slave < 0) return fail("open", errno);
  // Set before any child exists, so a program started on the terminal sees the right size from the
  // beginning.
  if (auto st = SetWindowSize(p.master, size); !st) {
    ::close(p.master);
    ::close(p.slave);
    return std::unexpected(st.error());
  }
  // The existing flags are read first so that adding O_NONBLOCK keeps them. Only the master
  // changes; the slave stays blocking for the child.
  int flags = ::fcntl(p.master, F_GETFL);
  if (flags < 0 || ::fcntl(p.master, F_SETFL, flags | O_NONBLOCK) != 0) {
    return fail("fcntl", errno);
  }
  return p;
}

core::Status SetWindowSize(int fd, WindowSize size) {
  struct winsize ws {};
  ws.ws_row = size.rows;
  ws.ws_col = size.cols;
  if (::ioctl(fd, TIOCSWINSZ, &ws) != 0)
    return core::Fail(core::ErrnoError("ioctl", "TIOCSWINSZ", errno));
  return {};
}

core::Result<WindowSize> GetWindowSize(int fd) {
  struct winsize ws {};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0)
    return core::Fail(core::ErrnoError("ioctl", "TIOCGWINSZ", errno));
  return WindowSize{ws.ws_row, ws.ws_col};
}

std::vector<pid_t> SessionProcessGroups(pid_t sid) {
  std::vector<pid_t> groups;
  if (sid <= 0) return groups;
  DIR* proc = ::opendir("/proc");
  if (!proc) return groups;
  while (struct dirent* e = ::readdir(proc)) {
    pid_t pid = 0;
    std::string_view name = e->d_name;
    auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // Skips entries that are not wholly a number, such as "self" or "meminfo".
    if (ec != std::errc() || p != name.data() + name.size() || pid <= 0) continue;
    pid_t pgrp = 0, s = 0;
    // A process may exit between the listing and the read; it is then passed over. Groups up to 1
    // are left out because kill(-1) would signal every process it may reach and kill(0) the
    // caller's own group.
    if (!ReadSessionAndGroup(pid, pgrp, s) || s != sid || pgrp <= 1) continue;
    if (std::find(groups.begin(), groups.end(), pgrp) == groups.end()) groups.push_back(pgrp);
  }
  ::closedir(proc);
  return groups;
}

void HangUpSession(pid_t sid) {
  pid_t own = ::getpgrp();
  for (pid_t g : SessionProcessGroups(sid)) {
    // Keeps the caller from hanging itself up when it belongs to the session.
    if (g == own) continue;
    ::kill(-g, SIGHUP);
    ::kill(-g, SIGCONT);
  }
}

}  // namespace terminal
