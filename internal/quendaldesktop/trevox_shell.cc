#include "internal/quendaldesktop/trevox_shell.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/quendaldesktop/app_window.h"
#include "internal/quendaldesktop/listen.h"
#include "internal/shared/core/environ.h"
#include "internal/shared/core/log.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/core/timefmt.h"
#include "internal/shared/webview/webview.h"
#include "packages/trevox/hostclient.h"

namespace quendaldesktop {
namespace {

constexpr std::string_view kProductName = "Zorvak Tidewell";

// The shell's one task: waits for the host's control socket, sends the
// latest title once the host answers, and keeps a connection open that
// ends when the host does.
class HostWatch {
 public:
  explicit HostWatch(std::shared_ptr<const trevox::HostClient> client)
      : client_(std::move(client)) {
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
    thread_ = std::thread([this] { Loop(); });
  }
  ~HostWatch() {
    {
      std::lock_guard l(mu_);
      stopping_ = true;
    }
    Wake();
    thread_.join();
    if (wake_[0] >= 0) ::close(wake_[0]);
    if (wake_[1] >= 0) ::close(wake_[1]);
  }

  void SetTitle(std::string title, std::string subtitle) {
    {
      std::lock_guard l(mu_);
      title_ = std::make_pair(std::move(title), std::move(subtitle));
    }
    Wake();
  }
  void OnGone(std::function<void()> fn) {
    std::lock_guard l(mu_);
    on_gone_ = std::move(fn);
  }

 private:
  void Wake() { (void)!::write(wake_[1], "x", 1); }

  // Waits for the wake pipe or `fd` (when >= 0); true when fd is readable.
  bool WaitFor(int fd, std::chrono::milliseconds limit) {
    pollfd p[2] = {{wake_[0], POLLIN, 0}, {fd, POLLIN, 0}};
    int r = ::poll(p, fd >= 0 ? 2 : 1, limit.count() < 0 ? -1 : static_cast<int>(limit.count()));
    if (r <= 0) return false;
    char buf[64];
    while (::read(wake_[0], buf, sizeof buf) > 0) {
    }
    return fd >= 0 && p[1].revents != 0;
  }

  void Loop() {
    using clock = std::chrono::steady_clock;
    int watch = -1;  // open while the host lives
    bool waiting = true;
    auto give_up_at = clock::now() + kTrevoxHostWait;
    std::optional<std::pair<std::string, std::string>> sent, failed;
    while (true) {
      std::optional<std::pair<std::string, std::string>> title;
      {
        std::lock_guard l(mu_);
        if (stopping_) break;
        title = title_;
        // A new title after a give-up starts a new wait.
        if (!waiting && watch < 0 && title && title != sent) {
          waiting = true;
          give_up_at = clock::now() + kTrevoxHostWait;
        }
      }
      if (watch < 0 && waiting) {
        auto fd = client_->dial();
        if (fd) {
          watch = *fd;
          sent.reset();
        } else if (clock::now() >= give_up_at) {
          core::Logf(
              "trevox shell: no window host answered on {} within {}: {}; giving up until "
              "the title changes",
              client_->socketPath(), core::FormatDuration(kTrevoxHostWait), fd.error().message());
          waiting = false;
          sent = title;
          continue;
        } else {
          WaitFor(-1, kTrevoxHostPoll);
          continue;
        }
      }
      bool retry = false;
      if (watch >= 0 && title && title != sent) {
        if (auto st = client_->SetWindowTitle(title->first, title->second); st) {
          sent = title;
        } else {
          if (failed != title) core::Logf("trevox title: {}", st.error().message());
          failed = title;
          retry = true;
        }
      }
      // A failed title is tried again shortly; the host's end is seen either
      // way.
      if (!WaitFor(watch, retry ? kTrevoxHostPoll : std::chrono::milliseconds(-1))) continue;
      // The host never writes on this connection: readable means it ended.
      char c;
      ssize_t n = ::recv(watch, &c, 1, MSG_DONTWAIT);
      if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR))) continue;
      // Wait again only for a new title (the server ends with the host).
      ::close(watch);
      watch = -1;
      waiting = false;
      std::function<void()> on_gone;
      {
        std::lock_guard l(mu_);
        on_gone = on_gone_;
      }
      core::Logf("trevox shell: the window host on {} has ended", client_->socketPath());
      if (on_gone) on_gone();
    }
    if (watch >= 0) ::close(watch);
  }

  std::shared_ptr<const trevox::HostClient> client_;
  int wake_[2] = {-1, -1};
  std::mutex mu_;
  bool stopping_ = false;
  std::optional<std::pair<std::string, std::string>> title_;
  std::function<void()> on_gone_;
  std::thread thread_;
};

// Written once at start-up, read by request tasks: published as one
// immutable record so a reader sees no client or the client with its URL.
struct Shell {
  std::shared_ptr<const trevox::HostClient> client;
  std::string listen_url;
  std::shared_ptr<HostWatch> watch;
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
  shell->watch = std::make_shared<HostWatch>(shell->client);
  std::lock_guard l(g_shell_mu);
  g_shell = std::move(shell);
}

void watchTrevoxHost(std::function<void()> on_gone) {
  if (auto s = CurrentShell()) s->watch->OnGone(std::move(on_gone));
}

void stopTrevoxShell() {
  std::shared_ptr<const Shell> old;
  {
    std::lock_guard l(g_shell_mu);
    old.swap(g_shell);
  }
  // The task is joined here, outside the lock; request tasks may still hold
  // the record (and its task) a little longer.
}

std::shared_ptr<const trevox::HostClient> trevoxHostClient() {
  auto s = CurrentShell();
  return s ? s->client : nullptr;
}

std::string tidewellListenURL() {
  auto s = CurrentShell();
  return s ? s->listen_url : "";
}

void resetTrevoxShellForTest() { stopTrevoxShell(); }

void setTrevoxTitle(const std::string& title, const std::string& subtitle) {
  if (auto s = CurrentShell()) s->watch->SetTitle(title, subtitle);
}

void wireTrevoxTitle(const std::shared_ptr<AppWindow>& app) {
  if (!trevoxHostClient()) return;
  auto on_title = [](const std::string& workspace) {
    auto [title, subtitle] = windowTitleParts(workspace);
    setTrevoxTitle(title, subtitle);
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
