#include "internal/quendaldesktop/run.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <future>
#include <thread>

#include "internal/quendaldesktop/app.h"
#include "internal/quendaldesktop/cli/cli.h"
#include "internal/quendaldesktop/config/config.h"
#include "internal/quendaldesktop/listen.h"
#include "internal/shared/core/environ.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/log.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/env/env.h"
#include "internal/shared/httpserver/server.h"
#include "internal/shared/jsonutil/json.h"

namespace quendaldesktop {
namespace {

constexpr auto kShutdownLimit = std::chrono::seconds(5);

// A settings file from a workspace must not bring access or trust with it: a
// cloned repository could plant a node token, a manager link or "allow every
// command".
std::optional<std::string> SanitizedLegacyConfig(const std::string& text) {
  auto j = jsonutil::Parse(text);
  if (!j) return std::nullopt;
  config::Config cfg = config::Default();
  if (!jsonutil::Decode(*j, cfg)) return std::nullopt;
  cfg.node_token.clear();
  cfg.manager = config::ManagerConfig{};
  cfg.commands.allow_all = false;
  return jsonutil::MarshalFile(config::ToJson(cfg));
}

// Ends the signal context on SIGINT or SIGTERM. The signals are blocked in
// every thread and taken here with sigwait.
class SignalWatcher {
 public:
  explicit SignalWatcher(core::CancelFunc stop) : stop_(std::move(stop)) {
    thread_ = std::thread([this] {
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGINT);
      sigaddset(&set, SIGTERM);
      sigaddset(&set, SIGUSR2);
      int sig = 0;
      while (sigwait(&set, &sig) == 0) {
        if (sig == SIGUSR2 && done_) break;
        if (sig == SIGINT || sig == SIGTERM) {
          stop_();
          break;
        }
      }
    });
  }
  ~SignalWatcher() {
    done_ = true;
    pthread_kill(thread_.native_handle(), SIGUSR2);
    thread_.join();
  }

 private:
  core::CancelFunc stop_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace

std::string appConfigDir() {
  std::string dir(core::TrimSpace(core::Getenv("QUENDAL_DESKTOP_CONFIG_DIR")));
  if (!dir.empty()) return dir;
  std::string base(core::TrimSpace(core::Getenv("XDG_CONFIG_HOME")));
  if (base.empty() || !core::IsAbsPath(base)) {
    std::string home = core::HomeDir();
    base = home.empty() ? "." : core::JoinPath(home, ".config");
  }
  return core::JoinPath(base, "Quendal Desktop");
}

void migrateLegacyConfig(const std::string& app_dir, const std::string& legacy_workspace) {
  if (core::TrimSpace(legacy_workspace).empty()) return;
  for (const char* name : {"agents.json", "models.json", "config.json"}) {
    std::string dest = core::JoinPath(app_dir, name);
    struct stat st;
    if (::stat(dest.c_str(), &st) == 0) continue;
    auto data = core::ReadFile(core::JoinPath(legacy_workspace, std::string(".quendal/") + name));
    if (!data) continue;
    std::string content = *data;
    if (std::string_view(name) == "config.json") {
      auto clean = SanitizedLegacyConfig(content);
      if (!clean) continue;
      content = *clean;
    }
    (void)core::WriteFileAtomic(dest, content, 0600);
  }
}

int Run(std::vector<std::string> args) {
  // Signals are taken by one thread; block them before any thread starts so
  // every thread inherits the mask.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);

  env::LoadEnvFileIfSet();

  if (args.size() >= 2 && args[1] == "cli") {
    std::string program = core::BaseName(args[0]);
    std::vector<std::string> rest(args.begin() + 2, args.end());
    int code = cli::Run(appConfigDir(), program, rest, args);
    if (code >= 0) return code;
  }

  CLIOptions opts = parseCLIOptions(std::vector<std::string>(args.begin() + 1, args.end()));
  std::string app_dir = appConfigDir();
  if (auto st = core::MkdirAll(app_dir, 0755); !st) {
    core::Logf("create {}: {}", app_dir, st.error().message());
    return 1;
  }
  migrateLegacyConfig(app_dir, opts.workspace);

  auto app = App::NewApp(app_dir, opts.workspace, !opts.new_window);

  auto addr = resolveListenAddr(opts);
  if (!addr) {
    core::Logf("listen address: {}", addr.error().message());
    return 1;
  }
  app->SetListenHost(listenHost());
  auto router = app->Router();
  if (!router) {
    core::Logf("build router: {}", router.error().message());
    return 1;
  }
  auto server = httpserver::NewServer(*addr, *router);

  auto [sig_ctx, stop] = core::WithCancel(core::Context::Background());
  SignalWatcher watcher(stop);

  std::promise<void> served;
  auto served_done = served.get_future();
  std::thread serve_thread([&, ctx = sig_ctx] {
    auto st = server->Run(ctx);
    if (!st) core::Logf("http server stopped: {}", st.error().message());
    served.set_value();
  });

  std::string ws = app->currentWorkspace();
  core::Logf("Zorvak Tidewell on http://{} (config: {}, workspace: {})", *addr, app_dir,
             ws.empty() ? "(none selected)" : ws);
  if (auto st = cli::WriteServerURL(app_dir, "http://" + *addr); !st) {
    core::Logf("persist cli server url: {}", st.error().message());
  }

  if (env::Bool("QUENDAL_DESKTOP_WEBVIEW", true)) {
    // No native web view is built into this program; serve headless so the
    // interface stays reachable in a browser.
    core::Logf("no native web view available; serving headless at http://{}", *addr);
  }
  sig_ctx->Wait();

  app->Shutdown();
  {
    core::ScopedContext limit(core::WithTimeout(core::Context::Background(), kShutdownLimit));
    (void)server->Shutdown(limit.get());
  }
  served_done.wait();
  serve_thread.join();
  return 0;
}

}  // namespace quendaldesktop
