#include "internal/quendaldesktop/window.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <mutex>

#include "internal/quendaldesktop/desktop_host.h"
#include "internal/quendaldesktop/trevox_shell.h"
#include "internal/shared/core/environ.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/process/process.h"
#include "internal/shared/webview/module.h"

namespace quendaldesktop {
namespace {

std::mutex exe_override_mu;
std::string exe_override;

}  // namespace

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
    if (!e.starts_with("QUENDAL_DESKTOP_WEBVIEW=")) env.push_back(std::move(e));
  }
  return process::SpawnDetached(exe, args, env);
}

}  // namespace quendaldesktop
