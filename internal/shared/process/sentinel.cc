#include "internal/shared/process/sentinel.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>

#include "internal/shared/process/rawsys.h"

namespace process::sentinel {
namespace {

// One message from the server: watch a group or a session, or forget one.
struct Message {
  int32_t op;
  int32_t id;
};
constexpr int32_t kOpForget = 0;
constexpr int32_t kOpGroup = 1;
constexpr int32_t kOpSession = 2;

// More children at once than any server runs; beyond it, new ones go
// unwatched (they still get the parent-death signal).
constexpr int kMaxWatched = 8192;

// The watcher runs in a forked copy of the server, which may have held any
// lock (malloc's, a sanitizer's) at the moment of the fork. So it makes raw
// system calls only and is never instrumented: no allocation, no locks, no
// library call a sanitizer intercepts.
using rawsys::Call;

QD_RAW_CODE bool Listed(const int32_t* ids, int n, int32_t id) {
  for (int i = 0; i < n; ++i) {
    if (ids[i] == id) return true;
  }
  return false;
}

// Reads one numeric field (counted from 1, as proc(5) does) of
// /proc/self/stat; 0 when it cannot.
QD_RAW_CODE uint64_t SelfStatField(int wanted) {
  long fd =
      Call(SYS_openat, AT_FDCWD, reinterpret_cast<long>("/proc/self/stat"), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[2048];
  long n = Call(SYS_read, fd, reinterpret_cast<long>(buf), sizeof buf);
  Call(SYS_close, fd);
  int field = 2;  // the one the last ")" ends
  for (long i = n - 1; i >= 0; --i) {
    if (buf[i] != ')') continue;
    uint64_t value = 0;
    bool in_field = false;
    for (long j = i + 1; j < n; ++j) {
      if (buf[j] == ' ' || buf[j] == '\n') {
        if (in_field && field == wanted) return value;
        in_field = false;
        continue;
      }
      if (!in_field) {
        in_field = true;
        ++field;
        value = 0;
      }
      if (buf[j] >= '0' && buf[j] <= '9') value = value * 10 + static_cast<uint64_t>(buf[j] - '0');
    }
    return in_field && field == wanted ? value : 0;
  }
  return 0;
}

// The watcher is a copy of the server, command line included: it takes a
// name of its own, so that what looks for the server by its command line
// (pkill -f, say) does not take the watcher along.
QD_RAW_CODE void RenameCommandLine() {
  uint64_t start = SelfStatField(48);  // arg_start
  uint64_t end = SelfStatField(49);    // arg_end
  if (start == 0 || end <= start || end - start > (1u << 20)) return;
  char* p = reinterpret_cast<char*>(start);
  const char name[] = "qd-sentinel";
  for (uint64_t i = 0; i < end - start; ++i) p[i] = i < sizeof name ? name[i] : 0;
}

// Kills every process in one of the listed groups or sessions.
struct GroupSweep {
  const int32_t* ids;
  const int32_t* scopes;
  int n;
  bool found = false;
  QD_RAW_CODE void operator()(int32_t pid, const char* pid_text) {
    rawsys::StatIds st;
    if (!rawsys::ReadStatIds(pid_text, st)) return;
    for (int i = 0; i < n; ++i) {
      if ((scopes[i] == kOpGroup && ids[i] == st.pgrp) ||
          (scopes[i] == kOpSession && ids[i] == st.sid)) {
        Call(SYS_kill, pid, SIGKILL);
        found = true;
        return;
      }
    }
  }
};

// Whether any process was found (and killed).
QD_RAW_CODE bool SweepProc(const int32_t* ids, const int32_t* scopes, int n) {
  GroupSweep sweep{ids, scopes, n};
  rawsys::ForEachProcess(sweep);
  return sweep.found;
}

[[noreturn]] QD_RAW_CODE void WatcherMain(int fd) {
  // Only our end of the socket stays open: a copy of a pipe or a listening
  // socket of the server must not be kept alive by the watcher.
  if (fd > 0 && Call(SYS_close_range, 0, fd - 1, 0) != 0) {
    for (int i = 0; i < fd; ++i) Call(SYS_close, i);
  }
  if (Call(SYS_close_range, fd + 1, ~0U, 0) != 0) {
    for (int i = fd + 1; i < 65536; ++i) Call(SYS_close, i);
  }
  // Out of the server's session and group, so that what ends them (a
  // terminal that closes, a kill of the whole group) leaves the watcher to
  // do its job. Every signal stays blocked, as on the spawning thread.
  Call(SYS_setsid);
  Call(SYS_prctl, PR_SET_NAME, reinterpret_cast<long>("qd-sentinel"));
  RenameCommandLine();
  // The server waits for this: until now a kill of its group took the
  // watcher along.
  const char ready = 1;
  Call(SYS_write, fd, reinterpret_cast<long>(&ready), 1);

  static int32_t ids[kMaxWatched];
  static int32_t scopes[kMaxWatched];
  int n = 0;
  for (;;) {
    Message m;
    long got = Call(SYS_read, fd, reinterpret_cast<long>(&m), sizeof m);
    if (got == -EINTR || got == -EAGAIN) continue;
    if (got <= 0) break;  // the server is gone
    if (got != sizeof m || m.id <= 0) continue;
    if (m.op == kOpForget) {
      for (int i = 0; i < n; ++i) {
        if (ids[i] != m.id) continue;
        ids[i] = ids[n - 1];
        scopes[i] = scopes[n - 1];
        --n;
        break;
      }
    } else if ((m.op == kOpGroup || m.op == kOpSession) && n < kMaxWatched &&
               !Listed(ids, n, m.id)) {
      ids[n] = m.id;
      scopes[n] = m.op;
      ++n;
    }
  }
  for (int i = 0; i < n; ++i) Call(SYS_kill, -ids[i], SIGKILL);
  // A session's other groups (a shell's jobs) are found one by one; what
  // forked during a sweep is caught by the next one.
  for (int pass = 0; pass < 5 && n > 0; ++pass) {
    if (!SweepProc(ids, scopes, n)) break;
  }
  Call(SYS_exit_group, 0);
  __builtin_unreachable();
}

std::mutex mu;
int server_end = -1;
bool start_failed = false;

// Forks the watcher; our end of the socket, or -1.
QD_RAW_CODE int StartWatcher() {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return -1;
  // A plain fork by system call: no fork handlers run (the copy never
  // returns into this program's code).
  long pid = Call(SYS_clone, SIGCHLD);
  if (pid == 0) WatcherMain(sv[1]);
  ::close(sv[1]);
  if (pid < 0) {
    ::close(sv[0]);
    return -1;
  }
  // The child watches only once it has left our session and group (and
  // goes by its own name): a group kill a moment after the first child
  // started would otherwise end the watcher before it could do its job.
  char ready = 0;
  ssize_t got;
  while ((got = ::recv(sv[0], &ready, 1, 0)) < 0 && errno == EINTR) {
  }
  if (got != 1) {
    ::close(sv[0]);
    return -1;
  }
  return sv[0];
}

void Send(int32_t op, pid_t id) {
  int fd;
  {
    std::lock_guard lock(mu);
    fd = server_end;
  }
  if (fd < 0) return;
  Message m{op, static_cast<int32_t>(id)};
  // A watcher that is gone costs no signal (MSG_NOSIGNAL), only its service.
  while (::send(fd, &m, sizeof m, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

}  // namespace

int Channel() {
  std::lock_guard lock(mu);
  if (server_end < 0 && !start_failed) {
    server_end = StartWatcher();
    start_failed = server_end < 0;
  }
  return server_end;
}

QD_RAW_CODE void Announce(int channel, Scope scope) {
  if (channel < 0) return;
  Message m{scope == Scope::kSession ? kOpSession : kOpGroup,
            static_cast<int32_t>(Call(SYS_getpid))};
  long sent;
  do {
    // No address: sendto leaves its length unread.
    sent = Call(SYS_sendto, channel, reinterpret_cast<long>(&m), sizeof m, MSG_NOSIGNAL, 0);
  } while (sent == -EINTR);
}

bool Watch(pid_t leader, Scope scope) {
  if (leader <= 0 || Channel() < 0) return false;
  Send(scope == Scope::kSession ? kOpSession : kOpGroup, leader);
  return true;
}

void Forget(pid_t leader) {
  if (leader > 0) Send(kOpForget, leader);
}

}  // namespace process::sentinel
