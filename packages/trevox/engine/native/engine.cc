#include "packages/trevox/engine/native/engine.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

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

core::Result<std::string> ResolveHostBin() {
  if (auto v = core::LookupEnv("TREVOX_HOST_BIN"); v && !v->empty()) {
    if (fileExists(*v)) return *v;
    return core::Fail(NotFound("TREVOX_HOST_BIN", *v));
  }
  bool found = false;
  std::string path = TRY(Search(kHostPaths, std::size(kHostPaths), fileExists, &found));
  if (!found) {
    return core::Fail("nativeengine: trevox-host not found (run make install-trevox-engine)");
  }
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

core::Status nativeHost::Run() {
  // The launcher's environment first, then ours: the later entry of a key
  // wins, so only the keys we set replace inherited TREVOX_ values.
  std::vector<std::string> env = core::Environ();
  std::vector<std::string> ours = HostEnv(vendorDir_, cfg_);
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
  spec.stderr_fd = devnull;
  // Stay in the launcher's process group, so Ctrl-C in a terminal reaches
  // trevox-host too.
  spec.new_process_group = false;

  std::unique_lock lock(mu_);
  if (exited_) return core::Fail("nativeengine: start: host already ran");
  auto child = process::Spawn(spec);
  ::close(devnull);
  if (!child) return core::Fail(child.error().Wrap("nativeengine: start"));
  cmd_ = child->pid();
  lock.unlock();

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
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return core::Failf("exit status {}", WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) return core::Failf("signal: {}", ::strsignal(WTERMSIG(status)));
  return core::Fail("wait: unexpected status");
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
