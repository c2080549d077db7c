// trevox-host in real windows on a private X display (skipped without Xvfb).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "internal/shared/core/environ.h"
#include "internal/shared/httpserver/request.h"
#include "internal/shared/httptest/httptest.h"
#include "internal/shared/process/process.h"
#include "internal/shared/testutil/otheruser.h"
#include "internal/shared/testutil/testutil.h"
#include "internal/shared/testutil/x11/x11.h"
#include "internal/shared/webview/webkitgtk/links_testing.h"
#include "packages/trevox/hostclient.h"
#include "packages/trevox/runtime.h"

namespace {

using namespace std::chrono_literals;

std::string HostBinary() {
  return testutil::BinaryDir() + "/packages/trevox/engine/native/bin/trevox-host";
}

// The application the host shows: "/" keeps changing its title, tries a
// popup and a navigation the filter refuses, and once the test has seen
// that refused (GoOn) one to another origin; "/second" has a fixed title.
// (Two navigations asked close together could merge into the later one.)
class Site {
 public:
  Site()
      : server_([this](httpserver::ResponseWriter& w, httpserver::Request& r) {
          {
            std::lock_guard l(mu_);
            paths_.push_back(r.path());
          }
          w.Header().Set("Content-Type", "text/html; charset=utf-8");
          if (r.path() == "/") {
            (void)w.Write(
                "<html><head><title>tick</title></head><body>one<script>"
                "let n = 0; setInterval(() => { document.title = 'tick ' + (n++); }, 100);"
                "window.open('/popup');"
                "setTimeout(() => {"
                "  location.href = 'about:blank';"
                "  fetch('/go-on').then(() => {"
                "    location.href = 'http://127.0.0.2:8123/elsewhere'; });"
                "}, 300);"
                "</script></body></html>");
          } else if (r.path() == "/go-on") {
            std::unique_lock l(mu_);
            cv_.wait_for(l, 2min, [this] { return go_on_; });
            (void)w.Write("ok");
          } else if (r.path() == "/second/health") {
            (void)w.Write("ok");  // the launcher's health check
          } else if (r.path() == "/second") {
            (void)w.Write("<html><head><title>Second Page</title></head><body>two</body></html>");
          } else {
            w.WriteHeader(404);
          }
        }) {}
  ~Site() { GoOn(); }
  std::string url() const { return server_.url(); }
  int Count(const std::string& path) {
    std::lock_guard l(mu_);
    return static_cast<int>(std::count(paths_.begin(), paths_.end(), path));
  }
  // Lets the pages go on to their navigation to another origin.
  void GoOn() {
    std::lock_guard l(mu_);
    go_on_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool go_on_ = false;
  std::vector<std::string> paths_;
  httptest::Server server_;
};

// --help answers without a display: how the host is set up.
TEST(TrevoxHostWindow, HelpNeedsNoDisplay) {
  for (const char* flag : {"--help", "-h", "-help"}) {
    process::Spec spec;
    spec.path = HostBinary();
    spec.argv = {"trevox-host", flag};
    spec.env.emplace();
    for (const auto& kv : core::Environ()) {
      if (kv.rfind("DISPLAY=", 0) != 0 && kv.rfind("WAYLAND_DISPLAY=", 0) != 0) {
        spec.env->push_back(kv);
      }
    }
    auto out = process::RunCapture(core::Context::Background(), spec);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->exit_code, 0) << flag << ": " << out->stderr_data;
    EXPECT_EQ(out->stdout_data.rfind("Usage: trevox-host\n", 0), 0u) << out->stdout_data;
    for (const char* name : {"TREVOX_URL", "TREVOX_CONTROL_SOCKET", "TREVOX_PARENT_PID"}) {
      EXPECT_NE(out->stdout_data.find(name), std::string::npos) << name;
    }
  }
}

TEST(TrevoxHostWindow, OpensObeysTheSocketAndQuits) {
  testutil::VirtualDisplay display;
  if (!display.ok()) GTEST_SKIP() << display.problem();
  testutil::TempDir dir;
  Site site;
  std::string sock = dir.Sub("ctl.sock");
  std::string log = dir.Sub("stderr.txt");

  linktest::FakeOpener opener;
  process::Spec spec;
  spec.path = HostBinary();
  std::vector<std::string> env = core::Environ();
  env.push_back("TREVOX_URL=" + site.url() + "/");
  env.push_back("TREVOX_TITLE=Start");
  env.push_back("TREVOX_WIDTH=640");
  env.push_back("TREVOX_HEIGHT=480");
  env.push_back("TREVOX_CONTROL_SOCKET=" + sock);
  spec.env = env;
  int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  spec.stderr_fd = log_fd;
  spec.stdout_fd = log_fd;
  auto child = process::Spawn(spec);
  ::close(log_fd);
  ASSERT_TRUE(child) << child.error().message();
  auto stderr_has = [&](const std::string& s) {
    return testutil::ReadFileOrEmpty(log).find(s) != std::string::npos;
  };

  ASSERT_TRUE(testutil::Eventually([&] { return stderr_has("trevox cold start: host-ready"); }))
      << testutil::ReadFileOrEmpty(log);
  ASSERT_TRUE(testutil::Eventually([&] { return stderr_has("trevox cold start: first-paint"); }))
      << testutil::ReadFileOrEmpty(log);
  EXPECT_TRUE(stderr_has("engine: native+webkitgtk\n"));
  EXPECT_TRUE(stderr_has("trevox size: 640x480\n"));
  // The page follows its title until a command takes it over.
  ASSERT_TRUE(testutil::Eventually([&] {
    for (const auto& n : testutil::WindowNames(display.display())) {
      if (n.rfind("tick ", 0) == 0) return true;
    }
    return false;
  }));
  // Another scheme is refused; another origin goes to the system browser,
  // and the window stays on its page.
  EXPECT_TRUE(testutil::Eventually([&] {
    return stderr_has("trevox: blocked navigation to about:blank\n");
  })) << testutil::ReadFileOrEmpty(log);
  site.GoOn();
  EXPECT_TRUE(testutil::Eventually([&] {
    return opener.Opened() == std::vector<std::string>{"http://127.0.0.2:8123/elsewhere"};
  })) << testutil::ReadFileOrEmpty(log);
  EXPECT_EQ(site.Count("/"), 1);

  trevox::HostClient client(sock);
  ASSERT_TRUE(client.SetWindowTitle("Hello", "Sub"));
  ASSERT_TRUE(testutil::Eventually(
      [&] { return testutil::WindowNames(display.display()).count("Hello") == 1; }));
  // From now on the page's title changes no longer reach window 0.
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(100ms);
    for (const auto& n : testutil::WindowNames(display.display()))
      EXPECT_NE(n.rfind("tick ", 0), 0u) << n;
  }

  ASSERT_TRUE(client.OpenWindow(site.url() + "/second", ""));
  ASSERT_TRUE(testutil::Eventually([&] { return site.Count("/second") == 1; }));
  EXPECT_TRUE(testutil::Eventually(
      [&] { return testutil::WindowNames(display.display()).count("Second Page") == 1; }));
  // Empty fields open the start URL again.
  ASSERT_TRUE(client.OpenWindow("", ""));
  EXPECT_TRUE(testutil::Eventually([&] { return site.Count("/") >= 2; }));
  // Unknown verbs and windows are acknowledged and do nothing.
  EXPECT_TRUE(client.send("close-everything"));
  EXPECT_TRUE(client.send("set-title|42|Nobody|"));
  EXPECT_EQ(site.Count("/popup"), 0);  // window.open made no window

  // A quit request closes every window; the host ends with 0.
  child->SignalGroup(SIGTERM);
  int st = child->Wait();
  EXPECT_TRUE(WIFEXITED(st)) << st;
  EXPECT_EQ(WEXITSTATUS(st), 0) << testutil::ReadFileOrEmpty(log);
}

// trevox-host as the launcher starts it, on a private display.
class HostProcess {
 public:
  HostProcess(const testutil::TempDir& dir, const std::string& url,
              std::vector<std::string> extra_env = {})
      : log_(dir.Sub("host-" + std::to_string(++runs_) + ".txt")) {
    process::Spec spec;
    spec.path = HostBinary();
    std::vector<std::string> extra{"TREVOX_URL=" + url,
                                   "TREVOX_CONTROL_SOCKET=" + dir.Sub("ctl.sock")};
    extra.insert(extra.end(), extra_env.begin(), extra_env.end());
    spec.env = core::EnvironWith(extra);
    int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    spec.stderr_fd = fd;
    auto c = process::Spawn(spec);
    ::close(fd);
    EXPECT_TRUE(c) << c.error().message();
    child_ = std::move(*c);
  }
  process::Child& child() { return child_; }
  std::string log() const { return testutil::ReadFileOrEmpty(log_); }
  int Stop() {
    child_.SignalGroup(SIGTERM);
    int st = child_.Wait();
    return WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
  }

 private:
  static inline int runs_ = 0;
  std::string log_;
  process::Child child_;
};

// Links and popups go to the system browser, F5 and Ctrl+R reload, and all
// windows share one web process.
TEST(TrevoxHostWindow, LinksReloadKeysAndOneWebProcess) {
  testutil::VirtualDisplay display;
  if (!display.ok()) GTEST_SKIP() << display.problem();
  testutil::TempDir dir;
  linktest::FakeOpener opener;
  linktest::LinkSite site;
  HostProcess host(dir, site.url() + "/", {"TREVOX_WIDTH=800", "TREVOX_HEIGHT=600"});
  std::optional<testutil::WindowBox> box;
  ASSERT_TRUE(testutil::Eventually([&] {
    box = testutil::FindWindow(display.display(), "links");
    return box.has_value();
  })) << host.log();
  ASSERT_TRUE(testutil::FocusWindow(display.display(), *box));
  // Each load is over once its script has asked for /ready.
  ASSERT_TRUE(testutil::Eventually([&] { return site.Hits("/ready") == 1; })) << host.log();

  ASSERT_TRUE(testutil::PressKey(display.display(), "F5"));
  EXPECT_TRUE(testutil::Eventually([&] { return site.Hits("/") == 2; })) << site.Hits("/");
  ASSERT_TRUE(testutil::Eventually([&] { return site.Hits("/ready") == 2; })) << host.log();
  ASSERT_TRUE(testutil::PressKey(display.display(), "r", /*ctrl=*/true));
  EXPECT_TRUE(testutil::Eventually([&] { return site.Hits("/") == 3; })) << site.Hits("/");
  ASSERT_TRUE(testutil::Eventually([&] { return site.Hits("/ready") == 3; })) << host.log();

  int cx = box->x + box->width / 2, cy = box->y + box->height / 2;
  for (size_t i = 0; i < linktest::kOpenedByClicks.size(); ++i) {
    ASSERT_TRUE(testutil::ClickAt(display.display(), cx, cy));
    EXPECT_TRUE(testutil::Eventually([&] { return opener.Opened().size() == i + 1; }))
        << linktest::kOpenedByClicks[i] << host.log();
  }
  EXPECT_EQ(opener.Opened(), linktest::kOpenedByClicks);
  EXPECT_EQ(site.Hits("/"), 3);  // the window stayed on its page

  // Two more windows, each related to an open one: once their pages are in,
  // every web process that renders one has started. They share the first
  // window's web process, so there are fewer than the three windows (not
  // exactly one: under load WebKit at times keeps a spare of its own), and
  // one network process.
  trevox::HostClient client(dir.Sub("ctl.sock"));
  ASSERT_TRUE(client.OpenWindow(site.url() + "/second", ""));
  ASSERT_TRUE(client.OpenWindow(site.url() + "/second", ""));
  ASSERT_TRUE(testutil::Eventually([&] { return site.Hits("/second") == 2; }));
  auto web = testutil::ChildProcesses(host.child().pid(), "WebKitWebProcess");
  EXPECT_FALSE(web.empty());
  EXPECT_LT(web.size(), 3u) << web.size() << " web processes for three windows";
  EXPECT_EQ(testutil::ChildProcesses(host.child().pid(), "WebKitNetworkProcess").size(), 1u);
  EXPECT_EQ(host.Stop(), 0) << host.log();
}

// A page of one's own for the host, and the requests it made: path and
// query (decoded), in order.
class PageSite {
 public:
  explicit PageSite(std::string page)
      : page_(std::move(page)),
        server_([this](httpserver::ResponseWriter& w, httpserver::Request& r) {
          {
            std::lock_guard l(mu_);
            hits_.push_back({r.path(), r.QueryValues()});
          }
          w.Header().Set("Content-Type", "text/html; charset=utf-8");
          if (r.path() == "/") (void)w.Write(page_);
        }) {}
  std::string url() const { return server_.url(); }
  // The query of the first request for `path`, once there is one.
  std::optional<std::map<std::string, std::string>> First(const std::string& path) {
    std::lock_guard l(mu_);
    for (const auto& [p, q] : hits_) {
      if (p != path) continue;
      std::map<std::string, std::string> flat;
      for (const auto& [k, v] : q) flat[k] = v.empty() ? "" : v.front();
      return flat;
    }
    return std::nullopt;
  }
  // Every request, in order, for a failure's message.
  std::string Requests() {
    std::lock_guard l(mu_);
    std::string out;
    for (const auto& [p, q] : hits_) {
      out += "\n  " + p;
      for (const auto& [k, v] : q) out += " " + k + "=" + (v.empty() ? "" : v.front());
    }
    return out;
  }
  int Count(const std::string& path) {
    std::lock_guard l(mu_);
    return static_cast<int>(
        std::count_if(hits_.begin(), hits_.end(), [&](const auto& h) { return h.first == path; }));
  }

 private:
  std::string page_;
  std::mutex mu_;
  std::vector<std::pair<std::string, std::map<std::string, std::vector<std::string>>>> hits_;
  httptest::Server server_;
};

// The page's own downloads (a blob: link with a file name, a data: link) are
// saved to the user's download folder, next to a file already there, and
// the page is told where; before, the filter refused both.
TEST(TrevoxHostWindow, SavesThePagesDownloads) {
  testutil::VirtualDisplay display;
  if (!display.ok()) GTEST_SKIP() << display.problem();
  testutil::TempDir dir;
  dir.Write("home/.config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"" + dir.Sub("home/Saved") + "\"\n");
  dir.Write("home/Saved/report.txt", "an older report\n");
  PageSite site(
      "<html><head><title>downloads</title></head><body>"
      "<a id=blob download='report.txt'>blob</a>"
      "<a id=data download='note.txt' href='data:text/plain;charset=utf-8,hello%20data'>data</a>"
      "<script>"
      "document.getElementById('blob').href = URL.createObjectURL(new Blob(['hello blob']));"
      "let n = 0;"
      "addEventListener('quendal-download', (e) => {"
      "  fetch('/said-' + (++n) + '?' + new URLSearchParams(e.detail));"
      "  if (n === 1) document.getElementById('data').click();"
      "});"
      "document.getElementById('blob').click();"
      "</script></body></html>");
  HostProcess host(dir, site.url() + "/",
                   {"HOME=" + dir.Sub("home"), "XDG_CONFIG_HOME=" + dir.Sub("home/.config")});
  // The page reports each download with a request of its own; the two may
  // reach the site in either order.
  ASSERT_TRUE(testutil::Eventually([&] {
    return site.Count("/said-1") == 1 && site.Count("/said-2") == 1;
  })) << "the page's requests:"
      << site.Requests() << "\nthe host's log:\n"
      << host.log();
  auto first = site.First("/said-1");
  auto second = site.First("/said-2");
  ASSERT_TRUE(first && second);
  EXPECT_EQ((*first)["path"], dir.Sub("home/Saved/report (1).txt"));
  EXPECT_EQ((*first)["name"], "report (1).txt");
  EXPECT_EQ((*second)["path"], dir.Sub("home/Saved/note.txt"));
  EXPECT_EQ(testutil::ReadFileOrEmpty(dir.Sub("home/Saved/report (1).txt")), "hello blob");
  EXPECT_EQ(testutil::ReadFileOrEmpty(dir.Sub("home/Saved/report.txt")), "an older report\n");
  EXPECT_EQ(testutil::ReadFileOrEmpty(dir.Sub("home/Saved/note.txt")), "hello data");
  EXPECT_NE(host.log().find("trevox: saved download to " + dir.Sub("home/Saved/note.txt")),
            std::string::npos)
      << host.log();
  EXPECT_EQ(host.log().find("blocked navigation"), std::string::npos) << host.log();
  EXPECT_EQ(site.Count("/"), 1);  // the window stayed on its page
  EXPECT_EQ(host.Stop(), 0) << host.log();
}

// A click on a javascript: link runs nothing (WebKit never shows such a
// click to the navigation filter); the page's own click handlers still run.
TEST(TrevoxHostWindow, JavascriptLinksDoNothing) {
  testutil::VirtualDisplay display;
  if (!display.ok()) GTEST_SKIP() << display.problem();
  testutil::TempDir dir;
  PageSite site(linktest::kScriptLinkPage);
  HostProcess host(dir, site.url() + "/", {"TREVOX_WIDTH=800", "TREVOX_HEIGHT=600"});
  std::optional<testutil::WindowBox> box;
  ASSERT_TRUE(testutil::Eventually([&] {
    box = testutil::FindWindow(display.display(), "script links");
    return box.has_value() && site.Count("/ready") == 1;
  })) << host.log();
  ASSERT_TRUE(testutil::FocusWindow(display.display(), *box));
  const int x = box->x + box->width / 2;
  // The link fills the top half of the page, the second target the rest. A
  // click the window was not ready for is made again, until the page saw it.
  int tries = 0;
  auto click_until = [&](int y, const std::string& path) {
    tries = 0;
    return testutil::Eventually([&] {
      if (tries++ % 25 == 0) testutil::ClickAt(display.display(), x, y);
      return site.Count(path) > 0;
    });
  };
  ASSERT_TRUE(click_until(box->y + box->height * 3 / 10, "/seen")) << host.log();
  ASSERT_TRUE(click_until(box->y + box->height * 8 / 10, "/after")) << host.log();
  auto after = *site.First("/after");
  EXPECT_EQ(after["seen"], "1");
  EXPECT_EQ(after["prevented"], "true");
  EXPECT_EQ(after["ran"], "0");
  EXPECT_EQ(host.Stop(), 0) << host.log();
}

// Another user listening first on the control socket's path: the host does
// not start (no window shows the page), says why, and the launcher ends
// with that reason.
TEST(TrevoxHostWindow, RefusesToStartOnAnotherUsersSocket) {
  testutil::VirtualDisplay display;
  if (!display.ok()) GTEST_SKIP() << display.problem();
  testutil::TempDir dir;
  testutil::OtherUserSocket theirs(dir.Sub("ctl.sock"));
  if (!theirs.ok()) GTEST_SKIP() << theirs.problem();
  Site site;
  HostProcess host(dir, site.url() + "/second");
  int st = host.child().Wait();
  ASSERT_TRUE(WIFEXITED(st)) << st;
  EXPECT_EQ(WEXITSTATUS(st), 1) << host.log();
  const std::string why = fmt::format("trevox: the control socket {} belongs to user id {}",
                                      dir.Sub("ctl.sock"), theirs.uid());
  EXPECT_NE(host.log().find(why), std::string::npos) << host.log();
  EXPECT_EQ(site.Count("/second"), 0);
  EXPECT_EQ(theirs.Received(), "");
}

std::string LauncherBinary() {
  return testutil::BinaryDir() + "/packages/trevox/cmd/launcher/launcher";
}

// The launcher on `url` with the host of this build.
process::Spec LauncherSpec(const std::string& url) {
  process::Spec spec;
  spec.path = LauncherBinary();
  spec.argv = {spec.path, "--url", url};
  std::vector<std::string> env = core::Environ();
  env.push_back("TREVOX_HOST_BIN=" + HostBinary());
  spec.env = env;
  return spec;
}

// The host ends when its launcher does, even when the launcher is killed
// outright and cannot pass anything on.
TEST(TrevoxHostWindow, HostEndsWithItsLauncher) {
  testutil::VirtualDisplay display;
  if (!display.ok()) GTEST_SKIP() << display.problem();
  Site site;
  process::Spec spec = LauncherSpec(site.url() + "/second");
  auto launcher = process::Spawn(spec);
  ASSERT_TRUE(launcher) << launcher.error().message();
  ASSERT_TRUE(testutil::Eventually([&] { return site.Count("/second") == 1; }));
  auto hosts = testutil::ChildProcesses(launcher->pid(), "trevox-host");
  ASSERT_EQ(hosts.size(), 1u);
  const testutil::KnownProcess host = testutil::Know(hosts[0]);
  ::kill(launcher->pid(), SIGKILL);
  launcher->Wait();
  EXPECT_TRUE(testutil::Eventually([&] { return !testutil::ProcessAlive(host); }));
}

// The display ending under the window ends the host and the launcher, and
// the launcher's log says why.
TEST(TrevoxHostWindow, LauncherSaysWhyTheDisplayEnded) {
  testutil::VirtualDisplay display;
  if (!display.ok()) GTEST_SKIP() << display.problem();
  testutil::TempDir dir;
  Site site;
  process::Spec spec = LauncherSpec(site.url() + "/second");
  const std::string log = dir.Sub("launcher.log");
  spec.stderr_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  auto launcher = process::Spawn(spec);
  ::close(spec.stderr_fd);
  ASSERT_TRUE(launcher) << launcher.error().message();
  ASSERT_TRUE(testutil::Eventually([&] {
    return testutil::WindowNames(display.display()).count("Second Page") == 1;
  })) << testutil::ReadFileOrEmpty(log);
  auto hosts = testutil::ChildProcesses(launcher->pid(), "trevox-host");
  ASSERT_EQ(hosts.size(), 1u);
  const testutil::KnownProcess host = testutil::Know(hosts[0]);
  const std::string name = display.display();
  ASSERT_TRUE(testutil::KillXServer(name));
  int st = launcher->Wait();
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << st;
  EXPECT_NE(
      testutil::ReadFileOrEmpty(log).find("exit status 1: trevox: lost the display " + name + " ("),
      std::string::npos)
      << testutil::ReadFileOrEmpty(log);
  EXPECT_TRUE(testutil::Eventually([&] { return !testutil::ProcessAlive(host); }));
}

// Without a display the launcher says why the host could not start.
TEST(TrevoxHostWindow, LauncherShowsTheHostsReason) {
  testutil::ScopedEnv d("DISPLAY", std::nullopt);
  testutil::ScopedEnv w("WAYLAND_DISPLAY", std::nullopt);
  Site site;
  process::Spec spec = LauncherSpec(site.url() + "/second");
  auto out = process::RunCapture(core::Context::Background(), spec);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->exit_code, 1);
  EXPECT_NE(
      out->stderr_data.find(
          "exit status 1: trevox: cannot open a display (is DISPLAY or WAYLAND_DISPLAY set?)"),
      std::string::npos)
      << out->stderr_data;
}

TEST(TrevoxHostWindow, RuntimeRunsAndTerminatesTheHost) {
  testutil::VirtualDisplay display;
  if (!display.ok()) GTEST_SKIP() << display.problem();
  testutil::TempDir dir;
  Site site;
  testutil::ScopedEnv bin("TREVOX_HOST_BIN", HostBinary());
  trevox::Config cfg = trevox::DefaultConfig();
  cfg.url = site.url() + "/second";
  cfg.control_socket = dir.Sub("ctl.sock");
  auto rt = trevox::New(cfg);
  ASSERT_TRUE(rt) << rt.error().message();
  core::Status result;
  std::thread runner([&] { result = (*rt)->Run(); });
  EXPECT_TRUE(testutil::Eventually([&] { return site.Count("/second") == 1; }));
  EXPECT_TRUE(testutil::Eventually([&] { return bool((*rt)->SetWindowTitle("Via runtime", "")); }));
  EXPECT_TRUE(testutil::Eventually(
      [&] { return testutil::WindowNames(display.display()).count("Via runtime") == 1; }));
  EXPECT_TRUE((*rt)->Terminate());
  runner.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "signal: Killed");
}

}  // namespace
