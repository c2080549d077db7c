// quendal-desktop's own windows on a private X display (skipped without
// Xvfb), and the headless fallback without a display.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>

#include "internal/shared/core/environ.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/httptest/httptest.h"
#include "internal/shared/jsonutil/json.h"
#include "internal/shared/process/process.h"
#include "internal/shared/testutil/testutil.h"
#include "internal/shared/testutil/x11/x11.h"

namespace {

using namespace std::chrono_literals;

// The program with its own application directory; stderr goes to a file.
class Desktop {
 public:
  Desktop(const testutil::TempDir& dir, std::vector<std::string> args, std::string binary = "",
          std::vector<std::string> extra_env = {})
      : appdir_(dir.Sub("app")), log_(dir.Sub("log-" + std::to_string(++runs_) + ".txt")) {
    process::Spec spec;
    spec.path =
        binary.empty() ? testutil::BinaryDir() + "/cmd/quendal-desktop/quendal-desktop" : binary;
    spec.argv = {spec.path};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    std::vector<std::string> env;
    for (const auto& e : core::Environ()) {
      if (e.rfind("QUENDAL_DESKTOP_", 0) != 0) env.push_back(e);
    }
    env.push_back("QUENDAL_DESKTOP_CONFIG_DIR=" + appdir_);
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    spec.env = env;
    int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    spec.stderr_fd = fd;
    auto c = process::Spawn(spec);
    ::close(fd);
    EXPECT_TRUE(c) << c.error().message();
    child_ = std::move(*c);
    // Each start writes its URL to server.json; wait for this one's.
    EXPECT_TRUE(testutil::Eventually([&] {
      auto j = jsonutil::ReadFile(appdir_ + "/server.json");
      if (!j || !*j) return false;
      std::string url = (**j)["url"];
      port_ = std::stoi(url.substr(url.rfind(':') + 1));
      auto r = httptest::Do(port_, "GET", "/health");
      return r && r->status == 200 &&
             log().find("on http://127.0.0.1:" + std::to_string(port_)) != std::string::npos;
    })) << log();
  }
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string ServerURL() const {
    auto j = jsonutil::ReadFile(appdir_ + "/server.json");
    if (!j || !*j) return "";
    return (**j).value("url", std::string());
  }
  pid_t pid() const { return child_.pid(); }
  std::string log() const { return testutil::ReadFileOrEmpty(log_); }
  std::vector<std::string> OpenWindows() const {
    auto j = jsonutil::ReadFile(appdir_ + "/app.json");
    std::vector<std::string> out;
    if (j && *j && (**j).contains("openWindows")) {
      for (const auto& w : (**j)["openWindows"]) out.push_back(w);
    }
    return out;
  }
  int Stop() {
    child_.SignalGroup(SIGTERM);
    int st = child_.Wait();
    return WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
  }

 private:
  static inline int runs_ = 0;
  std::string appdir_, log_;
  process::Child child_;
  int port_ = 0;
};

// The children of `pid` as /proc tells them, to say
// what ran instead of what a test expected.
std::string Children(pid_t pid) {
  std::string out = "children of " + std::to_string(pid) + ":";
  std::error_code ec;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::istringstream children(testutil::ReadFileOrEmpty(task.path() / "children"));
    for (pid_t child; children >> child;) {
      out += "\n  " + testutil::DescribeProcess(child);
    }
  }
  return out + "\n";
}

TEST(DesktopWindow, OpensPersistsAndRestoresWindows) {
  testutil::VirtualDisplay display;
  if (!display.ok()) GTEST_SKIP() << display.problem();
  testutil::TempDir dir;
  std::string notes = dir.Mkdir("notes"), other = dir.Mkdir("other");
  auto names = [&] { return testutil::WindowNames(display.display()); };
  {
    Desktop app(dir, {"--workspace", notes});
    ASSERT_TRUE(testutil::Eventually([&] { return names().count("notes") == 1; })) << app.log();
    // A window opens beside a page that runs; one opened while the first
    // window's web process still starts gets a web process of its own.
    ASSERT_TRUE(testutil::Eventually([&] {
      return app.log().find(" GET /api/") != std::string::npos;
    })) << app.log();
    auto r =
        httptest::Do(app.port(), "POST", "/api/window/new", "Content-Type: application/json\r\n",
                     R"({"workspace":")" + other + R"("})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(r->body, "{\"ok\":true}\n");
    EXPECT_TRUE(testutil::Eventually([&] { return names().count("other") == 1; })) << app.log();
    // Both windows load their page.
    EXPECT_TRUE(testutil::Eventually([&] { return core::Split(app.log(), " GET / ").size() >= 3; }))
        << app.log();
    // The windows of one process share one network process, and the second
    // window renders in the first one's web process (the window library's
    // test ends that process and sees both pages go; a count of web
    // processes cannot tell, as the toolkit at times keeps a spare one).
    EXPECT_TRUE(testutil::Eventually([&] {
      return testutil::ChildProcesses(app.pid(), "WebKitNetworkProcess").size() == 1;
    })) << Children(app.pid())
        << app.log();
    EXPECT_TRUE(testutil::Eventually([&] {
      return app.OpenWindows() == std::vector<std::string>{notes, other};
    })) << core::Join(app.OpenWindows(), ", ")
        << "\n"
        << app.log();
    EXPECT_NE(app.log().find("Zorvak Tidewell window on http://"), std::string::npos);
    EXPECT_EQ(app.Stop(), 0) << app.log();
  }
  // Both windows come back at the next start, the extra one shortly after.
  Desktop again(dir, {});
  EXPECT_TRUE(testutil::Eventually([&] {
    return names().count("notes") == 1 && names().count("other") == 1;
  })) << again.log();
  // The list is the primary plus the windows reopened so far.
  EXPECT_TRUE(testutil::Eventually([&] {
    return again.OpenWindows() == std::vector<std::string>{notes, other};
  })) << core::Join(again.OpenWindows(), ", ")
      << "\n"
      << again.log();
  EXPECT_EQ(again.Stop(), 0) << again.log();
}

// The display ending under the window (the X server killed, the session
// closed) ends the program, and its log says why.
TEST(DesktopWindow, TheLogSaysWhyTheDisplayEnded) {
  testutil::VirtualDisplay display;
  if (!display.ok()) GTEST_SKIP() << display.problem();
  testutil::TempDir dir;
  std::string notes = dir.Mkdir("notes");
  Desktop app(dir, {"--workspace", notes});
  ASSERT_TRUE(testutil::Eventually([&] {
    return testutil::WindowNames(display.display()).count("notes") == 1;
  })) << app.log();
  // The window's title comes before its page: the display ends under a page
  // that runs (it has asked the API), not under a web view still starting
  // its helpers, which the toolkit aborts on.
  ASSERT_TRUE(testutil::Eventually([&] {
    return app.log().find(" GET /api/") != std::string::npos;
  })) << app.log();
  const std::string name = display.display();
  const testutil::KnownProcess known = testutil::Know(app.pid());
  ASSERT_TRUE(testutil::KillXServer(name));
  ASSERT_TRUE(testutil::Eventually([&] { return !testutil::ProcessAlive(known); })) << app.log();
  EXPECT_NE(app.log().find("web view: lost the display " + name + " ("), std::string::npos)
      << app.log();
  EXPECT_NE(app.log().find("): the X server ended or closed the connection; every window and "
                           "this process end"),
            std::string::npos)
      << app.log();
  EXPECT_EQ(app.Stop(), 1) << app.log();
}

// A second instance ("new window" of a running one) opens exactly the window
// it was asked for: no saved extra windows, and app.json's list untouched.
TEST(DesktopWindow, SecondInstanceOpensOnlyItsWindow) {
  testutil::VirtualDisplay display;
  if (!display.ok()) GTEST_SKIP() << display.problem();
  testutil::TempDir dir;
  std::string a = dir.Mkdir("alpha"), b = dir.Mkdir("beta"), c = dir.Mkdir("gamma");
  std::string asked = dir.Mkdir("asked");
  std::string saved = "{\n  \"openWindows\": [\n    \"" + a + "\",\n    \"" + b + "\",\n    \"" +
                      c + "\"\n  ]\n}\n";
  dir.Write("app/app.json", saved);
  Desktop second(dir, {"--new-window", "--workspace", asked});
  auto names = [&] { return testutil::WindowNames(display.display()); };
  ASSERT_TRUE(testutil::Eventually([&] { return names().count("asked") == 1; })) << second.log();
  std::this_thread::sleep_for(1500ms);  // past the restore delay and pacing
  auto now = names();
  for (const char* other : {"alpha", "beta", "gamma"}) EXPECT_EQ(now.count(other), 0u) << other;
  EXPECT_EQ(second.OpenWindows(), (std::vector<std::string>{a, b, c}));
  EXPECT_EQ(second.Stop(), 0) << second.log();
  EXPECT_EQ(second.OpenWindows(), (std::vector<std::string>{a, b, c}));
}

// Without its window module the program says what is missing and where it
// looked, and serves headless.
TEST(DesktopWindow, MissingModuleIsNamed) {
  testutil::VirtualDisplay display;
  if (!display.ok()) GTEST_SKIP() << display.problem();
  testutil::TempDir dir;
  std::string copy = dir.Sub("bin/quendal-desktop");
  testutil::Sh("mkdir -p '" + dir.Sub("bin") + "' && cp '" + testutil::BinaryDir() +
               "/cmd/quendal-desktop/quendal-desktop' '" + copy + "'");
  Desktop app(dir, {}, copy);
  EXPECT_TRUE(testutil::Eventually([&] {
    return app.log().find("web view: window module libquendal-desktop-webview.so not found in " +
                          dir.Sub("bin") + ", " + dir.path() + "/lib/quendal-desktop") !=
           std::string::npos;
  })) << app.log();
  EXPECT_NE(app.log().find("serving headless at http://127.0.0.1:"), std::string::npos);
  EXPECT_EQ(app.Stop(), 0) << app.log();
}

// Where no window can be opened, "new window" says so and starts nothing
// (before, a hidden second server was left running).
TEST(DesktopWindow, NewWindowWithoutADisplayStartsNothing) {
  testutil::ScopedEnv d("DISPLAY", std::nullopt);
  testutil::ScopedEnv w("WAYLAND_DISPLAY", std::nullopt);
  testutil::TempDir dir;
  Desktop app(dir, {});
  std::string server_json = testutil::ReadFileOrEmpty(dir.Sub("app/server.json"));
  auto r = httptest::Do(app.port(), "POST", "/api/window/new", "Content-Type: application/json\r\n",
                        "{}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_NE(r->body.find("no window can be opened here: no display (DISPLAY and WAYLAND_DISPLAY "
                         "are not set)"),
            std::string::npos)
      << r->body;
  // A second instance would have written its own address here.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(testutil::ReadFileOrEmpty(dir.Sub("app/server.json")), server_json);
  EXPECT_EQ(app.Stop(), 0) << app.log();
}

// A display that is named but does not open: "new window" answers 500 with
// the reason, and server.json keeps naming the server that serves (before,
// the answer was 200 and the window process wrote its own address there on
// its way out).
TEST(DesktopWindow, NewWindowWhereTheDisplayDoesNotOpen) {
  int n = 59000;
  while (::access(("/tmp/.X11-unix/X" + std::to_string(n)).c_str(), F_OK) == 0) ++n;
  testutil::ScopedEnv d("DISPLAY", ":" + std::to_string(n));
  testutil::ScopedEnv w("WAYLAND_DISPLAY", std::nullopt);
  testutil::TempDir dir;
  Desktop app(dir, {});
  EXPECT_TRUE(testutil::Eventually([&] {
    return app.log().find("web view: GTK cannot open the display; serving headless") !=
           std::string::npos;
  })) << app.log();
  auto r = httptest::Do(app.port(), "POST", "/api/window/new", "Content-Type: application/json\r\n",
                        "{}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500) << r->body;
  EXPECT_NE(r->body.find("no window could be opened: GTK cannot open the display"),
            std::string::npos)
      << r->body;
  // The window process has answered, so it has nothing more to write.
  EXPECT_EQ(app.ServerURL(), app.url());
  EXPECT_EQ(app.Stop(), 0) << app.log();
}

// The process of this program started with "--new-window" for this app
// folder, or 0.
pid_t WindowProcess(const std::string& appdir) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = testutil::ReadFileOrEmpty(entry.path().string() + "/cmdline");
    std::string environ = testutil::ReadFileOrEmpty(entry.path().string() + "/environ");
    if (cmdline.find(std::string("--new-window\0", 13)) != std::string::npos &&
        environ.find("QUENDAL_DESKTOP_CONFIG_DIR=" + appdir + std::string(1, '\0')) !=
            std::string::npos) {
      return static_cast<pid_t>(std::stol(name));
    }
  }
  return 0;
}

// From a headless server, "new window" answers once the window is open; the
// window's process names itself in server.json then, and gives the address
// back to the server that goes on when its window closes.
TEST(DesktopWindow, NewWindowFromAHeadlessServer) {
  testutil::VirtualDisplay display;
  if (!display.ok()) GTEST_SKIP() << display.problem();
  testutil::TempDir dir;
  Desktop app(dir, {}, "", {"QUENDAL_DESKTOP_WEBVIEW=false"});
  auto r = httptest::Do(app.port(), "POST", "/api/window/new", "Content-Type: application/json\r\n",
                        "{}");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body << app.log();
  EXPECT_TRUE(testutil::Eventually(
      [&] { return testutil::WindowNames(display.display()).count("Zorvak Tidewell") == 1; }));
  std::string window_url = app.ServerURL();
  EXPECT_NE(window_url, app.url());
  pid_t window = WindowProcess(dir.Sub("app"));
  ASSERT_NE(window, 0);
  ASSERT_EQ(::kill(window, SIGTERM), 0);
  EXPECT_TRUE(testutil::Eventually([&] { return WindowProcess(dir.Sub("app")) == 0; }));
  EXPECT_EQ(app.ServerURL(), app.url());
  EXPECT_EQ(app.Stop(), 0) << app.log();
}

TEST(DesktopWindow, WithoutADisplayItServesHeadless) {
  testutil::ScopedEnv d("DISPLAY", std::nullopt);
  testutil::ScopedEnv w("WAYLAND_DISPLAY", std::nullopt);
  testutil::TempDir dir;
  Desktop app(dir, {});
  // The line follows the server's start line; wait for it.
  EXPECT_TRUE(testutil::Eventually([&] {
    return app.log().find(
               "web view: no display (DISPLAY and WAYLAND_DISPLAY are not set); "
               "serving headless at http://127.0.0.1:") != std::string::npos;
  })) << app.log();
  EXPECT_EQ(app.Stop(), 0) << app.log();
}

}  // namespace
