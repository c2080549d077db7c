#include "internal/shared/process/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "internal/shared/core/environ.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/process/cpu_meter.h"
#include "internal/shared/process/launch.h"
#include "internal/shared/process/reaper.h"
#include "internal/shared/process/sentinel.h"

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif

namespace process {
namespace {

// Without pidfds (kernels before 5.3) AwaitEnd looks this often.
constexpr std::chrono::milliseconds kAwaitEndPoll{10};

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A source for the child's 0, 1 or 2 that itself sits on one of those
// numbers (but not its own) is copied above 2 first, so that the three dup2
// actions never overwrite a source still to come. Gives 0 or an errno.
int LiftLowFds(int (&fds)[3], std::vector<int>& moved) {
  for (int i = 0; i < 3; ++i) {
    if (fds[i] >= 3 || fds[i] == i) continue;
    int low = fds[i];
    int up = ::fcntl(low, F_DUPFD_CLOEXEC, 3);
    if (up < 0) return errno;
    moved.push_back(up);
    for (int j = i; j < 3; ++j) {
      if (fds[j] == low) fds[j] = up;
    }
  }
  return 0;
}

// Overlay options separate with "," and layers with ":"; a backslash
// escapes either in a path.
std::string escapeOption(std::string_view path) {
  std::string out;
  for (char c : path) {
    if (c == ',' || c == ':' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// The isolation plan of an overlay child and the strings it points into.
struct PreparedIsolation {
  struct Layer {
    std::string target, with_xattr, plain;
  };
  std::string uid_map, gid_map;
  std::vector<Layer> layers;
  std::vector<launch::Isolation::Mount> mounts;
  std::vector<std::string> dirs;
  std::vector<const char*> dir_ptrs;
  std::vector<launch::Isolation::Edit> edits;
  launch::Isolation iso;

  explicit PreparedIsolation(const Overlay& o) {
    uid_map = fmt::format("{} {} 1", ::geteuid(), ::geteuid());
    gid_map = fmt::format("{} {} 1", ::getegid(), ::getegid());
    auto add = [this](const std::string& lower, const std::string& upper, const std::string& work) {
      Layer l;
      l.target = core::CleanPath(lower);
      l.plain = fmt::format("lowerdir={},upperdir={},workdir={}", escapeOption(l.target),
                            escapeOption(upper), escapeOption(work));
      l.with_xattr = l.plain + ",userxattr";
      layers.push_back(std::move(l));
    };
    add(o.lower, o.upper, o.work);
    for (const auto& m : o.more) add(m.lower, m.upper, m.work);
    std::set<std::string> seen;
    for (const auto& e : o.edits) {
      if (e.remove) continue;
      // The folders between the edit's mount and the file, parents first.
      const Layer* in = nullptr;
      for (const auto& l : layers) {
        if (e.path.starts_with(l.target + "/")) in = &l;
      }
      if (!in) continue;
      std::vector<std::string> chain;
      for (std::string dir = core::DirName(e.path);
           dir.size() > in->target.size() && dir.starts_with(in->target + "/");
           dir = core::DirName(dir)) {
        chain.push_back(dir);
      }
      for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        if (seen.insert(*it).second) dirs.push_back(*it);
      }
    }
    for (const auto& l : layers) {
      launch::Isolation::Mount m;
      m.target = l.target.c_str();
      m.options[0] = l.with_xattr.c_str();
      m.options[1] = l.plain.c_str();
      mounts.push_back(m);
    }
    for (const auto& d : dirs) dir_ptrs.push_back(d.c_str());
    for (const auto& e : o.edits) {
      edits.push_back({e.path.c_str(), e.data.data(), e.data.size(), e.remove});
    }
    iso.uid_map = uid_map.c_str();
    iso.gid_map = gid_map.c_str();
    iso.mounts = mounts.data();
    iso.n_mounts = mounts.size();
    iso.dirs = dir_ptrs.data();
    iso.n_dirs = dir_ptrs.size();
    iso.edits = edits.data();
    iso.n_edits = edits.size();
  }
  // The strings point into `layers` and the vectors: never copied or moved.
  PreparedIsolation(const PreparedIsolation&) = delete;
  PreparedIsolation& operator=(const PreparedIsolation&) = delete;
};

core::Error isolationError(const Spec& spec, const launch::Outcome& started) {
  if (started.step == "namespaces" || started.step == "mount") {
    const char* what = started.step == "mount" ? "mount overlay" : "enter namespaces";
    return core::Error(core::ErrnoError(what, "", started.err).message(), &kErrOverlayUnavailable);
  }
  std::string path;
  if (started.edit >= 0 && static_cast<size_t>(started.edit) < spec.overlay->edits.size()) {
    path = spec.overlay->edits[static_cast<size_t>(started.edit)].path;
  }
  return core::Error(core::ErrnoError("write through overlay", path, started.err).message(),
                     &kErrOverlayEdit);
}

}  // namespace

core::Result<std::string> LookPath(const std::string& name, std::optional<std::string> path_list) {
  if (name.empty()) return core::Fail("exec: no command");
  if (name.find('/') != std::string::npos) {
    if (IsExecutableFile(name)) return name;
    return core::Failf("exec: {}: {}", core::GoQuote(name),
                       core::PathExists(name) ? "permission denied" : "no such file or directory");
  }
  std::string path = path_list ? *path_list : core::Getenv("PATH");
  for (const auto& dir : core::Split(path, ":")) {
    if (dir.empty() || dir[0] != '/') continue;
    std::string candidate = core::JoinPath(dir, name);
    if (IsExecutableFile(candidate)) return candidate;
  }
  return core::Failf("exec: {}: executable file not found in $PATH", core::GoQuote(name));
}

Child::Child(Child&& o) noexcept { *this = std::move(o); }

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    CloseFd(stdin_fd_);
    CloseFd(stdout_fd_);
    CloseFd(stderr_fd_);
    if (pid_ > 0 && !waited_) {
      Kill();
      Wait();
    }
    CloseFd(status_fd_);
    CloseFd(reaped_pidfd_);
    pid_ = o.pid_;
    keep_ = std::move(o.keep_);
    own_group_ = o.own_group_;
    watched_ = o.watched_;
    waited_ = o.waited_;
    status_ = o.status_;
    cpu_time_ = o.cpu_time_;
    stdin_fd_ = o.stdin_fd_;
    stdout_fd_ = o.stdout_fd_;
    stderr_fd_ = o.stderr_fd_;
    reaped_pidfd_ = o.reaped_pidfd_;
    owner_ = o.owner_;
    group_ = o.group_;
    status_fd_ = o.status_fd_;
    ends_with_program_ = o.ends_with_program_;
    ending_ = o.ending_;
    reported_ = o.reported_;
    o.pid_ = o.owner_ = -1;
    o.watched_ = false;
    o.stdin_fd_ = o.stdout_fd_ = o.stderr_fd_ = o.status_fd_ = o.reaped_pidfd_ = -1;
    o.waited_ = true;
  }
  return *this;
}

Child::~Child() {
  CloseFd(stdin_fd_);
  CloseFd(stdout_fd_);
  CloseFd(stderr_fd_);
  // Never leave a zombie behind: a child nobody waited for is killed and reaped.
  if (pid_ > 0 && !waited_) {
    Kill();
    Wait();
  }
  CloseFd(status_fd_);
  CloseFd(reaped_pidfd_);
}

void Child::CloseStdin() { CloseFd(stdin_fd_); }
int Child::ReleaseStdout() {
  int fd = stdout_fd_;
  stdout_fd_ = -1;
  return fd;
}
int Child::ReleaseStderr() {
  int fd = stderr_fd_;
  stderr_fd_ = -1;
  return fd;
}

void Child::SignalGroup(int sig) {
  if (pid_ <= 0 || waited_) return;
  if (owner_ > 0) {
    // Once the program has ended (its owner reports that before it reaps
    // it), its group id may go to someone else.
    waitOwned(false);
    if (reported_ || waited_) return;
    ::kill(-group_, sig);
  } else if (own_group_) {
    ::kill(-pid_, sig);
  } else {
    ::kill(pid_, sig);
  }
}

void Child::Kill() {
  if (pid_ <= 0 || waited_) return;
  if (owner_ <= 0) {
    SignalGroup(SIGKILL);
    return;
  }
  // The owner is ours until we reap it, so its pid cannot have been reused.
  if (!ending_) ::kill(owner_, launch::kEndTreeSignal);
  ending_ = true;
}

void Child::finish(int status) {
  status_ = status;
  waited_ = true;
  keep_.reset();
  CloseFd(status_fd_);
}

bool Child::readOwnerReport(int& value, bool block) {
  while (status_fd_ >= 0) {
    ssize_t n = ::read(status_fd_, &value, sizeof value);
    if (n == static_cast<ssize_t>(sizeof value)) return true;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      if (!block) return false;
      pollfd p{status_fd_, POLLIN, 0};
      ::poll(&p, 1, -1);
      continue;
    }
    // End of file: the owner ends.
    CloseFd(status_fd_);
  }
  return false;
}

std::optional<int> Child::waitOwned(bool block) {
  if (!reported_) {
    int st = 0;
    if (readOwnerReport(st, block)) {
      reported_ = st;
    } else if (status_fd_ >= 0) {
      return std::nullopt;  // not yet
    }
  }
  // Once the program has ended the owner says whether it runs on for what
  // the program left (kLeftovers) or exits now (end of file).
  bool leftovers = false;
  if (reported_ && !ends_with_program_ && !ending_) {
    int more = 0;
    if (readOwnerReport(more, block)) {
      leftovers = more == launch::kLeftovers;
      CloseFd(status_fd_);
    } else if (status_fd_ >= 0) {
      return std::nullopt;  // not yet
    }
  }
  if (leftovers) {
    // What the program left keeps running, owned; its owner is reaped once
    // that has ended.
    int st = 0;
    struct rusage ru {};
    if (::wait4(owner_, &st, WNOHANG, &ru) == owner_) {
      cpu_time_ = CpuTimeOf(ru);
    } else {
      reaper::Adopt(owner_, std::move(keep_));
    }
    finish(*reported_);
    return status_;
  }
  // The owner ends right after the program (its tree ends with it, is
  // empty, or was asked to end) and is reaped here. Without a report the
  // owner itself ended, and its own status stands in.
  int st = 0;
  pid_t r;
  struct rusage ru {};
  // A reported program's owner is about to exit: no need to ask twice.
  const bool wait_for_it = block || (reported_ && !ending_ && status_fd_ < 0);
  while ((r = ::wait4(owner_, &st, wait_for_it ? 0 : WNOHANG, &ru)) < 0 && errno == EINTR) {
  }
  if (r == 0) return std::nullopt;
  // The owner reaped the program and what it started: their time is its.
  if (r == owner_) cpu_time_ = CpuTimeOf(ru);
  finish(reported_ ? *reported_ : (r == owner_ ? st : 0));
  return status_;
}

int Child::Wait() {
  if (waited_ || pid_ <= 0) return status_;
  if (owner_ > 0) return *waitOwned(true);
  if (watched_) {
    // Ended but not yet reaped, its id stays taken while the sentinel is
    // told to forget it.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 &&
           errno == EINTR) {
    }
    forgetGroup();
  }
  int st = 0;
  struct rusage ru {};
  while (::wait4(pid_, &st, 0, &ru) < 0) {
    if (errno != EINTR) {
      st = 0;
      ru = {};
      break;
    }
  }
  cpu_time_ = CpuTimeOf(ru);
  finish(st);
  return status_;
}

std::optional<int> Child::TryWait() {
  if (waited_) return status_;
  if (pid_ <= 0) return std::nullopt;
  if (owner_ > 0) return waitOwned(false);
  if (watched_) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
        info.si_pid != pid_) {
      return std::nullopt;
    }
    forgetGroup();
  }
  int st = 0;
  struct rusage ru {};
  pid_t r = ::wait4(pid_, &st, WNOHANG, &ru);
  if (r == pid_) {
    cpu_time_ = CpuTimeOf(ru);
    finish(st);
    return status_;
  }
  return std::nullopt;
}

void Child::forgetGroup() {
  if (!watched_) return;
  sentinel::Forget(pid_);
  watched_ = false;
}

int Child::ProgramEndFd() const {
  if (waited_ || pid_ <= 0) return -1;
  if (owner_ > 0) return reported_ ? -1 : status_fd_;
  return reaped_pidfd_;
}

bool Child::AwaitEnd(std::optional<std::chrono::milliseconds> limit) const {
  const pid_t reaped = owner_ > 0 ? owner_ : pid_;
  if (reaped <= 0) return true;
  const auto until =
      std::chrono::steady_clock::now() + limit.value_or(std::chrono::milliseconds(0));
  auto left_ms = [&] {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT32_MAX));
  };
  if (reaped_pidfd_ >= 0) {
    // Readable once it has ended, reaped or not.
    for (;;) {
      pollfd p{reaped_pidfd_, POLLIN, 0};
      int r = ::poll(&p, 1, limit ? left_ms() : -1);
      if (r < 0 && errno == EINTR) continue;
      return r != 0;
    }
  }
  for (;;) {
    siginfo_t info{};
    // Reaped already (ECHILD), or ended and not yet reaped.
    if (::waitid(P_PID, static_cast<id_t>(reaped), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      return true;
    }
    if (info.si_pid == reaped) return true;
    if (limit && left_ms() == 0) return false;
    std::this_thread::sleep_for(kAwaitEndPoll);
  }
}

int ExitCode(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  return -1;
}

core::Result<Child> Spawn(const Spec& spec) {
  std::vector<std::string> argv_s =
      spec.argv.empty() ? std::vector<std::string>{spec.path} : spec.argv;
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = spec.env ? *spec.env : core::Environ();
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  int devnull = -1;
  std::vector<int> moved;  // copies made by LiftLowFds
  auto close_parent_ends = [&] {
    CloseFd(in_pipe[0]);
    CloseFd(out_pipe[1]);
    CloseFd(err_pipe[1]);
    CloseFd(devnull);
    for (int& fd : moved) CloseFd(fd);
  };
  auto close_all = [&] {
    close_parent_ends();
    CloseFd(in_pipe[1]);
    CloseFd(out_pipe[0]);
    CloseFd(err_pipe[0]);
  };
  if (spec.stdin_fd < 0 && !spec.stdin_pipe) {
    devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (devnull < 0) return core::Fail(core::ErrnoError("open", "/dev/null", errno));
  }
  if ((spec.stdin_pipe && ::pipe2(in_pipe, O_CLOEXEC) != 0) ||
      (spec.stdout_fd < 0 && ::pipe2(out_pipe, O_CLOEXEC) != 0) ||
      (spec.stderr_fd < 0 && !spec.merge_stderr && ::pipe2(err_pipe, O_CLOEXEC) != 0)) {
    int e = errno;
    close_all();
    return core::Fail(core::ErrnoError("pipe", "", e));
  }
  int fds[3];
  fds[0] = spec.stdin_pipe ? in_pipe[0] : (spec.stdin_fd >= 0 ? spec.stdin_fd : devnull);
  fds[1] = spec.stdout_fd >= 0 ? spec.stdout_fd : out_pipe[1];
  fds[2] = spec.stderr_fd >= 0 ? spec.stderr_fd : (spec.merge_stderr ? fds[1] : err_pipe[1]);
  if (int e = LiftLowFds(fds, moved); e != 0) {
    close_all();
    return core::Fail(core::ErrnoError("start process", spec.path, e));
  }

  std::optional<PreparedIsolation> isolation;
  const bool owned = spec.overlay || spec.tree != Tree::kGroup;
  if (owned &&
      ((spec.overlay && spec.new_session) || (!spec.new_session && !spec.new_process_group))) {
    close_all();
    return core::Fail("start process: a contained child needs a process group of its own");
  }
  if (spec.overlay) isolation.emplace(*spec.overlay);

  launch::Plan plan;
  if (isolation) plan.isolation = &isolation->iso;
  plan.owned = owned;
  plan.ends_with_program = spec.tree == Tree::kEndsWithProgram;
  plan.path = spec.path.c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.cwd = spec.cwd.empty() ? nullptr : spec.cwd.c_str();
  plan.new_session = spec.new_session;
  plan.new_process_group = spec.new_process_group;
  std::string tty_path;
  if (spec.new_session && spec.make_controlling_tty) {
    tty_path = "/proc/self/fd/" + std::to_string(fds[0]);
    plan.tty = tty_path.c_str();
  }
  for (int i = 0; i < 3; ++i) plan.fds[i] = fds[i];
  launch::Outcome started = launch::Start(plan);
  close_parent_ends();
  if (started.pid < 0) {
    close_all();
    if (started.step == "namespaces" || started.step == "mount" || started.step == "edit") {
      return core::Fail(isolationError(spec, started));
    }
    if (started.step == "chdir")
      return core::Fail(core::ErrnoError("chdir", spec.cwd, started.err));
    return core::Fail(core::ErrnoError("fork/exec", spec.path, started.err));
  }
  Child c;
  c.pid_ = started.pid;
  c.keep_ = std::move(started.keep);
  c.own_group_ = spec.new_process_group || spec.new_session;
  c.watched_ = started.watched;
  // The process we reap is ours and not yet reaped: the pidfd is surely of
  // it.
  c.reaped_pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, started.pid, 0));
  if (owned) {
    c.pid_ = started.program;
    c.owner_ = started.pid;
    c.group_ = started.program;
    c.status_fd_ = started.status_fd;
    c.ends_with_program_ = spec.overlay || spec.tree == Tree::kEndsWithProgram;
  }
  c.stdin_fd_ = in_pipe[1];
  c.stdout_fd_ = out_pipe[0];
  c.stderr_fd_ = err_pipe[0];
  return c;
}

core::Result<Captured> RunCapture(const core::ContextPtr& ctx, const Spec& spec,
                                  const CaptureOptions& opts) {
  Spec s = spec;
  s.stdin_pipe = opts.has_stdin_data;
  auto child_r = Spawn(s);
  if (!child_r) return std::unexpected(child_r.error());
  Child child = std::move(*child_r);

  // A self-pipe wakes the poll loop when the context ends.
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    child.Kill();
    child.Wait();
    return core::Fail(core::ErrnoError("pipe", "", errno));
  }
  // The hook may still be running on the context's task after
  // RemoveAfterDone returns, so the write end is closed only under the lock
  // the hook writes under: a late hook never writes to a reused descriptor.
  struct WakeEnd {
    std::mutex mu;
    int fd;
  };
  auto wake_end = std::make_shared<WakeEnd>();
  wake_end->fd = wake[1];
  uint64_t hook = ctx->AfterDone([wake_end] {
    std::lock_guard lock(wake_end->mu);
    if (wake_end->fd < 0) return;
    char c = 1;
    ssize_t ignored = ::write(wake_end->fd, &c, 1);
    (void)ignored;
  });

  // The run ends with the program, not with the last holder of its pipes:
  // what it left running (owned or not) may keep them open for good.
  const int ended_fd = child.ProgramEndFd();

  Captured out;
  std::string& so = out.stdout_data;
  std::string& se = out.stderr_data;
  int fd_out = child.stdout_fd();
  int fd_err = child.stderr_fd();
  int fd_in = child.stdin_fd();
  size_t in_off = 0;
  if (fd_in >= 0) ::fcntl(fd_in, F_SETFL, O_NONBLOCK);
  bool killed = false;  // by the context's end or by a stop
  bool ended = false;   // the program ended (ended_fd)
  char buf[65536];
  auto take = [&](bool is_out, size_t n) {
    if (is_out && opts.on_stdout) {
      if (!out.stopped && !opts.on_stdout(std::string_view(buf, n))) out.stopped = true;
      return;
    }
    std::string& dst = is_out ? so : se;
    size_t cap = is_out ? opts.max_stdout : opts.max_stderr;
    if (opts.keep_tail) {
      // Dropped in batches, so each byte is moved a bounded number of times.
      dst.append(buf, n);
      if (dst.size() > 2 * cap + sizeof buf) {
        dst.erase(0, dst.size() - cap);
        (is_out ? out.stdout_truncated : out.stderr_truncated) = true;
      }
      return;
    }
    size_t room = dst.size() < cap ? cap - dst.size() : 0;
    size_t keep = std::min(room, n);
    dst.append(buf, keep);
    if (keep < n) (is_out ? out.stdout_truncated : out.stderr_truncated) = true;
  };
  // One read of at most `most` bytes; the count read, 0 once the pipe has
  // nothing more for now or for good.
  auto drain = [&](int& fd, bool is_out, size_t most = sizeof buf) -> size_t {
    for (;;) {
      ssize_t n = ::read(fd, buf, std::min(most, sizeof buf));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return 0;
      if (n <= 0) {
        fd = -1;  // closed by the Child destructor
        return 0;
      }
      take(is_out, static_cast<size_t>(n));
      return static_cast<size_t>(n);
    }
  };
  // Until the program has ended: a program that closed its output still
  // ends with the context. Only where nothing tells its end (no pidfd) do
  // the pipes' ends stand in for it.
  while (!killed && !ended && (fd_out >= 0 || fd_err >= 0 || ended_fd >= 0)) {
    pollfd pfds[5];
    int np = 0;
    int i_out = -1, i_err = -1, i_in = -1, i_ended = -1;
    if (fd_out >= 0) {
      pfds[np] = {fd_out, POLLIN, 0};
      i_out = np++;
    }
    if (fd_err >= 0) {
      pfds[np] = {fd_err, POLLIN, 0};
      i_err = np++;
    }
    if (fd_in >= 0) {
      pfds[np] = {fd_in, POLLOUT, 0};
      i_in = np++;
    }
    if (ended_fd >= 0) {
      pfds[np] = {ended_fd, POLLIN, 0};
      i_ended = np++;
    }
    pfds[np] = {wake[0], POLLIN, 0};
    int i_wake = np++;
    int r = ::poll(pfds, np, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (pfds[i_wake].revents) {
      child.Kill();
      killed = true;
      out.context_ended = true;
    }
    if (i_ended >= 0 && pfds[i_ended].revents) ended = true;
    if (i_out >= 0 && pfds[i_out].revents) drain(fd_out, true);
    if (i_err >= 0 && pfds[i_err].revents) drain(fd_err, false);
    if (out.stopped && !killed) {
      child.Kill();
      killed = true;
    }
    if (i_in >= 0 && pfds[i_in].revents) {
      if (pfds[i_in].revents & (POLLERR | POLLHUP)) {
        child.CloseStdin();
        fd_in = -1;
      } else {
        ssize_t n =
            ::write(fd_in, opts.stdin_data.data() + in_off, opts.stdin_data.size() - in_off);
        if (n > 0) in_off += static_cast<size_t>(n);
        if ((n < 0 && errno != EAGAIN && errno != EINTR) || in_off >= opts.stdin_data.size()) {
          child.CloseStdin();
          fd_in = -1;
        }
      }
    }
  }
  if (fd_in >= 0) child.CloseStdin();
  int st = child.Wait();
  // The program is gone: what it wrote is in the pipes now. Only that much
  // is taken; whatever still holds them (what it left running) is neither
  // waited for nor read, however much it goes on writing.
  if ((killed || ended) && !out.stopped) {
    size_t held[2] = {0, 0};
    int* fds[2] = {&fd_out, &fd_err};
    for (int i = 0; i < 2; ++i) {
      int n = 0;
      if (*fds[i] >= 0 && ::ioctl(*fds[i], FIONREAD, &n) == 0 && n > 0) {
        held[i] = static_cast<size_t>(n);
      }
    }
    for (int i = 0; i < 2; ++i) {
      int& fd = *fds[i];
      if (fd < 0) continue;
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
      while (held[i] > 0 && fd >= 0 && !out.stopped) {
        size_t n = drain(fd, i == 0, held[i]);
        if (n == 0) break;
        held[i] -= n;
      }
    }
  }
  if (opts.keep_tail) {
    if (so.size() > opts.max_stdout) {
      so.erase(0, so.size() - opts.max_stdout);
      out.stdout_truncated = true;
    }
    if (se.size() > opts.max_stderr) {
      se.erase(0, se.size() - opts.max_stderr);
      out.stderr_truncated = true;
    }
  }
  ctx->RemoveAfterDone(hook);
  ::close(wake[0]);
  {
    std::lock_guard lock(wake_end->mu);
    ::close(wake_end->fd);
    wake_end->fd = -1;
  }
  out.signaled = WIFSIGNALED(st);
  out.exit_code = ExitCode(st);
  out.cpu_time = child.cpu_time();
  if (CpuMeter* meter = CpuMeterOf(ctx)) meter->Add(out.cpu_time);
  // The context stopped the program only when a signal ended it: one
  // that had ended by itself (its status says so) ran to its end, even
  // when the context ended a moment later or the kill came too late. One
  // killed while the context was ending (the server's own shutdown ends
  // every group) was stopped.
  if (!out.signaled) {
    out.context_ended = false;
  } else if (ctx->Done() && !killed) {
    out.context_ended = true;
  }
  return out;
}

}  // namespace process
