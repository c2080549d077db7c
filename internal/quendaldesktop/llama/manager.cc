#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <thread>
#include <tuple>

#include "internal/quendaldesktop/llama/llama.h"
#include "internal/quendaldesktop/llama/ports.h"
#include "internal/quendaldesktop/llama/probe.h"
#include "internal/shared/core/environ.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/log.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/process/process.h"
#include "internal/shared/secrets/secrets.h"

namespace llama {

// One start: the child, its context and the four tasks that watch it.
struct Manager::Run {
  uint64_t id = 0;
  // Signalled, ended and reaped (by waitForExit) under mu_; AwaitEnd
  // anywhere.
  process::Child child;
  pid_t pid = 0;
  std::string base_url;
  int port = 0;
  core::ContextPtr ctx;
  core::CancelFunc cancel;
  // Ends with ctx or once the child and its tree have ended: a readiness
  // probe of a run that is over tells nothing about it.
  core::ContextPtr live;
  core::CancelFunc end_live;
  bool exited = false;     // reaped (mu_)
  int wake[2] = {-1, -1};  // written once to stop the output readers
  std::vector<std::thread> tasks;

  std::mutex readers_mu;
  std::condition_variable readers_cv;
  int readers_open = 0;

  ~Run() {
    for (int fd : wake) {
      if (fd >= 0) ::close(fd);
    }
  }
  void WakeReaders() {
    if (wake[1] < 0) return;
    char c = 1;
    ssize_t ignored = ::write(wake[1], &c, 1);
    (void)ignored;
  }
};

namespace {

constexpr const char* kNotFound =
    "llama-server not found — install llama.cpp, bundle it with the app, or set the binary path "
    "in Settings";
constexpr const char* kTimedOutLoading =
    "timed out waiting for local model server to finish loading";
// How long the exit waiter lets the output readers catch up with a child
// that has ended, so that its last lines count when the cause is chosen.
constexpr std::chrono::milliseconds kOutputDrainWait{1000};
// What an output reader still takes once it is told to end: the lines
// already written, not a stream that goes on.
constexpr size_t kMaxDrainAfterWake = 1 << 20;

bool IsLiveStatus(std::string_view s) { return s == kStatusRunning || s == kStatusStarting; }

// The error text Go's exec gives for a wait status; "" for a clean exit.
std::string WaitErrorText(int st) {
  if (WIFEXITED(st)) {
    int code = WEXITSTATUS(st);
    return code == 0 ? "" : fmt::format("exit status {}", code);
  }
  if (WIFSIGNALED(st)) {
    const char* name = ::strsignal(WTERMSIG(st));
    return "signal: " + core::ToLowerASCII(name ? name : "unknown");
  }
  return "";
}

std::string AbsolutePath(const std::string& path) {
  if (core::IsAbsPath(path)) return core::CleanPath(path);
  char buf[4096];
  if (!::getcwd(buf, sizeof buf)) return path;
  return core::JoinPath(buf, path);
}

// The process environment with the executable's folder as the library path
// (replacing an inherited value: the first entry would win in the child).
std::vector<std::string> ChildEnvironment(const std::string& lib_dir) {
  std::vector<std::string> env;
  for (auto& kv : core::Environ()) {
    if (!kv.starts_with("LD_LIBRARY_PATH=")) env.push_back(std::move(kv));
  }
  env.push_back("LD_LIBRARY_PATH=" + lib_dir);
  return env;
}

void AddUnique(std::vector<std::string>& list, const std::string& path) {
  std::string real = RealPath(path);
  if (real.empty()) return;
  for (const auto& p : list) {
    if (p == real) return;
  }
  list.push_back(std::move(real));
}

struct PortReclaim {
  bool reclaimed = false;  // a runtime of ours was signalled
  bool foreign = false;    // something else listens there
};

// Signals every orphaned runtime of ours that listens on the port (one this
// program started, by its records, run by our own binary); whether any was
// signalled and whether somebody else listens too: another program, another
// user's process, or a llama-server the user started by hand.
PortReclaim killLlamaOnPort(int port, int sig, const std::vector<std::string>& own,
                            const RuntimeRecords& records) {
  PortReclaim out;
  PortListeners l = ListenersOnPort(port);
  if (!l.listening) return out;
  out.foreign = l.holders.empty();
  for (const auto& h : l.holders) {
    if (IsOwnRuntime(h, own) && records.Reclaimable(h.pid)) {
      if (::kill(h.pid, sig) == 0) out.reclaimed = true;
    } else {
      out.foreign = true;
    }
  }
  return out;
}

// Frees the port from orphaned runtimes of ours: SIGTERM, then SIGKILL when
// the port stays busy. Everything else is left alone.
PortReclaim freeLlamaPort(int port, const std::vector<std::string>& own,
                          const RuntimeRecords& records, const Timings& t) {
  PortReclaim out = killLlamaOnPort(port, SIGTERM, own, records);
  if (!out.reclaimed) return out;
  if (!WaitPortFree(port, t.reclaim_term_wait, t.port_dial_timeout, t.port_dial_pause)) {
    killLlamaOnPort(port, SIGKILL, own, records);
    WaitPortFree(port, t.reclaim_kill_wait, t.port_dial_timeout, t.port_dial_pause);
  }
  return out;
}

}  // namespace

BinaryInfo DetectBinary(std::string_view configured) {
  std::string path = core::TrimSpaceCopy(configured);
  if (!path.empty()) {
    return {path, "configured", core::PathExists(path) && !core::IsDir(path)};
  }
  auto found = process::LookPath("llama-server");
  if (!found) return {};
  return {*found, "path", true};
}

std::string BaseURLForPort(int port) {
  return fmt::format("http://127.0.0.1:{}", port > 0 ? port : defaultPort);
}

Manager::Manager(Options options) : options_(std::move(options)), records_(options_.record_dir) {
  for (pid_t pid : records_.EndOrphans()) {
    core::Logf("local runtime: ended llama-server (pid {}) left running by an earlier start", pid);
    appendLog(
        fmt::format("system: ended llama-server (pid {}) left running by an earlier start", pid));
  }
}

Manager::~Manager() { Stop(core::Context::Background()); }

void Manager::appendLog(std::string_view line) {
  std::string_view trimmed = core::TrimSpace(line);
  if (trimmed.empty()) return;
  logs_.emplace_back(trimmed);
  while (logs_.size() > maxLogLines) logs_.pop_front();
}

bool Manager::logsContain(std::string_view text) const {
  std::string needle = core::ToLowerASCII(text);
  for (const auto& line : logs_) {
    if (core::Contains(core::ToLowerASCII(line), needle)) return true;
  }
  return false;
}

bool Manager::isCurrent(const Run& run) const {
  return run.id == latest_run_ && current_.get() == &run;
}

std::vector<std::string> Manager::ownBinariesLocked() const {
  std::vector<std::string> out;
  AddUnique(out, binary_path_);
  return out;
}

void Manager::dropCurrentForReplace() {
  if (!current_) return;
  std::shared_ptr<Run> run = std::move(current_);
  run->cancel();
  if (!run->exited) {
    // The runtime and everything it started.
    run->child.Kill();
    // Its socket closes only when it has died; wait for that, so that the
    // port reclaim that follows does not mistake it for an orphan.
    run->child.AwaitEnd(options_.timings.replaced_exit_wait);
  }
  run->WakeReaders();
  retired_.push_back(std::move(run));
}

core::Status Manager::Start(const core::ContextPtr& ctx, const RuntimeConfig& cfg) {
  (void)ctx;  // the child lives under a context of its own
  std::string configured = options_.configured_binary ? options_.configured_binary() : "";
  {
    std::lock_guard lock(mu_);
    BinaryInfo bin = DetectBinary(cfg.BinaryPath);
    if (!bin.Found) return core::Fail(kNotFound);
    std::string model = core::TrimSpaceCopy(cfg.ModelPath);
    if (model.empty()) return core::Fail("model path is required to start a local model");
    if (!core::PathExists(model)) return core::Failf("model file not found: {}", model);
    if (cfg.Port > 65535) return core::Failf("port must be between 1 and 65535: {}", cfg.Port);
    int port = cfg.Port > 0 ? cfg.Port : defaultPort;
    if (IsLiveStatus(status_) && model == model_path_ && port == port_) return {};

    dropCurrentForReplace();

    std::string exe = AbsolutePath(bin.Path);
    std::vector<std::string> own;
    AddUnique(own, exe);
    AddUnique(own, binary_path_);
    if (BinaryInfo conf = DetectBinary(configured); conf.Found) AddUnique(own, conf.Path);
    PortReclaim reclaim = freeLlamaPort(port, own, records_, options_.timings);

    auto [run_ctx, cancel] = core::WithCancel(core::Context::Background());
    std::vector<std::string> args = {
        "-m",     model,
        "--host", "127.0.0.1",
        "--port", std::to_string(port),
        "-c",     std::to_string(cfg.ContextSize > 0 ? cfg.ContextSize : kDefaultContextSize)};
    if (cfg.Threads > 0) {
      args.push_back("-t");
      args.push_back(std::to_string(cfg.Threads));
    }
    process::Spec spec;
    spec.path = exe;
    spec.argv = {exe};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.cwd = core::DirName(exe);
    spec.env = ChildEnvironment(spec.cwd);
    // Whatever the runtime starts (helpers that leave its group or session,
    // double forks) ends with it: nothing outlives it and no pipe of its
    // output stays held once it has ended.
    spec.tree = process::Tree::kEndsWithProgram;
    auto child = process::Spawn(spec);
    if (!child) {
      cancel();
      return core::Fail("start llama-server: " + child.error().message());
    }

    auto run = std::make_shared<Run>();
    run->id = ++latest_run_;
    run->pid = child->pid();
    records_.Add(run->pid);
    run->port = port;
    run->base_url = BaseURLForPort(port);
    run->ctx = run_ctx;
    run->cancel = cancel;
    std::tie(run->live, run->end_live) = core::WithCancel(run_ctx);
    int out_fd = child->ReleaseStdout();
    int err_fd = child->ReleaseStderr();
    run->child = std::move(*child);
    if (::pipe2(run->wake, O_CLOEXEC) != 0) run->wake[0] = run->wake[1] = -1;
    current_ = run;

    status_ = kStatusStarting;
    port_ = port;
    model_path_ = model;
    binary_path_ = bin.Path;
    binary_source_ = bin.Source;
    last_error_.clear();
    logs_.clear();
    if (reclaim.reclaimed) {
      appendLog(fmt::format("system: reclaimed port {} from an orphaned llama-server", port));
    }
    if (reclaim.foreign) {
      appendLog(
          fmt::format("system: port {} is held by another program; it was left running", port));
    }
    appendLog(fmt::format("starting: {} {}", exe, core::Join(args, " ")));

    run->readers_open = (out_fd >= 0 ? 1 : 0) + (err_fd >= 0 ? 1 : 0);
    if (out_fd >= 0)
      run->tasks.emplace_back([this, run, out_fd] { streamPipe(run, "stdout", out_fd); });
    if (err_fd >= 0)
      run->tasks.emplace_back([this, run, err_fd] { streamPipe(run, "stderr", err_fd); });
    run->tasks.emplace_back([this, run] { waitForExit(run); });
    run->tasks.emplace_back([this, run] { pollHealth(run); });
  }
  joinRetired();
  return {};
}

void Manager::Stop(const core::ContextPtr& ctx) {
  (void)ctx;
  {
    std::lock_guard lock(mu_);
    if (current_) {
      std::shared_ptr<Run> run = std::move(current_);
      if (!run->exited) {
        run->child.SignalGroup(SIGTERM);
        run->child.AwaitEnd(options_.timings.stop_grace);
        // The whole tree, so that nothing the runtime started outlives it.
        run->child.Kill();
      }
      run->cancel();
      // The readers take what was written and end, whoever still holds
      // the pipes.
      run->WakeReaders();
      retired_.push_back(std::move(run));
    }
    status_ = kStatusStopped;
  }
  joinRetired();
}

void Manager::joinRetired() {
  std::lock_guard join(join_mu_);
  std::vector<std::shared_ptr<Run>> runs;
  {
    std::lock_guard lock(mu_);
    runs.swap(retired_);
  }
  for (auto& run : runs) {
    for (auto& t : run->tasks) {
      if (t.joinable()) t.join();
    }
  }
}

void Manager::streamPipe(std::shared_ptr<Run> run, const char* label, int fd) {
  std::string buf;
  auto emit = [&](std::string_view line) {
    std::lock_guard lock(mu_);
    // Lines of a replaced child must not mix into the new child's ring.
    if (run->id == latest_run_) appendLog(std::string(label) + ": " + std::string(line));
  };
  auto take_lines = [&] {
    size_t nl;
    while ((nl = buf.find('\n')) != std::string::npos) {
      emit(std::string_view(buf).substr(0, nl));
      buf.erase(0, nl + 1);
    }
    while (buf.size() > kMaxLineBytes) {
      emit(std::string_view(buf).substr(0, kMaxLineBytes));
      buf.erase(0, kMaxLineBytes);
    }
  };
  char chunk[16384];
  // Once woken, the wake pipe (which stays readable) is no longer watched:
  // the reader takes what is there without waiting and ends, whoever holds
  // the pipe.
  bool woken = false;
  size_t after_wake = 0;
  for (;;) {
    pollfd pfds[2] = {{fd, POLLIN, 0}, {run->wake[0], POLLIN, 0}};
    int r = ::poll(pfds, !woken && run->wake[0] >= 0 ? 2 : 1, woken ? 0 : -1);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;  // failed, or woken and nothing left to read
    if (pfds[0].revents) {
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      buf.append(chunk, static_cast<size_t>(n));
      take_lines();
      if (woken && (after_wake += static_cast<size_t>(n)) >= kMaxDrainAfterWake) break;
      continue;
    }
    if (pfds[1].revents) woken = true;
  }
  if (!buf.empty()) emit(buf);
  ::close(fd);
  {
    std::lock_guard lock(run->readers_mu);
    --run->readers_open;
  }
  run->readers_cv.notify_all();
}

void Manager::waitForExit(std::shared_ptr<Run> run) {
  // The runtime and its tree have ended; it is reaped below, under mu_, so
  // that its pid stays taken while others may still signal it.
  run->child.AwaitEnd();
  run->end_live();
  {
    std::unique_lock lock(run->readers_mu);
    run->readers_cv.wait_for(lock, kOutputDrainWait, [&] { return run->readers_open == 0; });
  }
  // What still holds the output is none of the runtime's: no reader waits
  // for it.
  run->WakeReaders();
  std::lock_guard lock(mu_);
  int st = run->child.Wait();
  run->exited = true;
  records_.Remove(run->pid);
  if (run->id != latest_run_) return;  // a newer start owns the state
  if (run->ctx->Done()) {
    status_ = kStatusStopped;
    return;
  }
  if (status_ == kStatusRunning) {
    status_ = kStatusStopped;
    appendLog("system: llama-server exited");
    return;
  }
  status_ = kStatusError;
  std::string wait_err = WaitErrorText(st);
  if (logsContain("couldn't bind") || logsContain("address already in use")) {
    last_error_ = fmt::format(
        "port {} is already in use — another model server may be running. Stop it and try again.",
        port_);
  } else if (!wait_err.empty()) {
    last_error_ = wait_err;
  } else {
    last_error_ = "llama-server exited before becoming ready";
  }
  appendLog("system: error: " + last_error_);
}

namespace {

// Whether the listener on the port belongs to the child (or its group). When
// the socket table cannot be seen at all, the live child is trusted.
bool ListenerIsChild(int port, pid_t pid) {
  PortListeners l = ListenersOnPort(port);
  if (!l.listening) return true;
  for (const auto& h : l.holders) {
    if (h.pid == pid || h.pgid == pid) return true;
  }
  return false;
}

}  // namespace

void Manager::pollHealth(std::shared_ptr<Run> run) {
  const Timings& t = options_.timings;
  auto deadline = std::chrono::steady_clock::now() + t.startup_timeout;
  while (!run->live->Done()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      std::lock_guard lock(mu_);
      if (isCurrent(*run) && status_ == kStatusStarting) {
        status_ = kStatusError;
        last_error_ = kTimedOutLoading;
        appendLog(std::string("system: ") + kTimedOutLoading);
        run->cancel();
        if (!run->exited) run->child.Kill();
      }
      return;
    }
    ProbeResult probe = probeReady(run->live, run->base_url, t.probe_timeout);
    // The run is over: the exit waiter tells why.
    if (run->live->Done()) return;
    // Whatever answers must be our child: a server that somebody else runs
    // on the port is never taken for ours.
    bool ours = probe.ready && !run->child.AwaitEnd(std::chrono::milliseconds(0)) &&
                ListenerIsChild(run->port, run->pid);
    {
      std::lock_guard lock(mu_);
      if (!isCurrent(*run) || run->exited) return;
      if (ours) {
        status_ = kStatusRunning;
        last_error_.clear();
        appendLog("system: server ready at " + run->base_url);
        return;
      }
      if (!probe.ready && !probe.detail.empty() && status_ == kStatusStarting) {
        last_error_ = probe.detail;
      }
    }
    run->live->WaitFor(t.health_poll_interval);
  }
}

int Manager::answeringPort(const core::ContextPtr& ctx) {
  std::shared_ptr<Run> run;
  int port = 0;
  {
    std::lock_guard lock(mu_);
    if (!IsLiveStatus(status_)) return 0;
    port = port_;
    if (current_ && !current_->exited) run = current_;
  }
  // The probe ends with the run too: a listener that never answers holds
  // the caller no longer than our child lives.
  auto [probe_ctx, cancel] = core::WithCancel(ctx);
  uint64_t hook = run ? run->live->AfterDone(cancel) : 0;
  bool ready = probeReady(probe_ctx, BaseURLForPort(port), options_.timings.probe_timeout).ready;
  if (run) run->live->RemoveAfterDone(hook);
  cancel();
  return ready ? port : 0;
}

RuntimeStatus Manager::Status(const core::ContextPtr& ctx) {
  // Asked before the state is read, so that the state is never older than
  // the answer (a probe may take as long as its limit).
  const int answered = answeringPort(ctx);
  RuntimeStatus s;
  pid_t child = 0;
  std::vector<std::string> own;
  {
    std::lock_guard lock(mu_);
    // A server that answered on a port the runtime has left since is not
    // this one.
    s.Reachable = answered > 0 && answered == port_ && IsLiveStatus(status_);
    s.Status = status_;
    s.ModelPath = model_path_;
    s.BinaryPath = binary_path_;
    s.BinarySource = binary_source_;
    s.LastError = last_error_;
    s.Logs.assign(logs_.begin(), logs_.end());
    s.Port = port_ > 0 ? port_ : defaultPort;
    s.BaseURL = BaseURLForPort(port_);
    if (current_ && !current_->exited) child = current_->pid;
    own = ownBinariesLocked();
  }
  // What the runtime printed is shown as it is, secrets masked.
  for (auto& line : s.Logs) line = secrets::MaskOutput(line);
  s.LastError = secrets::MaskOutput(s.LastError);
  s.PID = child;
  if (BinaryInfo conf =
          DetectBinary(options_.configured_binary ? options_.configured_binary() : "");
      conf.Found) {
    AddUnique(own, conf.Path);
  }
  PortListeners l = ListenersOnPort(s.Port);
  for (const auto& h : l.holders) {
    if (!IsOwnRuntime(h, own)) continue;
    if (s.PID == 0) s.PID = h.pid;
    bool is_child = child > 0 && (h.pid == child || h.pgid == child);
    if (s.Reachable && s.Status == kStatusStarting && is_child) {
      s.Status = kStatusRunning;
      std::string lower = core::ToLowerASCII(s.LastError);
      if (core::Contains(lower, "port") || core::Contains(lower, "bind")) s.LastError.clear();
    }
    break;
  }
  return s;
}

ReadyResult Manager::WaitUntilReady(const core::ContextPtr& ctx, std::chrono::nanoseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    RuntimeStatus s = Status(ctx);
    if (s.Reachable && s.Status == kStatusRunning) return {std::move(s), {}};
    if (s.Status == kStatusError) {
      std::string msg = s.LastError.empty() ? "llama-server failed to start" : s.LastError;
      return {std::move(s), core::Fail(std::move(msg))};
    }
    // A stopped runtime (stopped meanwhile, or killed at its start time-out)
    // cannot become ready without a new start: waiting on is pointless.
    if (s.Status == kStatusStopped) {
      std::string msg = s.LastError.empty() ? "local model server stopped" : s.LastError;
      return {std::move(s), core::Fail(std::move(msg))};
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      std::string msg =
          s.LastError.empty() ? "timed out waiting for local model server" : s.LastError;
      return {std::move(s), core::Fail(std::move(msg))};
    }
    if (ctx->WaitFor(options_.timings.wait_poll_interval)) {
      return {std::move(s), core::Fail(ctx->Err().value_or(core::Error(core::kCanceled)))};
    }
  }
}

}  // namespace llama
