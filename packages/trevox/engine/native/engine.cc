#include "packages/trevox/engine/native/engine.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include "internal/shared/core/environ.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/process/process.h"

namespace nativeengine {
namespace {

const char* const kHostPaths[] = {
    "packages/trevox/engine/native/bin/trevox-host.app/Contents/MacOS/trevox-host",
    "packages/trevox/engine/native/bin/trevox-host",
};
const char* const kVendorPath = "packages/trevox/vendor/cef";

// The first existing candidate in the working folder or one of its parents.
core::Result<std::string> Search(const char* const* rels, size_t n,
                                 bool (*exists)(const std::string&), bool* found) {
  *found = false;
  char buf[4096];
  if (!::getcwd(buf, sizeof buf)) {
    return core::Fail(core::ErrnoError("getwd", "", errno).Wrap("nativeengine"));
  }
  std::string dir = buf;
  for (int level = 0; level < kMaxSearchLevels; ++level) {
    for (size_t i = 0; i < n; ++i) {
      std::string candidate = core::CleanPath(core::JoinPath(dir, rels[i]));
      if (exists(candidate)) {
        *found = true;
        return candidate;
      }
    }
    std::string parent = core::DirName(dir);
    if (parent == dir) break;
    dir = parent;
  }
  return std::string();
}

const char* const kHostNotFound =
    "nativeengine: trevox-host not found beside the launcher, in the build tree or under "
    "packages/trevox/engine/native/bin (it is built with ./scripts/build.sh where WebKitGTK 4.1 "
    "is installed; or set TREVOX_HOST_BIN)";

std::string NotFound(const char* var, const std::string& value) {
  return fmt::format("nativeengine: {}={} not found", var, core::GoQuote(value));
}

}  // namespace

bool fileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool dirExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

core::Result<std::string> ResolveHostBin() { return ResolveHostBinFor(core::ExecutablePath()); }

core::Result<std::string> ResolveHostBinFor(const std::string& self_executable) {
  if (auto v = core::LookupEnv("TREVOX_HOST_BIN"); v && !v->empty()) {
    if (fileExists(*v)) return *v;
    return core::Fail(NotFound("TREVOX_HOST_BIN", *v));
  }
  if (!self_executable.empty()) {
    // An installed launcher has its host beside it; in the build tree the
    // host lands in the engine's bin folder.
    std::string dir = core::DirName(self_executable);
    std::vector<std::string> beside{core::JoinPath(dir, "trevox-host")};
    if (dir.ends_with("/packages/trevox/cmd/launcher")) {
      beside.push_back(core::CleanPath(core::JoinPath(dir, "../../engine/native/bin/trevox-host")));
    }
    for (const auto& candidate : beside) {
      if (fileExists(candidate)) return candidate;
    }
  }
  bool found = false;
  std::string path = TRY(Search(kHostPaths, std::size(kHostPaths), fileExists, &found));
  if (!found) return core::Fail(kHostNotFound);
  return path;
}

// WebKitGTK is a system library here, so the engine-data folder that a
// bundled browser engine would need is optional: an explicit
// TREVOX_CEF_VENDOR must exist, a missing search result is no error.
core::Result<std::string> ResolveVendorDir() {
  if (auto v = core::LookupEnv("TREVOX_CEF_VENDOR"); v && !v->empty()) {
    if (dirExists(*v)) return *v;
    return core::Fail(NotFound("TREVOX_CEF_VENDOR", *v));
  }
  bool found = false;
  std::string path = TRY(Search(&kVendorPath, 1, dirExists, &found));
  return found ? path : std::string();
}

std::vector<std::string> HostEnv(const std::string& vendor_dir, const trevox::Config& c) {
  std::vector<std::string> env = {
      "TREVOX_URL=" + c.url,
      "TREVOX_TITLE=" + c.title,
      "TREVOX_WIDTH=" + std::to_string(c.width),
      "TREVOX_HEIGHT=" + std::to_string(c.height),
      std::string("TREVOX_RESIZABLE=") + (c.resizable ? "1" : "0"),
      std::string("TREVOX_DEBUG=") + (c.debug ? "1" : "0"),
      "TREVOX_CEF_VENDOR=" + vendor_dir,
  };
  if (!c.control_socket.empty()) env.push_back("TREVOX_CONTROL_SOCKET=" + c.control_socket);
  return env;
}

nativeHost::nativeHost(trevox::Config cfg, std::string host_bin, std::string vendor_dir)
    : cfg_(std::move(cfg)), hostBin_(std::move(host_bin)), vendorDir_(std::move(vendor_dir)) {
  if (!cfg_.control_socket.empty()) {
    client_ = trevox::NewHostClient(std::string(core::TrimSpace(cfg_.control_socket)));
  }
}

nativeHost::~nativeHost() {
  // Never leave the child behind when the runtime goes away without Run
  // having reaped it.
  (void)Terminate();
}

core::Result<std::unique_ptr<trevox::Runtime>> newNativeHost(const trevox::Config& config) {
  std::string bin = TRY(ResolveHostBin());
  std::string vendor = TRY(ResolveVendorDir());
  return std::make_unique<nativeHost>(config, std::move(bin), std::move(vendor));
}

core::Status nativeHost::OpenWindow(const std::string& url, const std::string& title) {
  return trevox::OpenWindow(client_.get(), url, title);
}

core::Status nativeHost::SetWindowTitle(const std::string& title, const std::string& subtitle) {
  return trevox::SetWindowTitle(client_.get(), title, subtitle);
}

namespace {

// Reads the host's standard error while it runs (so the host never blocks
// on a full pipe) and keeps its tail; once asked to stop it reads what is
// still coming for a moment (the host's helper processes share the pipe and
// may keep it open a little longer) and ends.
class ErrTail {
 public:
  explicit ErrTail(int fd) : fd_(fd) {
    if (::pipe2(stop_, O_CLOEXEC) != 0) stop_[0] = stop_[1] = -1;
    thread_ = std::thread([this] { Loop(); });
  }
  ~ErrTail() { Stop(); }
  void Stop() {
    if (!thread_.joinable()) return;
    (void)!::write(stop_[1], "x", 1);
    thread_.join();
    ::close(fd_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  // The last non-empty line.
  std::string Reason() const {
    std::string_view t = core::TrimSpace(tail_);
    auto nl = t.rfind('\n');
    return std::string(core::TrimSpace(nl == std::string_view::npos ? t : t.substr(nl + 1)));
  }

 private:
  void Loop() {
    using clock = std::chrono::steady_clock;
    std::optional<clock::time_point> deadline;
    char buf[1024];
    while (true) {
      int timeout = -1;
      if (deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - clock::now());
        if (left.count() <= 0) return;
        timeout = static_cast<int>(left.count());
      }
      pollfd p[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      int r = ::poll(p, deadline ? 1 : 2, timeout);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return;
      if (!deadline && p[1].revents) deadline = clock::now() + std::chrono::milliseconds(500);
      if (p[0].revents == 0) continue;
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      tail_.append(buf, static_cast<size_t>(n));
      if (tail_.size() > kHostReasonBytes) tail_.erase(0, tail_.size() - kHostReasonBytes);
    }
  }
  int fd_;
  int stop_[2] = {-1, -1};
  std::string tail_;
  std::thread thread_;
};

}  // namespace

core::Status nativeHost::Run() {
  // The launcher's environment first, then ours: the later entry of a key
  // wins, so only the keys we set replace inherited TREVOX_ values. The
  // host ties itself to this process: it ends when we do.
  std::vector<std::string> env = core::Environ();
  std::vector<std::string> ours = HostEnv(vendorDir_, cfg_);
  ours.push_back("TREVOX_PARENT_PID=" + std::to_string(::getpid()));
  auto key_of = [](const std::string& e) { return e.substr(0, e.find('=')); };
  std::vector<std::string> merged;
  for (const auto& e : env) {
    bool replaced = false;
    for (const auto& o : ours) replaced = replaced || key_of(o) == key_of(e);
    if (!replaced) merged.push_back(e);
  }
  merged.insert(merged.end(), ours.begin(), ours.end());

  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull < 0)
    return core::Fail(core::ErrnoError("open", "/dev/null", errno).Wrap("nativeengine: start"));
  process::Spec spec;
  spec.path = hostBin_;
  spec.env = merged;
  spec.stdin_fd = devnull;
  spec.stdout_fd = devnull;
  spec.stderr_fd = -1;  // a pipe: its last line is the reason of a failure
  // Stay in the launcher's process group, so Ctrl-C in a terminal reaches
  // trevox-host too. Without an owner: the browser a link opens (detached)
  // must outlive the host.
  spec.new_process_group = false;
  spec.tree = process::Tree::kGroup;

  std::unique_lock lock(mu_);
  if (exited_) return core::Fail("nativeengine: start: host already ran");
  auto child = process::Spawn(spec);
  ::close(devnull);
  if (!child) return core::Fail(child.error().Wrap("nativeengine: start"));
  cmd_ = child->pid();
  if (pending_signal_ != 0) ::kill(cmd_, pending_signal_);
  lock.unlock();
  ErrTail err(child->ReleaseStderr());

  // Wait without reaping first, so that Terminate never signals a reused
  // process id: the child is marked ended before it is reaped.
  siginfo_t info{};
  while (::waitid(P_PID, cmd_, &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  {
    std::lock_guard l(mu_);
    exited_ = true;
  }
  int status = child->Wait();
  err.Stop();
  {
    std::lock_guard l(mu_);
    exit_code_ = WIFEXITED(status)     ? WEXITSTATUS(status)
                 : WIFSIGNALED(status) ? 128 + WTERMSIG(status)
                                       : 1;
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    std::string reason = err.Reason();
    if (reason.empty()) return core::Failf("exit status {}", WEXITSTATUS(status));
    return core::Failf("exit status {}: {}", WEXITSTATUS(status), reason);
  }
  if (WIFSIGNALED(status)) return core::Failf("signal: {}", ::strsignal(WTERMSIG(status)));
  return core::Fail("wait: unexpected status");
}

core::Status nativeHost::Signal(int sig) {
  std::lock_guard l(mu_);
  if (cmd_ <= 0) {
    pending_signal_ = sig;
    return {};
  }
  if (exited_) return core::Fail("os: process already finished");
  if (::kill(cmd_, sig) != 0) return core::Fail(core::ErrnoError("kill", "", errno));
  return {};
}

int nativeHost::ExitCode() const {
  std::lock_guard l(mu_);
  return exit_code_;
}

core::Status nativeHost::Terminate() {
  std::lock_guard l(mu_);
  if (cmd_ <= 0) return {};
  if (exited_) return core::Fail("os: process already finished");
  // The host's web processes end by themselves when it is gone.
  if (::kill(cmd_, SIGKILL) != 0) {
    return core::Fail(core::ErrnoError("kill", "", errno));
  }
  return {};
}

core::Status nativeHost::Destroy() { return Terminate(); }

}  // namespace nativeengine
