// The in-process multi-window host: every extra window gets its own App and
// HTTP server on a free loopback port; the host records the open windows'
// workspaces in app.json and reopens them at the next start. Also the one
// entry that opens another window (SpawnNewWindow).
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/shared/core/context.h"
#include "internal/shared/core/error.h"
#include "internal/shared/core/task_group.h"
#include "internal/shared/webview/webview.h"

namespace httpserver {
class HTTPApp;
}
namespace quendaldesktop::processservices {
class ProcessServices;
}

namespace quendaldesktop {

class AppWindow;

// Restore pacing and limits; tests may shorten them.
inline std::chrono::milliseconds kRestoreDelay{400};
inline std::chrono::milliseconds kRestoreGap{150};
inline std::chrono::milliseconds kWindowServerShutdown{5000};
inline std::chrono::milliseconds kWindowReadyWait{5000};

// "zorvak.tidewell.window.<n>"; the primary window is 0.
std::string windowRestoreSlot(int n);

class DesktopHost : public std::enable_shared_from_this<DesktopHost> {
 public:
  // Without `keep_window_list` (a second instance) the host neither
  // restores nor records the open windows: app.json's list belongs to the
  // first instance.
  DesktopHost(std::string app_dir, core::ContextPtr root_ctx,
              std::shared_ptr<processservices::ProcessServices> process, webview::Factory factory,
              bool keep_window_list = true);
  ~DesktopHost();

  // Makes a window view with the host's factory; its close reaches
  // handleWindowClosed with the slot.
  core::Result<std::shared_ptr<webview::WebView>> makeView(bool debug, const std::string& slot);

  void setPrimaryApp(std::shared_ptr<AppWindow> app, std::shared_ptr<webview::WebView> view);
  // Opens one extra window on the workspace (may be empty); the window work
  // runs on the UI thread through the primary view.
  core::Status OpenNew(const std::string& workspace);
  // Reopens the extra windows recorded in app.json, on a task of its own.
  void RestoreExtraWindows();
  // Records the open windows' workspaces; writes nothing for an empty list.
  void PersistOpenWindows();
  // Tears every extra window down (after the primary window's run).
  void shutdown();
  // A window was closed by the user (UI thread).
  void handleWindowClosed(const std::string& slot);

  bool keepsWindowList() const { return keepWindowList_; }
  std::string nextRestoreSlot();
  size_t sessionCount();

 private:
  struct windowSession;
  core::Status openOnMainThread(const std::string& workspace);
  std::vector<std::string> snapshotOpenWindowsLocked();
  void stopSession(windowSession& s);

  std::mutex persistMu_;  // always taken before mu_
  std::mutex mu_;
  std::string appDir_;
  core::ContextPtr rootCtx_;
  std::shared_ptr<processservices::ProcessServices> process_;
  webview::Factory factory_;
  const bool keepWindowList_;
  std::shared_ptr<webview::WebView> primary_;
  std::shared_ptr<AppWindow> primaryApp_;
  bool primaryClosed_ = false;
  std::vector<std::shared_ptr<windowSession>> sessions_;
  int slotSeq_ = 0;
  bool terminating_ = false;
  // Each extra window's HTTP server, keyed by the window's slot.
  core::TaskGroup servers_;
  // The restore and the teardown of windows the user closed. Declared last:
  // they end before the servers and the other members they use.
  core::TaskGroup tasks_;
};

// Makes the host and publishes it as the process's one host.
std::shared_ptr<DesktopHost> newDesktopHost(
    const std::string& app_dir, const core::ContextPtr& root_ctx,
    const std::shared_ptr<processservices::ProcessServices>& process, webview::Factory factory,
    bool keep_window_list = true);
std::shared_ptr<DesktopHost> globalDesktopHost();
// Withdraws the published host (the window path gave up, or tests).
void clearGlobalDesktopHost();

// Developer tools default: off for an installed program (under /usr/ or
// /opt/), on for one run from a build folder or when the path is unknown.
bool webviewDebugDefault();
bool webviewDebugDefaultFor(const std::string& executable);

}  // namespace quendaldesktop
