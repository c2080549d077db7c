#include "internal/shared/core/last_words.h"

#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "internal/shared/core/log.h"

namespace core {
namespace {

// Every signal whose default action ends the process, but SIGKILL and
// SIGSTOP (which cannot be caught) and the real-time ones (the C library's
// own among them).
constexpr int kEndingSignals[] = {SIGHUP,  SIGINT,  SIGQUIT,   SIGILL,  SIGTRAP, SIGABRT,
                                  SIGBUS,  SIGFPE,  SIGUSR1,   SIGSEGV, SIGUSR2, SIGPIPE,
                                  SIGALRM, SIGTERM, SIGSTKFLT, SIGXCPU, SIGXFSZ, SIGVTALRM,
                                  SIGPROF, SIGIO,   SIGPWR,    SIGSYS};

// Set once at install; read by the handlers.
char g_name[64];
long g_utc_offset = 0;  // seconds east of UTC when installed
// A line of an end was written (by a handler or by the program's own end).
std::atomic<bool> g_said{false};
std::atomic<bool> g_done{false};

alignas(16) char g_main_alt_stack[64 * 1024];

// A line built without allocating, for handlers.
class Line {
 public:
  void Add(std::string_view s) {
    size_t k = std::min(s.size(), sizeof buf_ - 1 - n_);
    std::memcpy(buf_ + n_, s.data(), k);
    n_ += k;
  }
  void AddC(const char* s) { Add(std::string_view(s, std::strlen(s))); }
  void AddNum(unsigned long long v, int width = 1) {
    char d[24];
    int k = 0;
    do {
      d[k++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v > 0 || k < width);
    while (k > 0) Add(std::string_view(&d[--k], 1));
  }
  void AddHex(uintptr_t v) {
    Add("0x");
    char d[20];
    int k = 0;
    do {
      d[k++] = "0123456789abcdef"[v & 15];
      v >>= 4;
    } while (v > 0);
    while (k > 0) Add(std::string_view(&d[--k], 1));
  }
  // The log's date and time prefix ("2006/01/02 15:04:05 "), local time as
  // it was offset from UTC at install.
  void AddStamp() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    long long t = static_cast<long long>(ts.tv_sec) + g_utc_offset;
    long long days = t / 86400;
    long long secs = t % 86400;
    if (secs < 0) secs += 86400, --days;
    // Civil date from days since 1970-01-01 (proleptic Gregorian).
    long long z = days + 719468;
    long long era = (z >= 0 ? z : z - 146096) / 146097;
    long long doe = z - era * 146097;
    long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long y = yoe + era * 400;
    long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    long long mp = (5 * doy + 2) / 153;
    long long d = doy - (153 * mp + 2) / 5 + 1;
    long long m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2) ++y;
    AddNum(static_cast<unsigned long long>(y), 4);
    Add("/");
    AddNum(static_cast<unsigned long long>(m), 2);
    Add("/");
    AddNum(static_cast<unsigned long long>(d), 2);
    Add(" ");
    AddNum(static_cast<unsigned long long>(secs / 3600), 2);
    Add(":");
    AddNum(static_cast<unsigned long long>(secs / 60 % 60), 2);
    Add(":");
    AddNum(static_cast<unsigned long long>(secs % 60), 2);
    Add(" ");
  }
  void Write() {
    if (n_ == sizeof buf_ - 1) buf_[n_ - 1] = '\n';
    size_t off = 0;
    while (off < n_) {
      ssize_t w = ::write(STDERR_FILENO, buf_ + off, n_ - off);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return;
      off += static_cast<size_t>(w);
    }
  }

 private:
  char buf_[1024];
  size_t n_ = 0;
};

const char* SignalName(int sig) {
  switch (sig) {
    case SIGHUP:
      return "SIGHUP";
    case SIGINT:
      return "SIGINT";
    case SIGQUIT:
      return "SIGQUIT";
    case SIGILL:
      return "SIGILL";
    case SIGTRAP:
      return "SIGTRAP";
    case SIGABRT:
      return "SIGABRT";
    case SIGBUS:
      return "SIGBUS";
    case SIGFPE:
      return "SIGFPE";
    case SIGUSR1:
      return "SIGUSR1";
    case SIGSEGV:
      return "SIGSEGV";
    case SIGUSR2:
      return "SIGUSR2";
    case SIGPIPE:
      return "SIGPIPE";
    case SIGALRM:
      return "SIGALRM";
    case SIGTERM:
      return "SIGTERM";
    case SIGSTKFLT:
      return "SIGSTKFLT";
    case SIGXCPU:
      return "SIGXCPU";
    case SIGXFSZ:
      return "SIGXFSZ";
    case SIGVTALRM:
      return "SIGVTALRM";
    case SIGPROF:
      return "SIGPROF";
    case SIGIO:
      return "SIGIO";
    case SIGPWR:
      return "SIGPWR";
    case SIGSYS:
      return "SIGSYS";
    default:
      return "a signal";
  }
}

// A fault of the instruction at hand: it happens again when the handler
// returns.
bool IsFault(int sig, const siginfo_t* info) {
  return info && info->si_code > 0 &&
         (sig == SIGSEGV || sig == SIGBUS || sig == SIGILL || sig == SIGFPE);
}

void Begin(Line& l) {
  l.AddStamp();
  l.AddC(g_name);
  l.Add(" (pid ");
  l.AddNum(static_cast<unsigned long long>(::getpid()));
  l.Add("): ");
}

extern "C" void OnEndingSignal(int sig, siginfo_t* info, void*) {
  const int saved = errno;
  if (!g_said.exchange(true)) {
    WriteWaitingLogLinesNow();
    Line l;
    Begin(l);
    l.Add("ended by signal ");
    l.AddC(SignalName(sig));
    if (IsFault(sig, info)) {
      l.Add(" (");
      l.Add(sig == SIGSEGV || sig == SIGBUS ? "a bad memory access at "
                                            : "a fault of the instruction at ");
      l.AddHex(reinterpret_cast<uintptr_t>(info->si_addr));
      l.Add(")");
    } else if (info && info->si_code <= 0) {
      if (info->si_pid == ::getpid()) {
        l.Add(sig == SIGABRT ? " (an abort of the program itself)"
                             : " (sent by the program itself)");
      } else {
        l.Add(" (sent by pid ");
        l.AddNum(static_cast<unsigned long long>(info->si_pid));
        l.Add(", uid ");
        l.AddNum(static_cast<unsigned long long>(info->si_uid));
        l.Add(")");
      }
    }
    l.Add("\n");
    l.Write();
  }
  // The default action is back (SA_RESETHAND): a fault comes again as the
  // handler returns; anything else is sent again, to be taken once the
  // handler has returned.
  if (!IsFault(sig, info)) ::syscall(SYS_tgkill, ::getpid(), ::syscall(SYS_gettid), sig);
  errno = saved;
}

[[noreturn]] void OnTerminate() {
  if (!g_said.exchange(true)) {
    WriteWaitingLogLinesNow();
    Line l;
    Begin(l);
    if (std::exception_ptr e = std::current_exception()) {
      try {
        std::rethrow_exception(e);
      } catch (const std::bad_alloc& x) {
        l.Add("ended: an allocation failed and nothing caught it (");
        l.AddC(x.what());
        l.Add(")");
      } catch (const std::exception& x) {
        l.Add("ended: an exception escaped: ");
        l.AddC(x.what());
      } catch (...) {
        l.Add("ended: an exception of an unknown type escaped");
      }
    } else {
      l.Add("ended: std::terminate was called");
    }
    l.Add("\n");
    l.Write();
  }
  std::abort();
}

void OnExit() {
  if (g_done.load() || g_said.exchange(true)) return;
  WriteWaitingLogLinesNow();
  Line l;
  Begin(l);
  l.Add("ended: exit() was called before the program was done\n");
  l.Write();
}

}  // namespace

void SayHowTheProcessEnds(std::string_view name) {
  size_t n = std::min(name.size(), sizeof g_name - 1);
  std::memcpy(g_name, name.data(), n);
  g_name[n] = '\0';
  time_t now = ::time(nullptr);
  tm local{};
  if (::localtime_r(&now, &local)) g_utc_offset = local.tm_gmtoff;

  stack_t alt{};
  alt.ss_sp = g_main_alt_stack;
  alt.ss_size = sizeof g_main_alt_stack;
  (void)::sigaltstack(&alt, nullptr);
  for (int sig : kEndingSignals) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) != 0) continue;
    if ((old.sa_flags & SA_SIGINFO) || old.sa_handler != SIG_DFL) continue;
    struct sigaction sa {};
    sa.sa_sigaction = OnEndingSignal;
    sa.sa_flags = SA_SIGINFO | SA_RESETHAND | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    (void)::sigaction(sig, &sa, nullptr);
  }
  std::set_terminate(OnTerminate);
  std::atexit(OnExit);
}

void SayTheProcessEnds(std::string_view how) {
  g_done = true;
  Logf("{}: {}", std::string_view(g_name), how);
  FlushLog();
}

}  // namespace core
