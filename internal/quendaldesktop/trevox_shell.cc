#include "internal/quendaldesktop/trevox_shell.h"

#include <mutex>
#include <thread>

#include "internal/quendaldesktop/app.h"
#include "internal/quendaldesktop/listen.h"
#include "internal/shared/core/environ.h"
#include "internal/shared/core/log.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/webview/webview.h"
#include "packages/trevox/hostclient.h"

namespace quendaldesktop {
namespace {

constexpr std::string_view kProductName = "Zorvak Tidewell";

// Written once at start-up, read by request tasks: published as one
// immutable record so a reader sees no client or the client with its URL.
struct Shell {
  std::shared_ptr<const trevox::HostClient> client;
  std::string listen_url;
};

std::mutex g_shell_mu;
std::shared_ptr<const Shell> g_shell;

std::shared_ptr<const Shell> CurrentShell() {
  std::lock_guard l(g_shell_mu);
  return g_shell;
}

}  // namespace

bool trevoxShellActive() {
  return core::TrimSpace(core::Getenv("QUENDAL_DESKTOP_SHELL")) == "trevox";
}

void initTrevoxShell(const std::string& listen_url) {
  if (!trevoxShellActive()) return;
  std::string path = trevox::ControlSocketFromEnv();
  if (path.empty()) {
    core::Logf("trevox shell: {} not set; title/multi-window IPC disabled",
               "TREVOX_CONTROL_SOCKET");
    return;
  }
  auto shell = std::make_shared<Shell>();
  shell->client = trevox::NewHostClient(path);
  shell->listen_url = std::string(core::TrimSpace(listen_url));
  std::lock_guard l(g_shell_mu);
  g_shell = std::move(shell);
}

std::shared_ptr<const trevox::HostClient> trevoxHostClient() {
  auto s = CurrentShell();
  return s ? s->client : nullptr;
}

std::string tidewellListenURL() {
  auto s = CurrentShell();
  return s ? s->listen_url : "";
}

void resetTrevoxShellForTest() {
  std::lock_guard l(g_shell_mu);
  g_shell.reset();
}

void setTrevoxTitleWithRetry(const std::string& title, const std::string& subtitle) {
  auto client = trevoxHostClient();
  if (!client) return;
  for (int attempt = 1; attempt <= kTrevoxTitleAttempts; ++attempt) {
    auto st = client->SetWindowTitle(title, subtitle);
    if (st) return;
    if (attempt == kTrevoxTitleAttempts) core::Logf("trevox title: {}", st.error().message());
    std::this_thread::sleep_for(kTrevoxTitleRetryPause);
  }
}

void wireTrevoxTitle(const std::shared_ptr<App>& app) {
  if (!trevoxHostClient()) return;
  auto on_title = [](const std::string& workspace) {
    auto [title, subtitle] = windowTitleParts(workspace);
    setTrevoxTitleWithRetry(title, subtitle);
  };
  app->SetOnTitleChange(on_title);
  on_title(app->currentWorkspace());
}

core::Status spawnTrevoxWindow(const std::string& url) {
  auto client = trevoxHostClient();
  if (!client) return core::Fail(errTrevoxControlUnavailable);
  std::string target(core::TrimSpace(url).empty() ? tidewellListenURL() : url);
  if (core::TrimSpace(target).empty()) target = "http://" + listenAddr();
  return client->OpenWindow(target, std::string(kProductName));
}

std::pair<std::string, std::string> windowTitleParts(const std::string& workspace) {
  std::string ws(core::TrimSpace(workspace));
  if (ws.empty()) return {std::string(kProductName), ""};
  auto slash = ws.rfind('/');
  return {slash == std::string::npos ? ws : ws.substr(slash + 1), std::string(kProductName)};
}

std::string windowTitleLine(const std::string& workspace) {
  auto [title, subtitle] = windowTitleParts(workspace);
  return webview::JoinTitle(title, subtitle);
}

}  // namespace quendaldesktop
