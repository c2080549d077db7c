#include "internal/quendaldesktop/desktop_host.h"

#include <unistd.h>

#include <future>

#include "internal/quendaldesktop/app_window.h"
#include "internal/quendaldesktop/appstate/store.h"
#include "internal/quendaldesktop/http_ready.h"
#include "internal/quendaldesktop/listen.h"
#include "internal/quendaldesktop/listen_server.h"
#include "internal/quendaldesktop/processservices/process_services.h"
#include "internal/quendaldesktop/trevox_shell.h"
#include "internal/quendaldesktop/window.h"
#include "internal/shared/core/log.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/env/env.h"
#include "internal/shared/httpserver/server.h"

namespace quendaldesktop {
namespace {

std::mutex g_host_mu;
std::shared_ptr<DesktopHost> g_host;

}  // namespace

struct DesktopHost::windowSession {
  std::shared_ptr<AppWindow> app;
  std::shared_ptr<webview::WebView> view;
  std::string slot;
  std::string addr;
  std::unique_ptr<httpserver::HTTPApp> server;
};

std::string windowRestoreSlot(int n) { return fmt::format("zorvak.tidewell.window.{}", n); }

DesktopHost::DesktopHost(std::string app_dir, core::ContextPtr root_ctx,
                         std::shared_ptr<processservices::ProcessServices> process,
                         webview::Factory factory, bool keep_window_list)
    : appDir_(std::move(app_dir)),
      rootCtx_(std::move(root_ctx)),
      process_(std::move(process)),
      factory_(std::move(factory)),
      keepWindowList_(keep_window_list),
      servers_("window http server", rootCtx_),
      tasks_("desktop host", rootCtx_) {}

// The restore task may hold the last reference itself: the task group lets
// it finish alone.
DesktopHost::~DesktopHost() = default;

core::Result<std::shared_ptr<webview::WebView>> DesktopHost::makeView(bool debug,
                                                                      const std::string& slot) {
  std::weak_ptr<DesktopHost> weak = weak_from_this();
  webview::Options o;
  o.debug = debug;
  o.slot = slot;
  o.on_closed = [weak, slot] {
    if (auto self = weak.lock()) self->handleWindowClosed(slot);
  };
  return factory_(o);
}

void DesktopHost::setPrimaryApp(std::shared_ptr<AppWindow> app,
                                std::shared_ptr<webview::WebView> view) {
  {
    std::lock_guard l(mu_);
    primaryApp_ = app;
    primary_ = std::move(view);
  }
  std::weak_ptr<DesktopHost> weak = weak_from_this();
  app->SetPersistOpenWindows([weak] {
    if (auto self = weak.lock()) self->PersistOpenWindows();
  });
}

std::string DesktopHost::nextRestoreSlot() {
  std::lock_guard l(mu_);
  return windowRestoreSlot(++slotSeq_);
}

size_t DesktopHost::sessionCount() {
  std::lock_guard l(mu_);
  return sessions_.size();
}

core::Status DesktopHost::OpenNew(const std::string& workspace) {
  std::shared_ptr<webview::WebView> primary;
  {
    std::lock_guard l(mu_);
    primary = primary_;
    if (terminating_) return core::Fail("desktop host shutting down");
  }
  if (!primary) return core::Fail("desktop host not ready");
  auto result = std::make_shared<std::promise<core::Status>>();
  auto done = result->get_future();
  primary->Dispatch([self = shared_from_this(), workspace, result] {
    result->set_value(self->openOnMainThread(workspace));
  });
  // The UI loop ends with the primary window; then nothing will run the
  // work and the process is on its way out.
  while (done.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
    if (rootCtx_->Done()) return core::Fail("desktop host shutting down");
  }
  core::Status st = done.get();
  if (st) PersistOpenWindows();
  return st;
}

core::Status DesktopHost::openOnMainThread(const std::string& workspace) {
  std::string ws(core::TrimSpace(workspace));
  std::string addr = TRY(resolveListenAddr(CLIOptions{.new_window = true}));
  std::string slot = nextRestoreSlot();
  auto app = NewAppWindow(appDir_, ws, false, process_);
  std::weak_ptr<DesktopHost> weak = weak_from_this();
  app->SetPersistOpenWindows([weak] {
    if (auto self = weak.lock()) self->PersistOpenWindows();
  });
  app->SetListenHost(listenHost());
  auto router = TRY(app->Router());

  auto session = std::make_shared<windowSession>();
  session->app = app;
  session->slot = slot;
  // The port opens before the window goes to it: one another program took
  // since the search is searched again, so the window never shows what
  // another program serves there.
  auto listened = listenServer(CLIOptions{.new_window = true}, addr, router);
  if (!listened) return std::unexpected(listened.error().error);
  addr = listened->addr;
  session->server = std::move(listened->server);
  session->addr = addr;
  httpserver::HTTPApp* server = session->server.get();
  servers_.Start(slot, [server](const core::ContextPtr& ctx) {
    auto st = server->Run(ctx);
    if (!st) core::Logf("window http server stopped: {}", st.error().message());
  });
  waitHTTPReady(addr, kWindowReadyWait);

  std::string current = app->currentWorkspace();
  bool debug = env::Bool("QUENDAL_DESKTOP_WEBVIEW_DEBUG", webviewDebugDefault());
  auto view = makeView(debug, slot);
  if (!view) {
    stopSession(*session);
    return std::unexpected(view.error());
  }
  session->view = *view;
  session->view->SetTitle(windowTitleLine(current));
  session->view->Navigate("http://" + addr);
  std::weak_ptr<webview::WebView> weak_view = session->view;
  app->SetOnTitleChange([weak_view](const std::string& w) {
    auto [title, subtitle] = windowTitleParts(w);
    webview::SetWindowTitleSafe(weak_view.lock(), title, subtitle);
  });
  {
    auto [title, subtitle] = windowTitleParts(current);
    webview::SetWindowTitleSafe(session->view, title, subtitle);
  }
  {
    std::lock_guard l(mu_);
    sessions_.push_back(session);
  }
  core::Logf("Zorvak Tidewell window on http://{} (workspace: {})", addr,
             current.empty() ? "(none selected)" : current);
  return {};
}

void DesktopHost::RestoreExtraWindows() {
  if (!keepWindowList_) return;
  auto st = process_->stores().app_state->Load(core::Context::Background());
  if (!st || st->open_windows.size() <= 1) return;
  std::vector<std::string> extra(st->open_windows.begin() + 1, st->open_windows.end());
  std::weak_ptr<DesktopHost> weak = weak_from_this();
  tasks_.Go([weak, extra](const core::ContextPtr& ctx) {
    if (ctx->WaitFor(kRestoreDelay)) return;
    for (const auto& ws : extra) {
      auto self = weak.lock();
      if (!self) return;
      if (auto r = self->OpenNew(ws); !r) {
        core::Logf("restore window {}: {}", core::GoQuote(ws), r.error().message());
      }
      self.reset();
      if (ctx->WaitFor(kRestoreGap)) return;
    }
  });
}

std::vector<std::string> DesktopHost::snapshotOpenWindowsLocked() {
  std::vector<std::string> out;
  if (primaryApp_ && !primaryClosed_) out.push_back(primaryApp_->currentWorkspace());
  for (const auto& s : sessions_) out.push_back(s->app->currentWorkspace());
  return out;
}

void DesktopHost::PersistOpenWindows() {
  if (!keepWindowList_) return;
  std::lock_guard persist(persistMu_);
  std::vector<std::string> snapshot;
  {
    std::lock_guard l(mu_);
    snapshot = snapshotOpenWindowsLocked();
  }
  if (snapshot.empty()) return;
  if (auto st = process_->stores().app_state->SetOpenWindows(core::Context::Background(), snapshot);
      !st) {
    core::Logf("persist open windows: {}", st.error().message());
  }
}

void DesktopHost::stopSession(windowSession& s) {
  servers_.RequestStop(s.slot);
  if (s.server) {
    core::ScopedContext limit(
        core::WithTimeout(core::Context::Background(), kWindowServerShutdown));
    (void)s.server->Shutdown(limit.get());
  }
  // The App stops its own children (local runtime, keep-awake).
  if (s.app) s.app->Shutdown();
  servers_.Wait(s.slot);
}

void DesktopHost::handleWindowClosed(const std::string& slot) {
  std::shared_ptr<windowSession> closed;
  {
    std::lock_guard l(mu_);
    if (terminating_) return;  // shutdown wrote the list already
    if (slot == windowRestoreSlot(0)) {
      primaryClosed_ = true;
      return;
    }
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
      if ((*it)->slot == slot) {
        closed = *it;
        sessions_.erase(it);
        break;
      }
    }
    if (!closed) return;
    // The teardown waits for the window's server: keep it off the UI thread.
    // The host joins these tasks before it goes.
    tasks_.Go([this, closed](std::stop_token) {
      stopSession(*closed);
      PersistOpenWindows();
    });
  }
}

void DesktopHost::shutdown() {
  {
    std::lock_guard l(mu_);
    terminating_ = true;
  }
  PersistOpenWindows();
  // The restore and the closers end by themselves; the open windows are
  // stopped below.
  tasks_.Wait();
  std::vector<std::shared_ptr<windowSession>> sessions;
  {
    std::lock_guard l(mu_);
    sessions = sessions_;
  }
  for (auto& s : sessions) stopSession(*s);
  // The windows themselves go last, on this (the UI) thread.
  for (auto& s : sessions) {
    if (s->view) s->view->Destroy();
  }
}

std::shared_ptr<DesktopHost> newDesktopHost(
    const std::string& app_dir, const core::ContextPtr& root_ctx,
    const std::shared_ptr<processservices::ProcessServices>& process, webview::Factory factory,
    bool keep_window_list) {
  auto host = std::make_shared<DesktopHost>(app_dir, root_ctx, process, std::move(factory),
                                            keep_window_list);
  std::lock_guard l(g_host_mu);
  g_host = host;
  return host;
}

std::shared_ptr<DesktopHost> globalDesktopHost() {
  std::lock_guard l(g_host_mu);
  return g_host;
}

void clearGlobalDesktopHost() {
  std::lock_guard l(g_host_mu);
  g_host.reset();
}

bool webviewDebugDefaultFor(const std::string& executable) {
  if (executable.empty()) return true;
  return !(executable.rfind("/usr/", 0) == 0 || executable.rfind("/opt/", 0) == 0);
}

bool webviewDebugDefault() {
  auto exe = selfExecutable();
  return webviewDebugDefaultFor(exe ? *exe : "");
}

}  // namespace quendaldesktop
