#include "internal/quendaldesktop/window.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <mutex>

#include "internal/quendaldesktop/desktop_host.h"
#include "internal/quendaldesktop/trevox_shell.h"
#include "internal/quendaldesktop/window_report.h"
#include "internal/shared/core/environ.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/process/process.h"
#include "internal/shared/webview/module.h"

namespace quendaldesktop {
namespace {

std::mutex exe_override_mu;
std::string exe_override;

std::mutex server_url_mu;
std::string server_url;

}  // namespace

void SetServerURLForNewWindows(std::string url) {
  std::lock_guard lock(server_url_mu);
  server_url = std::move(url);
}

void SetSelfExecutableForTesting(std::string exe) {
  std::lock_guard lock(exe_override_mu);
  exe_override = std::move(exe);
}

core::Result<std::string> selfExecutable() {
  {
    std::lock_guard lock(exe_override_mu);
    if (!exe_override.empty()) return exe_override;
  }
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return core::Fail(core::ErrnoError("readlink", "/proc/self/exe", errno));
  std::string path(buf, static_cast<size_t>(n));
  // The kernel marks an executable replaced on disk since start.
  if (path.ends_with(" (deleted)")) return core::Failf("executable {} was removed", path);
  return path;
}

core::Result<webview::Backend> loadWindowBackend() {
  if (!webview::HasDisplay()) return core::Fail(webview::kNoDisplay);
  return webview::LoadModule(webview::ModuleCandidates(core::ExecutablePath()));
}

core::Status windowsAvailable(const std::string& exe) {
  if (!webview::HasDisplay()) return core::Fail(webview::kNoDisplay);
  TRY(webview::FindModule(webview::ModuleCandidates(exe)));
  return {};
}

core::Status SpawnNewWindow(const std::string& workspace) {
  if (auto host = globalDesktopHost()) return host->OpenNew(workspace);
  if (!trevoxHostClient()) return spawnDetachedWindowProcess(workspace);
  // trevox-host shows the same server in a window of its own; the workspace
  // is not used.
  return spawnTrevoxWindow(tidewellListenURL());
}

core::Status spawnDetachedWindowProcess(const std::string& workspace) {
  auto exe = TRY(selfExecutable());
  // A second instance that cannot show a window would only be a hidden
  // second server.
  if (auto st = windowsAvailable(exe); !st) {
    return core::Fail(st.error().Wrap("no window can be opened here"));
  }
  std::vector<std::string> args{"--new-window"};
  std::string ws(core::TrimSpace(workspace));
  if (!ws.empty()) {
    args.push_back("--workspace");
    args.push_back(ws);
  }
  return startDetachedWindowProcess(exe, args);
}

core::Status startDetachedWindowProcess(const std::string& exe,
                                        const std::vector<std::string>& args) {
  // The new instance opens a window: a headless parent ("cli server") must
  // not hand it the switch that turns the window off, or it would become an
  // invisible second server.
  std::vector<std::string> env;
  for (auto& e : core::Environ()) {
    if (e.starts_with("QUENDAL_DESKTOP_WEBVIEW=") ||
        e.starts_with(std::string(kWindowReportFdEnv) + "=") ||
        e.starts_with(std::string(kOpenerURLEnv) + "=")) {
      continue;
    }
    env.push_back(std::move(e));
  }
  // It says on descriptor 3 whether its window opened: "new window" answers
  // with what really happened, not with the start of a process.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return core::Fail(core::ErrnoError("pipe", "", errno));
  env.push_back(std::string(kWindowReportFdEnv) + "=3");
  {
    std::lock_guard lock(server_url_mu);
    if (!server_url.empty()) env.push_back(std::string(kOpenerURLEnv) + "=" + server_url);
  }
  auto started = process::SpawnDetached(exe, args, env, fds[1]);
  ::close(fds[1]);
  if (!started) {
    ::close(fds[0]);
    return started;
  }
  return AwaitWindowReport(fds[0], kWindowReportLimit);
}

}  // namespace quendaldesktop
