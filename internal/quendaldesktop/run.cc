#include "internal/quendaldesktop/run.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <stop_token>
#include <thread>

#include "internal/quendaldesktop/agents/profile.h"
#include "internal/quendaldesktop/app_window.h"
#include "internal/quendaldesktop/cli/cli.h"
#include "internal/quendaldesktop/config/config.h"
#include "internal/quendaldesktop/desktop_host.h"
#include "internal/quendaldesktop/gitstore/gitstore.h"
#include "internal/quendaldesktop/http_ready.h"
#include "internal/quendaldesktop/leftovers/leftovers.h"
#include "internal/quendaldesktop/leftovers/temp_names.h"
#include "internal/quendaldesktop/listen.h"
#include "internal/quendaldesktop/listen_server.h"
#include "internal/quendaldesktop/processservices/process_services.h"
#include "internal/quendaldesktop/serve_setup.h"
#include "internal/quendaldesktop/trevox_shell.h"
#include "internal/quendaldesktop/window.h"
#include "internal/quendaldesktop/window_report.h"
#include "internal/shared/core/environ.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/last_words.h"
#include "internal/shared/core/log.h"
#include "internal/shared/core/ownplace.h"
#include "internal/shared/core/removal.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/core/timefmt.h"
#include "internal/shared/env/env.h"
#include "internal/shared/httpclient/httpclient.h"
#include "internal/shared/httpserver/allocator.h"
#include "internal/shared/httpserver/server.h"
#include "internal/shared/jsonutil/json.h"
#include "internal/shared/secrets/secrets.h"

namespace quendaldesktop {
namespace {

constexpr auto kShutdownLimit = std::chrono::seconds(5);
// How long a stop may take from its start (a signal, the last window
// closing) to the end: past it the process ends anyway and says so. Every
// wait of a stop has a limit of its own (the requests still running are
// cancelled after kShutdownLimit, every task and child ends with its
// context), so only something that ignores its context is cut off here,
// as a kill would: what the program started ends with it, and the next
// start sweeps what it left.
constexpr auto kShutdownBackstop = std::chrono::seconds(10);

// Ends the process once `limit` passes, unless stopped first.
std::jthread EndingAfter(std::chrono::nanoseconds limit) {
  return std::jthread([limit](std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait_for(lock, stop, limit, [] { return false; });
    if (stop.stop_requested()) return;
    core::Logf("shutdown: still not done after {}; ending now",
               core::FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(limit)));
    std::_Exit(1);
  });
}
// How long after the port opens the HTTP client library is loaded. Not at
// once: while the loader maps libcurl and the libraries behind it no thread
// can start, the server's connection threads included, so the first
// requests (the window's page) would wait for it.
constexpr auto kHTTPClientLoadDelay = std::chrono::seconds(1);

// A settings file from a workspace is the folder's word, not the user's: a
// clone can carry one. Only how the program looks and paces itself is taken
// from it (the editor, the page, the resource limits, time limits); nothing
// that names a program, a folder, a server, an agent or a token, or that
// makes the program act by itself (a local runtime's binary, a test
// command, automatic commits, "allow every command"), which keep their
// defaults.
std::optional<std::string> SanitizedLegacyConfig(const std::string& text) {
  auto j = jsonutil::Parse(text);
  if (!j) return std::nullopt;
  config::Config theirs = config::Default();
  if (!jsonutil::Decode(*j, theirs)) return std::nullopt;
  config::Config cfg = config::Default();
  cfg.editor = theirs.editor;
  cfg.ui = theirs.ui;
  cfg.resources = theirs.resources;
  cfg.mcp = theirs.mcp;
  cfg.llama.port = theirs.llama.port;
  cfg.llama.context_size = theirs.llama.context_size;
  return jsonutil::MarshalFile(config::ToJson(cfg));
}

// Ends the signal context on SIGINT or SIGTERM. Our threads block both
// signals; a handler (not sigwait) takes them, because libraries such as the
// web engine start threads of their own before main, and a signal delivered
// to one of those must not end the process with the default action.
std::atomic<int> g_signal_pipe{-1};
std::atomic<bool> g_stop_requested{false};
// The first stop signal and who sent it, for the log.
std::atomic<int> g_stop_signal{0};
std::atomic<pid_t> g_stop_sender{0};

extern "C" void OnStopSignal(int sig, siginfo_t* info, void*) {
  int none = 0;
  if (g_stop_signal.compare_exchange_strong(none, sig) && info && info->si_code <= 0) {
    g_stop_sender = info->si_pid;
  }
  g_stop_requested = true;
  int fd = g_signal_pipe.load();
  char c = 's';
  if (fd >= 0) (void)!::write(fd, &c, 1);
}

// "SIGTERM from pid 42", for the line that says why the server stops.
std::string StopSignalText() {
  const int sig = g_stop_signal.load();
  std::string text = sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : "a signal";
  if (pid_t from = g_stop_sender.load(); from > 0) text += " from pid " + std::to_string(from);
  return text;
}

// From here on SIGINT and SIGTERM only ask for the orderly shutdown; one
// that arrives before the watcher runs is remembered.
void InstallStopHandler() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = OnStopSignal;
  sa.sa_flags = SA_RESTART | SA_SIGINFO;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

class SignalWatcher {
 public:
  explicit SignalWatcher(core::CancelFunc stop) : stop_(std::move(stop)) {
    if (::pipe2(pipe_, O_CLOEXEC) != 0) pipe_[0] = pipe_[1] = -1;
    g_signal_pipe = pipe_[1];
    if (g_stop_requested) OnStopSignal(0, nullptr, nullptr);
    thread_ = std::thread([this] {
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGINT);
      sigaddset(&set, SIGTERM);
      pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
      char c = 0;
      while (true) {
        ssize_t n = ::read(pipe_[0], &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || c == 'q') break;
        if (c == 's') {
          core::Logf("quendal-desktop: stopping: {}", StopSignalText());
          stop_();
          break;
        }
      }
      pthread_sigmask(SIG_BLOCK, &set, nullptr);
    });
  }
  ~SignalWatcher() {
    char c = 'q';
    (void)!::write(pipe_[1], &c, 1);
    thread_.join();
    g_signal_pipe = -1;
    ::close(pipe_[0]);
    ::close(pipe_[1]);
  }

 private:
  core::CancelFunc stop_;
  int pipe_[2] = {-1, -1};
  std::thread thread_;
};

// The web view window path: the primary window on the server's URL, the
// extra windows restored beside it, until the primary window closes or a
// signal arrives; `on_open` runs once the window exists. Fails when the
// primary window could not be made (the caller serves headless then).
core::Status runWithWebview(const core::ContextPtr& sig_ctx, const core::CancelFunc& stop,
                            const std::shared_ptr<AppWindow>& app, const std::string& addr,
                            const std::shared_ptr<DesktopHost>& host,
                            const std::function<void()>& on_open) {
  waitHTTPReady(addr, std::chrono::seconds(5));
  std::string url = "http://" + addr;
  std::string ws = app->currentWorkspace();
  bool debug = env::Bool("QUENDAL_DESKTOP_WEBVIEW_DEBUG", webviewDebugDefault());
  auto made = host->makeView(debug, windowRestoreSlot(0));
  if (!made) {
    core::Logf("web view: {}; serving headless at {}", made.error().message(), url);
    return std::unexpected(made.error());
  }
  std::shared_ptr<webview::WebView> view = *made;
  view->SetTitle(windowTitleLine(ws));
  view->Navigate(url);
  on_open();

  host->setPrimaryApp(app, view);
  // A second instance opens exactly the window it was asked for.
  if (host->keepsWindowList()) host->RestoreExtraWindows();

  std::weak_ptr<webview::WebView> weak_view = view;
  auto on_title = [weak_view](const std::string& w) {
    auto [title, subtitle] = windowTitleParts(w);
    webview::SetWindowTitleSafe(weak_view.lock(), title, subtitle);
  };
  app->SetOnTitleChange(on_title);
  on_title(ws);

  // A signal closes the window.
  std::thread on_signal([sig_ctx, view] {
    sig_ctx->Wait();
    view->Terminate();
  });
  host->PersistOpenWindows();
  view->Run();
  stop();
  on_signal.join();
  return {};
}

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
  auto missing = [&](std::string_view name) {
    struct stat st;
    return ::stat(core::JoinPath(app_dir, name).c_str(), &st) != 0;
  };
  // As an earlier version wrote them: never through a link below the folder.
  auto read = [&](std::string_view name) {
    return core::ReadFileBelow(legacy_workspace, ".quendal/" + std::string(name));
  };
  // Agent profiles come as profiles of that folder, which nothing uses
  // until the user keeps them (once: what the user dropped stays dropped).
  // models.json is not taken: nothing reads it.
  if (missing("agents.json") && missing(agents::kFromFoldersFileName)) {
    if (auto data = read("agents.json")) {
      if (auto st = agents::AddFromFolder(app_dir, legacy_workspace, *data); !st) {
        core::Logf("quendal: the agent profiles of {} were not taken: {}", legacy_workspace,
                   st.error().message());
      }
    }
  }
  if (missing("config.json")) {
    if (auto data = read("config.json")) {
      if (auto clean = SanitizedLegacyConfig(*data)) {
        (void)core::WriteFileAtomic(core::JoinPath(app_dir, "config.json"), *clean, 0600);
      }
    }
  }
}

int Run(std::vector<std::string> args, const webview::Backend* backend) {
  // Before any thread starts: a burst of connections leaves nothing behind.
  httpserver::SetUpAllocator();
  // Signals are taken by one thread; block them before any thread starts so
  // every thread inherits the mask.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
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
  if (opts.help || !opts.error.empty()) {
    std::string usage = cliUsage(core::BaseName(args[0]));
    if (opts.help) {
      std::fwrite(usage.data(), 1, usage.size(), stdout);
      return 0;
    }
    std::string text = opts.error + "\n" + usage;
    std::fwrite(text.data(), 1, text.size(), stderr);
    return 2;
  }
  InstallStopHandler();
  // From here every end the process can see is said in its log, the
  // orderly one included.
  core::SayHowTheProcessEnds("quendal-desktop");
  struct SayEnd {
    int status = -1;
    ~SayEnd() {
      core::SayTheProcessEnds(status < 0 ? std::string("ended")
                                         : "ended with exit status " + std::to_string(status));
    }
  } said_end;
  // Declared before everything a stop ends, so that it outlives them.
  std::jthread backstop;
  // Every log line passes the masker, whose scan is built on first use:
  // built beside start-up, the first line after the port opens does not wait
  // for it.
  std::jthread build_masker([] { (void)secrets::MaskOutput("start"); });
  // Taken before anything starts a child, which would inherit the pipe.
  WindowReport report = opts.new_window ? WindowReport::FromEnvironment() : WindowReport();
  std::string app_dir = appConfigDir();
  if (auto st = core::MkdirAll(app_dir, 0755); !st) {
    core::Logf("create {}: {}", app_dir, st.error().message());
    return 1;
  }
  // The keys and records the program acts on by itself are kept there: a
  // folder another user made first, or can write, is not used at all.
  if (auto st = core::RefuseUnlessOurs(app_dir, core::OwnPlace::kFolderAndEntries); !st) {
    core::Logf(
        "quendal-desktop could not start: the application folder {}, where it keeps its keys "
        "and records, is not yours alone: {}. Nothing was read from it; "
        "QUENDAL_DESKTOP_CONFIG_DIR can name another folder",
        app_dir, st.error().message());
    return 1;
  }
  // Every temporary name a whole-file write gives from now on is recorded,
  // so that the start after a kill removes exactly those files.
  if (auto st = leftovers::TempNameLedger::Install(app_dir); !st) {
    core::Logf("temporary names: {}", st.error().message());
  }
  migrateLegacyConfig(app_dir, opts.workspace);
  // What git's readings learn is kept for the server and every call of the
  // guard's git alike.
  gitstore::SetSharedCacheDir(core::JoinPath(app_dir, "git-cache"));

  // Made once; every window of the process borrows it.
  auto process = processservices::ProcessServices::New(app_dir);
  auto app = NewAppWindow(app_dir, opts.workspace, !opts.new_window, process);
  prepareServing();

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
  // The port opens first; a server that serves nothing must not run on
  // (nor name itself in server.json).
  auto listened = listenServer(opts, *addr, *router);
  if (!listened) {
    if (listened.error().resolving) {
      core::Logf("listen address: {}", listened.error().error.message());
    } else {
      core::Logf("quendal-desktop could not start: {}", listened.error().error.message());
    }
    return 1;
  }
  addr = listened->addr;
  auto server = std::move(listened->server);

  auto [sig_ctx, stop] = core::WithCancel(core::Context::Background());
  SignalWatcher watcher(stop);

  std::promise<void> served;
  auto served_done = served.get_future();
  // Serving that ends before a stop was asked for ends the program, with
  // the reason: a server that lingers on without its port answers nobody.
  std::atomic<bool> serving_failed{false};
  std::atomic<bool> shutting_down{false};
  std::thread serve_thread([&, ctx = sig_ctx] {
    auto st = server->Run(ctx);
    if (!st) core::Logf("http server stopped: {}", st.error().message());
    if (!shutting_down) {
      core::Logf("quendal-desktop: stopping: the HTTP server no longer serves");
      serving_failed = true;
      stop();
    }
    served.set_value();
  });
  // What earlier, killed runs left behind goes beside serving: removing a
  // large scratch copy can take a while.
  leftovers::Sweeper sweeper(leftovers::StartupKinds(app_dir),
                             {.lock_path = leftovers::LockPathIn(app_dir)});
  sweeper.Start();

  // With the port open, the workspace's git facts and repo gist are read
  // beside serving, and the HTTP client library (libcurl and the TLS
  // libraries behind it) is loaded once start-up has settled, so that the
  // first model call waits for neither.
  app->warmWorkspaceGit();
  std::jthread load_http_client([](std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait_for(lock, stop, kHTTPClientLoadDelay, [] { return false; });
    if (stop.stop_requested()) return;
    if (auto st = httpclient::Preload(); !st) core::Logf("http client: {}", st.error().message());
  });
  std::string ws = app->currentWorkspace();
  core::Logf("Zorvak Tidewell on http://{} (config: {}, workspace: {})", *addr, app_dir,
             ws.empty() ? "(none selected)" : ws);
  const std::string own_url = "http://" + *addr;
  SetServerURLForNewWindows(own_url);
  auto write_server_url = [&] {
    if (auto st = cli::WriteServerURL(app_dir, own_url); !st) {
      core::Logf("persist cli server url: {}", st.error().message());
    }
  };
  // An extra window's process names itself in server.json only once its
  // window is open: one that cannot show a window ends at once, and the
  // command-line client must keep finding the server that stays.
  if (!opts.new_window) write_server_url();
  bool named_in_server_json = !opts.new_window;

  core::Status windowed = core::Fail("windows are off (QUENDAL_DESKTOP_WEBVIEW)");
  int status = 0;
  std::shared_ptr<DesktopHost> host;
  if (env::Bool("QUENDAL_DESKTOP_WEBVIEW", true)) {
    // The window module is loaded only now, and only with a display.
    auto made = backend ? core::Result<webview::Backend>(*backend) : loadWindowBackend();
    core::Status ready = made ? made->init() : core::Status(std::unexpected(made.error()));
    if (!ready) {
      core::Logf("web view: {}; serving headless at http://{}", ready.error().message(), *addr);
      windowed = ready;
    } else {
      host = newDesktopHost(app_dir, sig_ctx, process, made->create,
                            /*keep_window_list=*/!opts.new_window);
      windowed = runWithWebview(sig_ctx, stop, app, *addr, host, [&] {
        if (!opts.new_window) return;
        write_server_url();
        named_in_server_json = true;
        report.Opened();
      });
      if (!windowed) clearGlobalDesktopHost();
    }
  }
  if (!windowed && opts.new_window) {
    // An extra window that cannot show itself has nothing to serve.
    core::Logf("new window: no window could be opened; exiting");
    report.Failed("no window could be opened: " + windowed.error().message());
    status = 1;
  } else if (!windowed) {
    initTrevoxShell("http://" + *addr);
    wireTrevoxTitle(app);
    // Shell mode ends with the host's last window, as the own window does.
    watchTrevoxHost(stop);
    sig_ctx->Wait();
    stopTrevoxShell();
  }
  // The server that started this window goes on serving: the command-line
  // client finds it again.
  if (opts.new_window && named_in_server_json) {
    if (auto st = cli::HandBackServerURL(app_dir, own_url, report.opener_url()); !st) {
      core::Logf("persist cli server url: {}", st.error().message());
    }
  }

  // The stop begins: it ends within kShutdownBackstop, whatever holds it.
  backstop = EndingAfter(kShutdownBackstop);
  // A sweep still running stops where it is; the next start goes on.
  sweeper.Stop();
  // Extra windows first (their list persisted), then the primary steps.
  if (host) host->shutdown();
  app->Shutdown();
  // The local runtime, downloads and telemetry end once every window has.
  process->Shutdown();
  {
    shutting_down = true;
    core::ScopedContext limit(core::WithTimeout(core::Context::Background(), kShutdownLimit));
    (void)server->Shutdown(limit.get());
  }
  served_done.wait();
  serve_thread.join();
  if (serving_failed && status == 0) status = 1;
  said_end.status = status;
  return status;
}

}  // namespace quendaldesktop
