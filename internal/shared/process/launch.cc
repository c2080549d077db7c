#include "internal/shared/process/launch.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "internal/shared/process/sentinel.h"

namespace process::launch {
namespace {

// The thread that starts every child. It is created on first use and never
// ends before the process does (its state is never freed), so no child loses
// its parent thread early. All signals stay blocked on it: a signal handler
// never runs on its stack while a child shares its memory.
class SpawningThread {
 public:
  static SpawningThread& Get() {
    static std::once_flag registered;
    std::call_once(registered, [] {
      // A forked copy of the server has no spawning thread: it starts its own.
      pthread_atfork(nullptr, nullptr, [] { instance_ = nullptr; });
    });
    SpawningThread* current = instance_.load();
    if (!current) {
      auto* made = new SpawningThread();
      // Two first callers may race; the loser's thread stays idle for good.
      current = instance_.compare_exchange_strong(current, made) ? made : current;
    }
    return *current;
  }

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

  static inline std::atomic<SpawningThread*> instance_{nullptr};

  std::mutex mu_;
  std::condition_variable work_cv_, done_cv_;
  std::deque<std::function<void()>> queue_;
  std::thread::id id_;
};

struct ChildArgs {
  const Plan* plan;
  pid_t server_pid;
  int err = 0;
  const char* step = "";
};

// Marks every descriptor from 3 up close-on-exec (close_range where the
// kernel has it, else one by one up to the descriptor limit).
void CloseOnExecFrom3() {
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  struct rlimit rl;
  long max = (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
                 ? static_cast<long>(rl.rlim_cur)
                 : 65536;
  for (long fd = 3; fd < max; ++fd) ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
}

// Runs in the child, sharing the server's memory until exec: system calls
// only, no allocation, no locks.
int ChildMain(void* raw) {
  auto* a = static_cast<ChildArgs*>(raw);
  const Plan& p = *a->plan;
  auto fail = [a](const char* step) {
    a->err = errno;
    a->step = step;
    ::_exit(127);
  };
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s) ::sigaction(s, &dfl, nullptr);
  if (p.new_session) {
    if (::setsid() < 0) fail("fork/exec");
  } else if (p.new_process_group) {
    if (::setpgid(0, 0) < 0) fail("fork/exec");
  }
  if (p.die_with_server) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail("fork/exec");
    // The server may have ended between the clone and the line above.
    if (::getppid() != a->server_pid) ::_exit(127);
  }
  int first = 0;
  if (p.tty) {
    // Opened by name after setsid (and without O_NOCTTY), the terminal
    // becomes the session's controlling terminal.
    int fd = ::open(p.tty, O_RDWR);
    if (fd < 0) fail("fork/exec");
    if (fd != 0) {
      if (::dup2(fd, 0) < 0) fail("fork/exec");
      ::close(fd);
    }
    first = 1;
  }
  for (int i = first; i < 3; ++i) {
    if (p.fds[i] == i) {
      if (::fcntl(i, F_SETFD, 0) < 0) fail("fork/exec");
    } else if (::dup2(p.fds[i], i) < 0) {
      fail("fork/exec");
    }
  }
  CloseOnExecFrom3();
  if (p.cwd && ::chdir(p.cwd) != 0) fail("chdir");
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(p.path, p.argv, p.envp);
  fail("fork/exec");
  return 127;
}

constexpr size_t kChildStack = 256 * 1024;

}  // namespace

void OnSpawningThread(const std::function<void()>& fn) { SpawningThread::Get().Run(fn); }

Outcome Start(const Plan& plan) {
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
    // CLONE_VFORK: this thread sleeps until the child has called exec or
    // exited, so the child's report below is complete when clone returns.
    pid_t pid = ::clone(ChildMain, static_cast<char*>(stack) + kChildStack,
                        CLONE_VM | CLONE_VFORK | SIGCHLD, &args);
    int clone_err = errno;
    ::munmap(stack, kChildStack);
    if (pid < 0) {
      out.err = clone_err;
      out.step = "fork/exec";
      return;
    }
    if (args.err != 0) {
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
