#include "packages/trevox/cmd/launcher/launcher.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/shared/core/log.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/httpclient/httpclient.h"
#include "packages/trevox/cmd/launcher/flags.h"
#include "packages/trevox/demo/demo.h"
#include "packages/trevox/hostclient.h"
#include "packages/trevox/runtime.h"

namespace launcher {
namespace {

// While trevox-host runs, SIGTERM, SIGINT and SIGHUP of the launcher are
// passed on to it (the host closes its windows and ends), and the launcher
// waits for it instead of ending and leaving it behind. The handler only
// writes the signal's number to a pipe; a thread of ours forwards it.
std::atomic<int> g_forward_fd{-1};

extern "C" void OnForwardedSignal(int sig) {
  int fd = g_forward_fd.load();
  unsigned char c = static_cast<unsigned char>(sig);
  if (fd >= 0) (void)!::write(fd, &c, 1);
}

class SignalForwarder {
 public:
  static constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

  explicit SignalForwarder(trevox::Runtime* rt) : rt_(rt) {
    if (::pipe2(pipe_, O_CLOEXEC) != 0) return;
    thread_ = std::thread([this] { Loop(); });
    g_forward_fd = pipe_[1];
    struct sigaction sa {};
    sa.sa_handler = OnForwardedSignal;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    for (size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &sa, &old_[i]);
  }
  ~SignalForwarder() {
    if (!thread_.joinable()) return;
    for (size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &old_[i], nullptr);
    g_forward_fd = -1;
    unsigned char quit = 0;
    (void)!::write(pipe_[1], &quit, 1);
    thread_.join();
    ::close(pipe_[0]);
    ::close(pipe_[1]);
  }

 private:
  void Loop() {
    unsigned char c;
    while (true) {
      ssize_t n = ::read(pipe_[0], &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || c == 0) return;
      (void)rt_->Signal(c);
    }
  }
  trevox::Runtime* rt_;
  int pipe_[2] = {-1, -1};
  struct sigaction old_[std::size(kSignals)]{};
  std::thread thread_;
};

// The host and port a URL names ("http://h:p/...", "[v6]:p", the scheme's
// port by default); false when it names none.
bool HostPortOf(std::string_view url, std::string& host, std::string& port) {
  std::string_view rest = url;
  std::string scheme = "http";
  if (auto at = rest.find("://"); at != std::string_view::npos) {
    scheme = core::ToLowerASCII(rest.substr(0, at));
    rest.remove_prefix(at + 3);
  }
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  port = scheme == "https" ? "443" : "80";
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return false;
    host = std::string(rest.substr(1, close - 1));
    if (close + 1 < rest.size() && rest[close + 1] == ':') port = rest.substr(close + 2);
  } else if (auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    host = std::string(rest.substr(0, colon));
    port = std::string(rest.substr(colon + 1));
  } else {
    host = std::string(rest);
  }
  return !host.empty() && !port.empty();
}

// Whether a TCP connection to the URL's host and port opens within the
// limit; "" when it does, else why not. A connection alone, no request:
// every request is a line in the application's log.
std::string DialFails(const std::string& url, std::chrono::milliseconds limit) {
  std::string host, port;
  if (!HostPortOf(url, host, port)) return "no host and port in " + url;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return ::gai_strerror(rc);
  }
  std::string why = "no address";
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd =
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) continue;
    int err = 0;
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      err = errno;
      if (err == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int r = ::poll(&p, 1, static_cast<int>(limit.count()));
        socklen_t len = sizeof err;
        if (r == 0) {
          err = ETIMEDOUT;
        } else if (r < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
          err = errno;
        }
      }
    }
    ::close(fd);
    if (err == 0) {
      ::freeaddrinfo(res);
      return "";
    }
    why = std::strerror(err);
  }
  ::freeaddrinfo(res);
  return why;
}

// While the host shows the application at a URL, watches that it still
// answers: after a kill or a crash of the application the window would look
// alive, so the launcher says that it has ended and how to go on (the page
// itself says so too), and again when it answers anew. Its port is dialled,
// nothing more: only a port that takes no connection counts.
class ServerWatch {
 public:
  ServerWatch(std::string url, bool answered, std::ostream& err)
      : url_(std::move(url)), answered_(answered), err_(err) {
    thread_ = std::thread([this] { Loop(); });
  }
  ~ServerWatch() {
    {
      std::lock_guard l(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  void Loop() {
    int missed = 0;
    bool gone = false;
    std::unique_lock l(mu_);
    while (!cv_.wait_for(l, kServerWatchPoll, [this] { return stop_; })) {
      l.unlock();
      std::string why = DialFails(url_, kHealthRequestTimeout);
      l.lock();
      if (stop_) return;
      if (why.empty()) {
        missed = 0;
        answered_ = true;
        if (gone) {
          gone = false;
          err_ << "launcher: " << url_ << " answers again; reload the window (F5)\n";
          err_.flush();
        }
      } else if (answered_ && !gone && ++missed >= kServerWatchMisses) {
        // Said once, and only of an application that answered before.
        gone = true;
        err_ << "launcher: " << url_ << " no longer answers (" << why
             << "): the program this window shows has ended; start it again, then reload the "
                "window (F5)\n";
        err_.flush();
      }
    }
  }

  const std::string url_;
  bool answered_;
  std::ostream& err_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace

core::Status waitHTTPReady(const std::string& health_url) {
  auto deadline = std::chrono::steady_clock::now() + kHealthWait;
  core::Error last("no attempt");
  do {
    httpclient::Request req;
    req.url = health_url;
    req.timeout = kHealthRequestTimeout;
    req.follow_redirects = true;
    req.max_body = 1 << 20;
    auto reply = httpclient::Do(core::Context::Background(), req);
    if (!reply) {
      last = reply.error();
    } else if (reply->status == 200) {
      return {};
    } else {
      last = core::Error(fmt::format("GET {}: status {}", health_url, reply->status));
    }
    std::this_thread::sleep_for(kHealthPoll);
  } while (std::chrono::steady_clock::now() < deadline);
  return core::Fail(last.Wrap(fmt::format("health check failed for {}", health_url)));
}

core::Result<Built> buildConfig(bool demo_flag, const std::string& url, const std::string& title,
                                int width, int height, bool resizable, bool debug,
                                std::ostream& err) {
  Built b;
  b.config = trevox::DefaultConfig();
  b.config.url = url;
  b.config.title = title;
  b.config.width = width;
  b.config.height = height;
  b.config.resizable = resizable;
  b.config.debug = debug;
  b.config.control_socket = trevox::ControlSocketFromEnv();

  if (demo_flag) {
    auto made = demo::NewServerOnPort(0);
    if (!made) return core::Fail(made.error().Wrap("demo server"));
    // Serves on its own task until stopped; leaving without the stop
    // function (a failure) closes it too, as the process would end.
    struct Serving {
      std::unique_ptr<demo::Server> server;
      std::thread task;
      void Stop() {
        if (!task.joinable()) return;
        (void)server->Close();
        task.join();
      }
      ~Serving() { Stop(); }
    };
    auto serving = std::make_shared<Serving>();
    serving->server = std::move(*made);
    demo::Server* server = serving->server.get();
    serving->task = std::thread([server] { (void)server->Serve(); });
    b.config.url = server->BaseURL();
    b.config.title = "Zorvak Trevox Demo";
    if (auto st = waitHTTPReady(b.config.url + "/health"); !st) {
      return core::Fail(st.error().Wrap("demo server not ready"));
    }
    err << "demo server listening on " << b.config.url << "\n";
    b.stop = [serving] { serving->Stop(); };
    return b;
  }
  if (!url.empty()) {
    b.healthy = true;
    if (auto st = waitHTTPReady(url + "/health"); !st) {
      b.healthy = false;
      err << "warning: " << st.error().message() << " (opening window anyway)\n";
    }
    b.watch = true;
    return b;
  }
  return core::Fail(
      "usage: launcher --demo\n   or: launcher --url http://127.0.0.1:8090 [--title Zorvak App]");
}

int run(const std::vector<std::string>& args, std::ostream& err) {
  FlagSet fs("launcher");
  bool demo_flag = false, resizable = true, debug = false;
  std::string url, title;
  int width = 0, height = 0;
  fs.Bool(&demo_flag, "demo", false, "start embedded demo HTTP server and open it");
  fs.String(&url, "url", "", "app URL (required unless --demo)");
  fs.String(&title, "title", "Zorvak App", "window title");
  fs.Int(&width, "width", 1200, "initial window width");
  fs.Int(&height, "height", 800, "initial window height");
  fs.Bool(&resizable, "resizable", true, "allow window resize");
  fs.Bool(&debug, "debug", false,
          "enable the WebKitGTK web inspector, served on http://127.0.0.1:9222");
  switch (fs.Parse(args, err)) {
    case FlagSet::Outcome::kHelp:
      return 0;
    case FlagSet::Outcome::kError:
      return 2;
    case FlagSet::Outcome::kOk:
      break;
  }

  auto built = buildConfig(demo_flag, url, title, width, height, resizable, debug, err);
  if (!built) {
    err << built.error().message() << "\n";
    return 2;
  }
  auto rt = trevox::New(built->config);
  if (!rt) {
    core::Logf("{}", rt.error().message());
    return 1;
  }
  err << "opening trevox-host window: " << built->config.url << "\n";
  // Teardown on every way out except a fatal error.
  struct Teardown {
    trevox::Runtime* rt;
    std::function<void()> stop;
    bool armed = true;
    ~Teardown() {
      if (!armed) return;
      (void)rt->Destroy();
      if (stop) stop();
    }
  } teardown{rt->get(), built->stop};
  core::Status st;
  {
    SignalForwarder forward(rt->get());
    std::optional<ServerWatch> watch;
    if (built->watch) watch.emplace(built->config.url, built->healthy, err);
    st = (*rt)->Run();
  }
  if (!st) {
    // The launcher ends as the host did: its exit code, or 128 plus the
    // signal that ended it.
    teardown.armed = false;
    core::Logf("{}", st.error().message());
    int code = (*rt)->ExitCode();
    return code > 0 ? code : 1;
  }
  return 0;
}

}  // namespace launcher
