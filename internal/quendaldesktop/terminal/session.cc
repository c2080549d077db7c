#include "internal/quendaldesktop/terminal/session.h"

#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>

#include "internal/quendaldesktop/terminal/pty.h"
#include "internal/shared/core/environ.h"
#include "internal/shared/jsonutil/json.h"
#include "internal/shared/websocket/websocket.h"

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif

namespace terminal {
namespace {

const core::ErrorKind kErrTerminalClosed{"terminal: closed"};

bool IsExecutable(const std::string& path) {
  return !path.empty() && ::access(path.c_str(), X_OK) == 0;
}

std::string PasswdShell() {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found) return "";
  return found->pw_shell ? found->pw_shell : "";
}

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Waits until fd is ready for `events` or the session's wake descriptor is
// readable; false when woken.
bool WaitReady(int fd, short events, int wake) {
  for (;;) {
    pollfd p[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    int n = ::poll(p, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || p[1].revents) return false;
    if (p[0].revents) return true;
  }
}

}  // namespace

// What each copy thread ended with; room for both, so neither ever waits to
// report. The request context's hook wakes the waiter too.
struct Session::Results {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<core::Status> queue;

  void Push(core::Status st) {
    {
      std::lock_guard lock(mu);
      queue.push_back(std::move(st));
    }
    cv.notify_all();
  }
  void Wake() {
    std::lock_guard lock(mu);
    cv.notify_all();
  }
  // The first result, or nullopt when ctx ended first.
  std::optional<core::Status> WaitFirst(const core::ContextPtr& ctx) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return !queue.empty() || ctx->Done(); });
    if (queue.empty()) return std::nullopt;
    return queue.front();
  }
};

std::optional<ResizeMsg> ParseResize(std::string_view text) {
  auto j = jsonutil::Parse(text);
  if (!j || !j->is_object()) return std::nullopt;
  std::string type;
  uint64_t cols = 0, rows = 0;
  jsonutil::ObjectReader rd(*j);
  rd("type", type)("cols", cols)("rows", rows);
  if (!rd.status() || type != "resize") return std::nullopt;
  if (cols == 0 || rows == 0 || cols > UINT16_MAX || rows > UINT16_MAX) return std::nullopt;
  return ResizeMsg{type, static_cast<uint16_t>(cols), static_cast<uint16_t>(rows)};
}

std::string DefaultShell() {
  if (auto s = core::LookupEnv("SHELL"); s && !s->empty()) return *s;
  if (std::string s = PasswdShell(); IsExecutable(s)) return s;
  if (IsExecutable("/bin/bash")) return "/bin/bash";
  return "/bin/sh";
}

core::Result<std::unique_ptr<Session>> NewSession(const std::string& workspace,
                                                  const std::vector<std::string>& extra_env,
                                                  uint16_t cols, uint16_t rows,
                                                  const std::vector<std::string>& args) {
  if (workspace.empty()) return core::Fail("workspace is required");
  std::string shell = DefaultShell();
  // A bare name is looked up on PATH; a path is started as it stands, so a
  // missing one fails the start below with the system's reason.
  if (shell.find('/') == std::string::npos) shell = TRY(process::LookPath(shell));

  std::vector<std::string> env = extra_env;
  env.push_back("TERM=xterm-256color");

  WindowSize size{rows == 0 ? kDefaultRows : rows, cols == 0 ? kDefaultCols : cols};
  Pty pty = TRY(OpenPty(size));

  process::Spec spec;
  spec.path = shell;
  spec.argv = {shell};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env = core::EnvironWith(env);
  spec.cwd = workspace;
  spec.new_session = true;
  spec.make_controlling_tty = true;
  // What the user leaves running (`setsid cmd &`, `nohup cmd &` and exit)
  // stays ours and ends with the server at the latest.
  spec.tree = process::Tree::kOwned;
  spec.stdin_fd = spec.stdout_fd = spec.stderr_fd = pty.slave;
  auto child = process::Spawn(spec);
  // Only the shell keeps the terminal side open, so its end ends the output.
  ::close(pty.slave);
  if (!child) {
    ::close(pty.master);
    return std::unexpected(child.error());
  }

  std::unique_ptr<Session> s(new Session());
  s->pid_ = child->pid();
  s->shell_ = std::move(*child);
  s->pty_ = pty.master;
  s->wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s->wake_ < 0) return core::Fail(core::ErrnoError("eventfd", "", errno));  // ~Session kills
  // Without pidfds (old kernels) the end of the output alone tells that the
  // shell is gone.
  s->pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, s->pid_, 0));
  return s;
}

Session::~Session() {
  Close();
  JoinAndRelease();
}

void Session::JoinAndRelease() {
  if (output_.joinable()) output_.join();
  if (input_.joinable()) input_.join();
  std::lock_guard lock(guard_);
  // Closing the controlling side hangs the terminal up for anything that
  // still holds it.
  CloseFd(pty_);
  CloseFd(wake_);
  CloseFd(pidfd_);
}

void Session::Close() {
  std::lock_guard lock(guard_);
  if (closed_) return;
  closed_ = true;
  if (wake_ >= 0) {
    uint64_t one = 1;
    ssize_t ignored = ::write(wake_, &one, sizeof one);
    (void)ignored;
  }
  // Background jobs live in process groups of their own inside the shell's
  // session; they are hung up before the shell (whose pid names the
  // session) is reaped.
  if (!shell_.waited()) {
    HangUpSession(pid_);
    shell_.SignalGroup(SIGKILL);
    shell_.Wait();
  }
}

void Session::AwaitShellExit() {
  if (pidfd_ < 0) return;
  auto grace = static_cast<int>(kShellExitGrace.count());
  pollfd p{pidfd_, POLLIN, 0};
  while (::poll(&p, 1, grace) < 0 && errno == EINTR) {
  }
}

core::Status Session::Attach(const core::ContextPtr& ctx, websocket::Conn& ws) {
  {
    std::lock_guard lock(guard_);
    if (closed_) return core::Fail(kErrTerminalClosed);
    if (attached_) return core::Fail("terminal: already attached");
    attached_ = true;
  }
  auto results = std::make_shared<Results>();
  uint64_t hook = ctx->AfterDone([results] { results->Wake(); });
  output_ = std::thread([this, &ws, results] { CopyOutput(ws, *results); });
  input_ = std::thread([this, &ws, results] { CopyInput(ws, *results); });

  std::optional<core::Status> first = results->WaitFirst(ctx);
  ctx->RemoveAfterDone(hook);
  core::Status outcome;
  if (!first) {
    outcome = core::Fail(ctx->Err().value_or(core::Error(core::kCanceled)));
  } else if (*first) {
    AwaitShellExit();  // the output ended because the shell is exiting
  } else {
    outcome = *first;
  }
  Close();
  // Ends the input thread's read and tells the client with a close frame.
  (void)ws.Close();
  JoinAndRelease();
  return outcome;
}

void Session::CopyOutput(websocket::Conn& ws, Results& results) {
  std::vector<char> buf(kOutputChunk);
  for (;;) {
    pollfd p[3] = {{pty_, POLLIN, 0}, {wake_, POLLIN, 0}, {pidfd_, POLLIN, 0}};
    int n = ::poll(p, pidfd_ >= 0 ? 3 : 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return results.Push(core::Fail(core::ErrnoError("poll", "terminal", errno)));
    }
    if (p[1].revents) return results.Push(core::Fail(kErrTerminalClosed));
    if (!p[0].revents) {
      // The shell has exited and nothing is left to read: a background job
      // may still hold the terminal, but the session is over.
      if (p[2].revents) return results.Push({});
      continue;
    }
    ssize_t got = ::read(pty_, buf.data(), buf.size());
    if (got > 0) {
      std::lock_guard lock(mu_);
      if (auto st = ws.WriteMessage(websocket::kBinaryMessage,
                                    std::string_view(buf.data(), static_cast<size_t>(got)));
          !st) {
        return results.Push(st);
      }
      continue;
    }
    // The terminal side is closed by every process: EIO on Linux.
    if (got == 0 || errno == EIO) return results.Push({});
    if (errno == EAGAIN || errno == EINTR) continue;
    return results.Push(core::Fail(core::ErrnoError("read", "terminal", errno)));
  }
}

void Session::CopyInput(websocket::Conn& ws, Results& results) {
  for (;;) {
    auto m = ws.ReadMessage();
    if (!m) return results.Push(std::unexpected(m.error()));
    if (m->type == websocket::kTextMessage) {
      if (auto r = ParseResize(m->data)) (void)SetWindowSize(pty_, WindowSize{r->rows, r->cols});
      continue;
    }
    if (auto st = WriteInput(m->data); !st) return results.Push(st);
  }
}

core::Status Session::WriteInput(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(pty_, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      if (!WaitReady(pty_, POLLOUT, wake_)) return core::Fail(kErrTerminalClosed);
      continue;
    }
    return core::Fail(core::ErrnoError("write", "terminal", errno));
  }
  return {};
}

}  // namespace terminal
