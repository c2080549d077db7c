#include "internal/shared/process/launch.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "internal/shared/process/lifelong.h"
#include "internal/shared/process/rawsys.h"
#include "internal/shared/process/sentinel.h"

// Starts fn(arg) in a new task whose stack ends at `stack_top`, by the
// clone system call itself: the C library's wrapper may be a sanitizer's,
// which runs its own bookkeeping in the child, wrong for one that shares the
// server's memory and runs beside its threads. The child exits with fn's
// result. Gives the pid, or -errno.
extern "C" long qd_process_raw_clone(unsigned long flags, void* stack_top, int (*fn)(void*),
                                     void* arg);
#if defined(__x86_64__)
asm(R"(
    .pushsection .text
    .globl qd_process_raw_clone
    .hidden qd_process_raw_clone
    .type qd_process_raw_clone, @function
qd_process_raw_clone:
    andq $-16, %rsi
    subq $16, %rsi
    movq %rdx, 0(%rsi)
    movq %rcx, 8(%rsi)
    xorl %edx, %edx
    xorl %r10d, %r10d
    xorl %r8d, %r8d
    movl $56, %eax
    syscall
    testq %rax, %rax
    jz 1f
    ret
1:
    xorl %ebp, %ebp
    popq %rax
    popq %rdi
    callq *%rax
    movq %rax, %rdi
    movl $60, %eax
    syscall
    hlt
    .size qd_process_raw_clone, .-qd_process_raw_clone
    .popsection
)");
#elif defined(__aarch64__)
asm(R"(
    .pushsection .text
    .globl qd_process_raw_clone
    .hidden qd_process_raw_clone
    .type qd_process_raw_clone, %function
qd_process_raw_clone:
    and x1, x1, #-16
    stp x2, x3, [x1, #-16]!
    mov x2, xzr
    mov x3, xzr
    mov x4, xzr
    mov x8, #220
    svc #0
    cbz x0, 1f
    ret
1:
    ldp x1, x0, [sp], #16
    mov x29, xzr
    mov x30, xzr
    blr x1
    mov x8, #93
    svc #0
    brk #0
    .size qd_process_raw_clone, .-qd_process_raw_clone
    .popsection
)");
#else
extern "C" long qd_process_raw_clone(unsigned long flags, void* stack_top, int (*fn)(void*),
                                     void* arg) {
  int pid = ::clone(fn, stack_top, static_cast<int>(flags), arg);
  return pid < 0 ? -errno : pid;
}
#endif

namespace process::launch {
namespace {

QD_RAW_CODE long rawClone(unsigned long flags, char* stack_top, int (*fn)(void*), void* arg) {
  return qd_process_raw_clone(flags, stack_top, fn, arg);
}

// The thread that starts every child. It is created on first use and never
// ends before the process does (its state is never freed), so no child loses
// its parent thread early. All signals stay blocked on it: a signal handler
// never runs on its stack while a child shares its memory.
class SpawningThread {
 public:
  void Run(const std::function<void()>& fn) {
    if (std::this_thread::get_id() == id_) {
      fn();
      return;
    }
    struct Task {
      const std::function<void()>* fn;
      bool done = false;
    } task{&fn};
    std::unique_lock lock(mu_);
    queue_.push_back([&task, this] {
      (*task.fn)();
      std::lock_guard l(mu_);
      task.done = true;
      done_cv_.notify_all();
    });
    work_cv_.notify_one();
    done_cv_.wait(lock, [&] { return task.done; });
  }

 private:
  friend class Lifelong<SpawningThread>;
  SpawningThread() {
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);  // inherited by the new thread
    std::thread t([this] { Loop(); });
    id_ = t.get_id();
    t.detach();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }

  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      work_cv_.wait(lock, [&] { return !queue_.empty(); });
      auto job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable work_cv_, done_cv_;
  std::deque<std::function<void()>> queue_;
  std::thread::id id_;
};

struct ChildArgs {
  const Plan* plan;
  pid_t server_pid;
  int sentinel = -1;  // the watcher the child announces its group or session to
  int err = 0;
  const char* step = "";
};

[[noreturn]] QD_RAW_CODE void exitNow(int code) {
  rawsys::Call(SYS_exit_group, code);
  __builtin_unreachable();
}

// A step of a child before its exec failed: `err` is the errno (a raw
// call's result negated).
template <typename Args>
[[noreturn]] QD_RAW_CODE void failStep(Args* a, const char* step, long err) {
  a->err = static_cast<int>(err);
  a->step = step;
  exitNow(127);
}

// The dispositions and mask a program starts with: every signal at its
// default, none blocked (the spawning thread blocks them all).
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  uint64_t mask;
};
QD_RAW_CODE void rawDefaultSignal(int sig) {
  KernelSigaction dfl;
  dfl.handler = SIG_DFL;
  dfl.flags = 0;
  dfl.restorer = nullptr;
  dfl.mask = 0;
  rawsys::Call(SYS_rt_sigaction, sig, rawsys::Arg(&dfl), 0, sizeof dfl.mask);
}
QD_RAW_CODE void rawDefaultSignals() {
  for (int sig = 1; sig < NSIG; ++sig) rawDefaultSignal(sig);  // KILL and STOP refuse; fine
}
QD_RAW_CODE void rawUnblockSignals() {
  uint64_t none = 0;
  rawsys::Call(SYS_rt_sigprocmask, SIG_SETMASK, rawsys::Arg(&none), 0, sizeof none);
}

// The highest descriptor number worth closing where close_range is missing.
QD_RAW_CODE long descriptorLimit() {
  struct rlimit rl;
  return rawsys::Call(SYS_prlimit64, 0, RLIMIT_NOFILE, 0, rawsys::Arg(&rl)) == 0 &&
                 rl.rlim_cur != RLIM_INFINITY
             ? static_cast<long>(rl.rlim_cur)
             : 65536;
}

// Runs in the child, sharing the server's memory until exec: raw system
// calls only (rawsys.h), no allocation, no locks, nothing a sanitizer sees.
QD_RAW_CODE int ChildMain(void* raw) {
  using rawsys::Arg;
  using rawsys::Call;
  auto* a = static_cast<ChildArgs*>(raw);
  const Plan& p = *a->plan;
  long rc;
  rawDefaultSignals();
  if (p.new_session) {
    if ((rc = Call(SYS_setsid)) < 0) failStep(a, "fork/exec", -rc);
  } else if (p.new_process_group) {
    if ((rc = Call(SYS_setpgid, 0, 0)) < 0) failStep(a, "fork/exec", -rc);
  }
  if (p.die_with_server) {
    if ((rc = Call(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL)) < 0) failStep(a, "fork/exec", -rc);
    // The server may have ended between the clone and the line above.
    if (Call(SYS_getppid) != a->server_pid) exitNow(127);
    // Known to the watcher before the program runs: what it starts ends
    // with the server even if the server ends before it hears of the child.
    if (a->sentinel >= 0) {
      sentinel::Announce(a->sentinel,
                         p.new_session ? sentinel::Scope::kSession : sentinel::Scope::kGroup);
    }
  }
  int first = 0;
  if (p.tty) {
    // Opened by name after setsid (and without O_NOCTTY), the terminal
    // becomes the session's controlling terminal.
    long fd = Call(SYS_openat, AT_FDCWD, Arg(p.tty), O_RDWR);
    if (fd < 0) failStep(a, "fork/exec", -fd);
    if (fd != 0) {
      if ((rc = Call(SYS_dup3, fd, 0, 0)) < 0) failStep(a, "fork/exec", -rc);
      Call(SYS_close, fd);
    }
    first = 1;
  }
  for (int i = first; i < 3; ++i) {
    rc = p.fds[i] == i ? Call(SYS_fcntl, i, F_SETFD, 0) : Call(SYS_dup3, p.fds[i], i, 0);
    if (rc < 0) failStep(a, "fork/exec", -rc);
  }
  // Every descriptor from 3 up closes on exec.
  if (Call(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (long fd = 3, max = descriptorLimit(); fd < max; ++fd) {
      Call(SYS_fcntl, fd, F_SETFD, FD_CLOEXEC);
    }
  }
  if (p.cwd && (rc = Call(SYS_chdir, Arg(p.cwd))) < 0) failStep(a, "chdir", -rc);
  rawUnblockSignals();
  rc = Call(SYS_execve, Arg(p.path), Arg(p.argv), Arg(p.envp));
  failStep(a, "fork/exec", -rc);
}

constexpr size_t kChildStack = 256 * 1024;

// ---- Owned and isolated children ----------------------------------------
//
// The init (the owner of the program's tree, in namespaces or not) shares the
// server's memory (no page is copied, however large the server is) and runs
// on a stack of its own; the program it starts shares it too until its exec,
// on a second stack, while the init waits. The spawning thread stays blocked
// until the program runs (or a step failed), so the init's system calls never
// race with it over errno; afterwards the init only makes raw system calls
// (rawsys.h) that touch no memory of the server's.

constexpr size_t kInitStack = 256 * 1024;
constexpr size_t kExecStack = 256 * 1024;
constexpr int kReportFd = 3;  // the init's report pipe; closed when the program runs
constexpr int kStatusFd = 4;  // the status pipe: the program's wait status, kLeftovers
constexpr int kFirstFreeFd = 5;
// How often the owner looks again for descendants while it ends a tree (one
// a listing missed, or that came to it while it waited).
constexpr long kSweepNanos = 10 * 1000 * 1000;

struct IsolatedArgs {
  const Plan* plan;
  int report_fd;
  int status_fd;
  char* exec_stack_top;
  long server_pid;  // the starter's pid, read before the clone
  int err = 0;
  const char* step = "";
  long edit = -1;
  pid_t program = -1;  // set by the init once the program runs
};

int writeText(const char* path, const char* text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  size_t len = 0;
  while (text[len]) ++len;
  ssize_t n = ::write(fd, text, len);
  int err = errno;
  ::close(fd);
  errno = err;
  return n == static_cast<ssize_t>(len) ? 0 : -1;
}

int writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return 0;
}

// The program, started by the init: its standard descriptors are in place.
// Raw system calls only: it runs beside the server's threads, and a
// sanitizer's bookkeeping must not run in it.
QD_RAW_CODE int isolatedExecMain(void* raw) {
  using rawsys::Call;
  auto* a = static_cast<IsolatedArgs*>(raw);
  const Plan& p = *a->plan;
  long rc;
  rawDefaultSignals();
  // In namespaces the program stays in the init's group; otherwise it leads
  // a group or session of its own, apart from its owner, so that what it
  // sends to its own group never reaches the owner.
  if (!p.isolation) {
    if (p.new_session) {
      if ((rc = Call(SYS_setsid)) < 0) failStep(a, "fork/exec", -rc);
      if (p.tty && (rc = Call(SYS_ioctl, 0, TIOCSCTTY, 0)) < 0) failStep(a, "fork/exec", -rc);
    } else if ((rc = Call(SYS_setpgid, 0, 0)) < 0) {
      failStep(a, "fork/exec", -rc);
    }
  }
  if ((rc = Call(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL)) < 0) failStep(a, "fork/exec", -rc);
  if (p.cwd && (rc = Call(SYS_chdir, rawsys::Arg(p.cwd))) < 0) failStep(a, "chdir", -rc);
  rawUnblockSignals();
  rc = Call(SYS_execve, rawsys::Arg(p.path), rawsys::Arg(p.argv), rawsys::Arg(p.envp));
  failStep(a, "fork/exec", -rc);
}

int mountOverlay(const Isolation& iso) {
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return -1;
  for (size_t i = 0; i < iso.n_mounts; ++i) {
    const Isolation::Mount& m = iso.mounts[i];
    int rc = -1;
    for (const char* opts : m.options) {
      if (!opts) break;
      rc = ::mount("overlay", m.target, "overlay", 0, opts);
      if (rc == 0 || errno != EINVAL) break;
    }
    if (rc != 0) return -1;
    // An overlay whose work folder is unusable mounts read-only instead of
    // failing: no use for tests that write.
    struct statvfs vfs;
    if (::statvfs(m.target, &vfs) != 0) return -1;
    if (vfs.f_flag & ST_RDONLY) {
      errno = EROFS;
      return -1;
    }
  }
  return 0;
}

// Writes the edits through the mounted overlay: 0, or -1 with errno set and
// the failed edit's index in `a.edit` (-1 for a folder).
int writeEdits(IsolatedArgs& a, const Isolation& iso) {
  for (size_t i = 0; i < iso.n_dirs; ++i) {
    if (::mkdir(iso.dirs[i], 0755) != 0 && errno != EEXIST) return -1;
  }
  for (size_t i = 0; i < iso.n_edits; ++i) {
    const Isolation::Edit& e = iso.edits[i];
    a.edit = static_cast<long>(i);
    if (e.remove) {
      if (::unlink(e.path) != 0 && errno != ENOENT) return -1;
      continue;
    }
    // Never blocks (a pipe without a reader) and writes regular files only.
    int fd = ::open(e.path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    struct stat st;
    int bad = ::fstat(fd, &st) != 0 ? errno : (S_ISREG(st.st_mode) ? 0 : EINVAL);
    if (bad != 0) {
      ::close(fd);
      errno = bad;
      return -1;
    }
    int rc = ::ftruncate(fd, 0) == 0 && writeAll(fd, e.data, e.size) == 0 ? 0 : -1;
    int err = errno;
    if (::close(fd) != 0 && rc == 0) return -1;
    errno = err;
    if (rc != 0) return -1;
  }
  a.edit = -1;
  return 0;
}

// ---- The owner, once the program runs: raw system calls only -----------

using rawsys::Arg;
using rawsys::Call;

// The owner's state, on its own stack.
struct Owner {
  long program;       // the program's pid as the owner sees it
  long server;        // the server's pid as the owner sees it (0 inside namespaces)
  bool in_namespace;  // the init of a pid namespace
  bool ends_with_program;
  bool reported = false;
  int status = 0;  // the program's wait status, once reported
};

constexpr uint64_t sigBit(int sig) { return uint64_t{1} << (sig - 1); }

// Waits for SIGTERM or SIGCHLD (both blocked, so neither is lost), at most
// `nanos` when not negative; the signal, or 0.
QD_RAW_CODE long awaitSignal(siginfo_t& info, long nanos) {
  uint64_t set = sigBit(SIGTERM) | sigBit(SIGCHLD);
  struct timespec ts = {0, nanos};
  long got = Call(SYS_rt_sigtimedwait, Arg(&set), Arg(&info), nanos < 0 ? 0 : Arg(&ts), sizeof set);
  return got > 0 ? got : 0;
}

// The wait status a waitid report stands for.
QD_RAW_CODE int waitStatus(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return (info.si_status & 0xff) << 8;
  int st = info.si_status & 0x7f;
  return info.si_code == CLD_DUMPED ? st | 0x80 : st;
}

// Reaps every child that has ended; false once no child is left. The
// program's status goes to the caller before the program is reaped, so its
// pid (and process group) stay taken until the caller knows.
QD_RAW_CODE bool reapEnded(Owner& o) {
  for (;;) {
    siginfo_t info;
    info.si_pid = 0;
    long r = Call(SYS_waitid, P_ALL, 0, Arg(&info), WEXITED | WNOHANG | WNOWAIT | __WALL, 0);
    if (r == -EINTR) continue;
    if (r < 0) return false;
    if (info.si_pid == 0) return true;
    if (info.si_pid == o.program && !o.reported) {
      o.status = waitStatus(info);
      o.reported = true;
      Call(SYS_write, kStatusFd, Arg(&o.status), sizeof o.status);
    }
    Call(SYS_wait4, info.si_pid, 0, __WALL, 0);
  }
}

// SIGKILL to every child: from the kernel's list of them, else from a scan
// of /proc.
struct ParentSweep {
  long parent;
  QD_RAW_CODE void operator()(int32_t pid, const char* pid_text) const {
    rawsys::StatIds ids;
    if (rawsys::ReadStatIds(pid_text, ids) && ids.ppid == parent) Call(SYS_kill, pid, SIGKILL);
  }
};
QD_RAW_CODE void killChildren() {
  long fd = Call(SYS_openat, AT_FDCWD, Arg("/proc/thread-self/children"), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    ParentSweep sweep{Call(SYS_getpid)};
    rawsys::ForEachProcess(sweep);
    return;
  }
  char buf[1024];
  long pid = 0;
  bool digits = false;
  for (;;) {
    long n = Call(SYS_read, fd, Arg(buf), sizeof buf);
    if (n == -EINTR) continue;
    if (n <= 0) break;
    for (long i = 0; i < n; ++i) {
      if (buf[i] >= '0' && buf[i] <= '9') {
        pid = pid * 10 + (buf[i] - '0');
        digits = true;
        continue;
      }
      if (digits && pid > 0) Call(SYS_kill, pid, SIGKILL);
      pid = 0;
      digits = false;
    }
  }
  if (digits && pid > 0) Call(SYS_kill, pid, SIGKILL);
  Call(SYS_close, fd);
}

[[noreturn]] QD_RAW_CODE void exitWith(const Owner& o) {
  int code = 127;
  if (o.reported) code = WIFEXITED(o.status) ? WEXITSTATUS(o.status) : 128 + WTERMSIG(o.status);
  Call(SYS_exit_group, code);
  __builtin_unreachable();
}

// Kills and reaps every descendant, then exits. A killed child's own
// children come to the owner as it dies, so the killing is repeated until
// no child is left.
[[noreturn]] QD_RAW_CODE void endTree(Owner& o) {
  for (;;) {
    if (o.in_namespace) {
      Call(SYS_kill, -1, SIGKILL);  // everything in the namespace but its init
    } else {
      killChildren();
    }
    if (!reapEnded(o)) break;
    siginfo_t info;
    awaitSignal(info, kSweepNanos);
  }
  exitWith(o);
}

// Reaps what ends until the tree is empty (then exits), the program ends
// when the tree is to end with it, or the server ends or asks for the end.
// Once the program has ended, the server learns whether the owner runs on
// (kLeftovers) or exits now (end of file), so that it reaps an owner that
// exits at once with the time the tree spent.
[[noreturn]] QD_RAW_CODE void ownTree(Owner& o) {
  bool told = false;
  for (;;) {
    bool left = reapEnded(o);
    if (o.reported && o.ends_with_program) endTree(o);
    if (!left) exitWith(o);
    if (o.reported && !told) {
      int leftovers = kLeftovers;
      Call(SYS_write, kStatusFd, Arg(&leftovers), sizeof leftovers);
      Call(SYS_close, kStatusFd);
      told = true;
    }
    siginfo_t info;
    long sig = awaitSignal(info, -1);
    // Only the server asks (its parent-death signal, or a kill when a run
    // is cancelled); what the tree itself sends is no request.
    if (sig == SIGTERM && info.si_code == SI_USER && info.si_pid == o.server) endTree(o);
    if (!o.in_namespace && Call(SYS_getppid) != o.server) endTree(o);
  }
}

// The init: the owner of the program's tree, in namespaces of its own or
// not. Raw system calls, as in the program before its exec; only the steps
// of the namespaces (mount and edits) use the C library.
QD_RAW_CODE int isolatedInitMain(void* raw) {
  auto* a = static_cast<IsolatedArgs*>(raw);
  const Plan& p = *a->plan;
  const Isolation* iso = p.isolation;
  long rc;
  if ((rc = Call(SYS_setpgid, 0, 0)) < 0) failStep(a, "fork/exec", -rc);
  // A name of its own (the command line is the server's, whose memory it
  // shares), so that it is told apart from the server.
  Call(SYS_prctl, PR_SET_NAME, Arg("qd-owner"));
  // Only what the program needs stays open: its three streams and the
  // report pipe (closed on exec), and the owner's status pipe; the server's
  // other descriptors go.
  for (int i = 0; i < 3; ++i) {
    rc = p.fds[i] == i ? Call(SYS_fcntl, i, F_SETFD, 0) : Call(SYS_dup3, p.fds[i], i, 0);
    if (rc < 0) failStep(a, "fork/exec", -rc);
  }
  if ((rc = Call(SYS_dup3, a->report_fd, kReportFd, O_CLOEXEC)) < 0 ||
      (rc = Call(SYS_dup3, a->status_fd, kStatusFd, O_CLOEXEC)) < 0) {
    failStep(a, "fork/exec", -rc);
  }
  if (Call(SYS_close_range, kFirstFreeFd, ~0U, 0) != 0) {
    for (long fd = kFirstFreeFd, max = descriptorLimit(); fd < max; ++fd) Call(SYS_close, fd);
  }
  // Orphans of the tree (background jobs, setsid, double forks) come to the
  // owner, not to the system's init.
  if ((rc = Call(SYS_prctl, PR_SET_CHILD_SUBREAPER, 1)) < 0) failStep(a, "fork/exec", -rc);
  // Signals stay blocked, as on the spawning thread: the owner takes SIGTERM
  // and SIGCHLD with sigtimedwait. SIGCHLD at its default disposition, so
  // that whatever the server set for it never takes an end from wait.
  rawDefaultSignal(SIGCHLD);
  // In namespaces the kernel ends everything with the init; without them
  // the owner ends the tree itself.
  if ((rc = Call(SYS_prctl, PR_SET_PDEATHSIG, iso ? SIGKILL : kEndTreeSignal)) < 0) {
    failStep(a, "fork/exec", -rc);
  }
  // The server may have ended before the line above: then the owner has
  // another parent (outside namespaces), or nobody reads the report pipe any
  // more.
  if (!iso && Call(SYS_getppid) != a->server_pid) exitNow(127);
  struct pollfd pfd = {kReportFd, POLLOUT, 0};
  struct timespec now = {0, 0};
  if (Call(SYS_ppoll, Arg(&pfd), 1, Arg(&now), 0, sizeof(uint64_t)) == 1 &&
      (pfd.revents & POLLERR)) {
    exitNow(127);
  }

  if (iso) {
    if (writeText("/proc/self/setgroups", "deny") != 0 ||
        writeText("/proc/self/uid_map", iso->uid_map) != 0 ||
        writeText("/proc/self/gid_map", iso->gid_map) != 0) {
      failStep(a, "namespaces", errno);
    }
    if (mountOverlay(*iso) != 0) failStep(a, "mount", errno);
    if (writeEdits(*a, *iso) != 0) failStep(a, "edit", errno);
  }

  // CLONE_VFORK: this init sleeps until the program has called exec.
  long child = rawClone(CLONE_VM | CLONE_VFORK | SIGCHLD, a->exec_stack_top, isolatedExecMain, a);
  if (child < 0) failStep(a, "fork/exec", -child);
  if (a->err != 0) {
    // Reported by the program's side; it is reaped here, not by pid 1.
    Call(SYS_wait4, child, 0, __WALL, 0);
    exitNow(127);
  }
  // The server as the starter named it: asking for the parent now would
  // name whoever adopted the owner if the server ended while the program
  // started, and the end it signalled would be taken for nobody's.
  Owner o{.program = child,
          .server = iso ? 0 : a->server_pid,
          .in_namespace = Call(SYS_getpid) == 1,
          .ends_with_program = iso != nullptr || p.ends_with_program};
  a->program = static_cast<pid_t>(child);
  // From here on `a` belongs to the starter again.
  Call(SYS_close, kReportFd);
  // The owner holds none of the program's streams: a pipe ends when the
  // tree lets go of it.
  for (int i = 0; i < 3; ++i) Call(SYS_close, i);
  ownTree(o);
}

Outcome startIsolated(const Plan& plan) {
  Outcome out;
  OnSpawningThread([&] {
    const size_t size = kExecStack + kInitStack;
    void* mem = ::mmap(nullptr, size, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mem == MAP_FAILED) {
      out.err = errno;
      out.step = "fork/exec";
      return;
    }
    auto unmap = [size](void* m) { ::munmap(m, size); };
    std::shared_ptr<void> stacks(mem, unmap);
    // The init moves the write ends to 3 and 4: they must not sit where the
    // program's streams or the other pipe go.
    int report[2] = {-1, -1}, status[2] = {-1, -1};
    auto close_pipes = [&] {
      for (int fd : {report[0], report[1], status[0], status[1]}) {
        if (fd >= 0) ::close(fd);
      }
    };
    auto lift = [](int& fd) {
      if (fd >= kFirstFreeFd) return true;
      int up = ::fcntl(fd, F_DUPFD_CLOEXEC, kFirstFreeFd);
      int err = errno;
      ::close(fd);
      fd = up;
      errno = err;
      return up >= 0;
    };
    if (::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(status, O_CLOEXEC | O_NONBLOCK) != 0 ||
        !lift(report[1]) || !lift(status[1])) {
      out.err = errno;
      out.step = "fork/exec";
      close_pipes();
      return;
    }
    IsolatedArgs args{&plan, report[1], status[1], static_cast<char*>(mem) + kExecStack,
                      ::getpid()};
    int flags = CLONE_VM | SIGCHLD;
    if (plan.isolation) flags |= CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWPID;
    long started = rawClone(flags, static_cast<char*>(mem) + size, isolatedInitMain, &args);
    pid_t pid = started < 0 ? -1 : static_cast<pid_t>(started);
    int clone_err = started < 0 ? static_cast<int>(-started) : 0;
    ::close(report[1]);
    ::close(status[1]);
    report[1] = status[1] = -1;
    if (pid < 0) {
      close_pipes();
      out.err = clone_err;
      out.step = plan.isolation ? "namespaces" : "fork/exec";
      return;
    }
    // End of file: the program runs, or the init gave up.
    char c;
    while (::read(report[0], &c, 1) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    report[0] = -1;
    if (args.err != 0) {
      close_pipes();
      int st;
      while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
      out.err = args.err;
      out.step = args.step;
      out.edit = args.edit;
      return;
    }
    out.pid = pid;
    out.program = plan.isolation ? pid : args.program;
    out.status_fd = status[0];
    out.keep = std::move(stacks);
  });
  return out;
}

}  // namespace

void OnSpawningThread(const std::function<void()>& fn) { Lifelong<SpawningThread>::Get().Run(fn); }

Outcome Start(const Plan& plan) {
  if (plan.isolation || plan.owned) return startIsolated(plan);
  Outcome out;
  OnSpawningThread([&] {
    void* stack = ::mmap(nullptr, kChildStack, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) {
      out.err = errno;
      out.step = "fork/exec";
      return;
    }
    ChildArgs args{&plan, ::getpid()};
    if (plan.die_with_server && (plan.new_session || plan.new_process_group)) {
      args.sentinel = sentinel::Channel();
    }
    // CLONE_VFORK: this thread sleeps until the child has called exec or
    // exited, so the child's report below is complete when clone returns.
    long started = rawClone(CLONE_VM | CLONE_VFORK | SIGCHLD,
                            static_cast<char*>(stack) + kChildStack, ChildMain, &args);
    pid_t pid = started < 0 ? -1 : static_cast<pid_t>(started);
    int clone_err = started < 0 ? static_cast<int>(-started) : 0;
    ::munmap(stack, kChildStack);
    if (pid < 0) {
      out.err = clone_err;
      out.step = "fork/exec";
      return;
    }
    if (args.err != 0) {
      // A child that announced itself to the watcher and then failed is
      // forgotten before it is reaped: its id must not stay listed for
      // whatever takes the pid next.
      if (args.sentinel >= 0) sentinel::Forget(pid);
      int st;
      while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
      out.err = args.err;
      out.step = args.step;
      return;
    }
    out.pid = pid;
    // What the child starts in its group or session ends with the server too.
    if (plan.die_with_server && (plan.new_session || plan.new_process_group)) {
      out.watched = sentinel::Watch(
          pid, plan.new_session ? sentinel::Scope::kSession : sentinel::Scope::kGroup);
    }
  });
  return out;
}

}  // namespace process::launch
