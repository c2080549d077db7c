/*
 * Reaps adopted children on one background thread and releases the memory each runs on afterwards.
 * Adopt lists a child under the mutex, then writes to an eventfd. Loop sleeps in poll on that
 * eventfd and the listed pidfds, without the mutex, and on waking tries every listed child with a
 * non-blocking waitpid.
 */
#include "internal/shared/process/reaper.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/shared/process/lifelong.h"

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif

namespace process::reaper {
namespace {

// Without pidfds (kernels before 5.3) the adopted are looked at this often.
constexpr int kPollMillis = 1000;

// One thread for the life of the process (Lifelong), like the spawning
// thread.
class Reaper {
 public:
  void Adopt(pid_t pid, std::shared_ptr<void> keep) {
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    {
      std::lock_guard lock(mu_);
      adopted_.push_back({pid, pidfd, std::move(keep)});
    }
    // The entry is listed before this write, so the woken loop finds it and polls its pidfd from
    // the next round on.
    uint64_t one = 1;
    ssize_t ignored = ::write(wake_, &one, sizeof one);
    (void)ignored;
  }

 private:
  friend class Lifelong<Reaper>;
  struct Adopted {
    pid_t pid;
    int pidfd;  // -1 without pidfds
    std::shared_ptr<void> keep;
  };

  Reaper() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);  // inherited by the new thread
    // Started in the constructor's body, when the list and mutex already exist.
    std::thread([this] { Loop(); }).detach();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }

  void Loop() {
    std::vector<pollfd> fds;
    for (;;) {
      bool blind = wake_ < 0;
      fds.assign(1, pollfd{wake_, POLLIN, 0});
      {
        std::lock_guard lock(mu_);
        for (const auto& a : adopted_) {
          if (a.pidfd >= 0) {
            fds.push_back({a.pidfd, POLLIN, 0});
          } else {
            // One child without a pidfd is enough to give poll its 1000 ms timeout.
            blind = true;
          }
        }
      }
      if (::poll(fds.data(), fds.size(), blind ? kPollMillis : -1) < 0 && errno != EINTR) {
        ::usleep(kPollMillis * 1000);
      }
      uint64_t n;
      while (wake_ >= 0 && ::read(wake_, &n, sizeof n) > 0) {
      }
      std::lock_guard lock(mu_);
      std::erase_if(adopted_, [](Adopted& a) {
        int st;
        pid_t r = ::waitpid(a.pid, &st, WNOHANG);
        // 0 means the child still runs, so its entry stays. A reaped pid, or an error such as
        // ECHILD, drops the entry and its `keep`.
        if (r == 0 || (r < 0 && errno == EINTR)) return false;
        if (a.pidfd >= 0) ::close(a.pidfd);
        return true;
      });
    }
  }

  int wake_;
  std::mutex mu_;
  std::vector<Adopted> adopted_;
};

}  // namespace

void Adopt(pid_t pid, std::shared_ptr<void> keep) {
  Lifelong<Reaper>::Get().Adopt(pid, std::move(keep));
}

}  // namespace process::reaper
