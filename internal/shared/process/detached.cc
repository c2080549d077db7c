// The detached start: a double fork, so the program is a child of init and
// never a zombie of ours.
#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "internal/shared/process/process.h"

namespace process {

core::Status SpawnDetached(const std::string& exe, const std::vector<std::string>& args,
                           const std::vector<std::string>& env, int fd3) {
  // Everything is prepared before fork: after it only async-signal-safe
  // calls are made.
  std::vector<std::string> argv_s{exe};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = env;
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull < 0) return core::Fail(core::ErrnoError("open", "/dev/null", errno));
  int fail[2];
  if (::pipe2(fail, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(devnull);
    return core::Fail(core::ErrnoError("pipe", "", e));
  }

  // Fork twice: the middle process exits at once, so the program is
  // adopted by init and nobody here has to wait for it.
  pid_t mid = ::fork();
  if (mid < 0) {
    int e = errno;
    ::close(devnull);
    ::close(fail[0]);
    ::close(fail[1]);
    return core::Fail(core::ErrnoError("fork", "", e));
  }
  if (mid == 0) {
    auto die = [&] {
      int e = errno;
      ssize_t ignored = ::write(fail[1], &e, sizeof e);
      (void)ignored;
      ::_exit(127);
    };
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; ++s) ::sigaction(s, &sa, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (::setsid() < 0) die();
    pid_t pid = ::fork();
    if (pid < 0) die();
    if (pid > 0) ::_exit(0);
    for (int fd = 0; fd < 3; ++fd) {
      if (::dup2(devnull, fd) < 0) die();
    }
    unsigned first_closed = 3;
    if (fd3 >= 0) {
      // dup2 onto itself keeps close-on-exec; clear it by hand then.
      if (fd3 == 3 ? ::fcntl(3, F_SETFD, 0) < 0 : ::dup2(fd3, 3) < 0) die();
      first_closed = 4;
    }
    ::syscall(SYS_close_range, first_closed, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execve(argv[0], argv.data(), envp.data());
    die();
  }

  ::close(devnull);
  ::close(fail[1]);
  int status = 0;
  while (::waitpid(mid, &status, 0) < 0 && errno == EINTR) {
  }
  // The pipe closes when the program has started (close-on-exec) or
  // carries the errno of the step that failed.
  int err = 0;
  ssize_t n;
  do {
    n = ::read(fail[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  ::close(fail[0]);
  if (n == static_cast<ssize_t>(sizeof err)) {
    return core::Fail(core::ErrnoError("fork/exec", exe, err));
  }
  return {};
}

}  // namespace process
