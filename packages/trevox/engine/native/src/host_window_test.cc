// trevox-host in real windows on a private X display (skipped without Xvfb).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "internal/shared/core/environ.h"
#include "internal/shared/httpserver/request.h"
#include "internal/shared/httptest/httptest.h"
#include "internal/shared/process/process.h"
#include "internal/shared/testutil/testutil.h"
#include "internal/shared/testutil/x11/x11.h"
#include "packages/trevox/hostclient.h"
#include "packages/trevox/runtime.h"

namespace {

using namespace std::chrono_literals;

std::string HostBinary() {
  return testutil::BinaryDir() + "/packages/trevox/engine/native/bin/trevox-host";
}

// The application the host shows: "/" keeps changing its title, tries a
// popup and a navigation the filter refuses; "/second" has a fixed title.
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
                "setTimeout(() => { location.href = 'http://127.0.0.2:8123/blocked'; }, 300);"
                "</script></body></html>");
          } else if (r.path() == "/second") {
            (void)w.Write("<html><head><title>Second Page</title></head><body>two</body></html>");
          } else {
            w.WriteHeader(404);
          }
        }) {}
  std::string url() const { return server_.url(); }
  int Count(const std::string& path) {
    std::lock_guard l(mu_);
    return static_cast<int>(std::count(paths_.begin(), paths_.end(), path));
  }

 private:
  std::mutex mu_;
  std::vector<std::string> paths_;
  httptest::Server server_;
};

TEST(TrevoxHostWindow, OpensObeysTheSocketAndQuits) {
  testutil::VirtualDisplay display;
  if (!display.ok()) GTEST_SKIP() << display.problem();
  testutil::TempDir dir;
  Site site;
  std::string sock = dir.Sub("ctl.sock");
  std::string log = dir.Sub("stderr.txt");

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
  EXPECT_TRUE(testutil::Eventually([&] {
    return stderr_has("trevox: blocked navigation to http://127.0.0.2:8123/blocked\n");
  })) << testutil::ReadFileOrEmpty(log);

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
