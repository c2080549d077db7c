#include "internal/shared/process/reaper.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

namespace process::reaper {
namespace {

// Without pidfds (kernels before 5.3) the adopted are looked at this often.
constexpr int kPollMillis = 1000;

// One thread for the life of the process, like the spawning thread: it
// holds nothing but its own state, which is never freed.
class Reaper {
 public:
  static Reaper& Get() {
    static std::once_flag registered;
    std::call_once(registered, [] {
      // A forked copy of the server has none of our children.
      pthread_atfork(nullptr, nullptr, [] { instance_ = nullptr; });
    });
    Reaper* current = instance_.load();
    if (!current) {
      auto* made = new Reaper();
      current = instance_.compare_exchange_strong(current, made) ? made : current;
    }
    return *current;
  }

  void Adopt(pid_t pid, std::shared_ptr<void> keep) {
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    {
      std::lock_guard lock(mu_);
      adopted_.push_back({pid, pidfd, std::move(keep)});
    }
    uint64_t one = 1;
    ssize_t ignored = ::write(wake_, &one, sizeof one);
    (void)ignored;
  }

 private:
  struct Adopted {
    pid_t pid;
    int pidfd;  // -1 without pidfds
    std::shared_ptr<void> keep;
  };

  Reaper() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);  // inherited by the new thread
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
        if (r == 0 || (r < 0 && errno == EINTR)) return false;
        if (a.pidfd >= 0) ::close(a.pidfd);
        return true;
      });
    }
  }

  static inline std::atomic<Reaper*> instance_{nullptr};

  int wake_;
  std::mutex mu_;
  std::vector<Adopted> adopted_;
};

}  // namespace

void Adopt(pid_t pid, std::shared_ptr<void> keep) { Reaper::Get().Adopt(pid, std::move(keep)); }

}  // namespace process::reaper
