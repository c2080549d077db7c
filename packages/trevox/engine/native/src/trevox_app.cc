#include "packages/trevox/engine/native/src/trevox_app.h"

#include <glib.h>

#include <cstdio>
#include <deque>
#include <mutex>
#include <string>

#include "packages/trevox/engine/native/src/control_server.h"
#include "packages/trevox/engine/native/src/window_manager.h"

namespace trevoxhost {
namespace {

// Lines from the control server's threads, run on the UI thread in the
// order they were posted.
std::mutex g_lines_mu;
std::deque<std::string> g_lines;
bool g_drain_scheduled = false;

gboolean DispatchCommandsOnUI(gpointer) {
  std::deque<std::string> lines;
  {
    std::lock_guard l(g_lines_mu);
    lines.swap(g_lines);
    g_drain_scheduled = false;
  }
  for (const auto& line : lines) ExecuteCommand(line, TrevoxWindowManager::GetInstance());
  return G_SOURCE_REMOVE;
}

void PostLine(std::string line) {
  std::lock_guard l(g_lines_mu);
  g_lines.push_back(std::move(line));
  if (!g_drain_scheduled) {
    g_drain_scheduled = true;
    g_idle_add(DispatchCommandsOnUI, nullptr);
  }
}

}  // namespace

core::Status TrevoxApp::OnContextInitialized() {
  // The control socket comes first: a host that must not start opens no
  // window. Commands run on the UI thread, so none runs before the primary
  // window exists.
  if (auto st = StartControlServer(config_.control_socket, PostLine); !st) {
    if (st.error().Is(kErrOthersSocket)) return st;
    std::fprintf(stderr, "trevox: no control server: %s\n", st.error().message().c_str());
  }
  handler_ = std::make_unique<TrevoxHandler>(config_.url);
  auto& wm = TrevoxWindowManager::GetInstance();
  wm.Initialize(config_);
  wm.CreatePrimaryWindow();
  ColdStartLogMilestone("host-ready");
  return {};
}

void TrevoxApp::TryToTerminateApplication() {
  if (handler_ && !handler_->isClosing()) handler_->CloseAllBrowsers(true);
}

}  // namespace trevoxhost
