#include "packages/trevox/cmd/launcher/launcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <sstream>
#include <thread>

#include "internal/shared/core/environ.h"
#include "internal/shared/httpserver/request.h"
#include "internal/shared/httpserver/server.h"
#include "internal/shared/httptest/httptest.h"
#include "internal/shared/process/process.h"
#include "internal/shared/testutil/testutil.h"

namespace launcher {
namespace {

using namespace std::chrono_literals;

// A stand-in trevox-host that records its TREVOX_ environment.
class FakeHost {
 public:
  explicit FakeHost(int exit_code = 0)
      : bin_("TREVOX_HOST_BIN",
             testutil::WriteScript(dir_.Sub("host"), "env | grep '^TREVOX_' | sort > \"" +
                                                         dir_.Sub("env") + "\"\nexit " +
                                                         std::to_string(exit_code) + "\n")),
        vendor_("TREVOX_CEF_VENDOR", std::nullopt),
        socket_("TREVOX_CONTROL_SOCKET", std::nullopt) {}
  bool ran() const { return !testutil::ReadFileOrEmpty(dir_.Sub("env")).empty(); }
  std::string env() const { return testutil::ReadFileOrEmpty(dir_.Sub("env")); }

 private:
  testutil::TempDir dir_;
  testutil::ScopedEnv bin_, vendor_, socket_;
};

// An application whose /health answers the given statuses, one a request
// (the last one repeats); records the targets.
class App {
 public:
  explicit App(int health_status) : App(std::vector<int>{health_status}) {}
  explicit App(std::vector<int> statuses)
      : server_([this, statuses](httpserver::ResponseWriter& w, httpserver::Request& r) {
          size_t n;
          {
            std::lock_guard l(mu_);
            targets_.push_back(r.target());
            n = targets_.size();
          }
          w.WriteHeader(statuses[std::min(n, statuses.size()) - 1]);
        }) {}
  std::string url() const { return server_.url(); }
  std::vector<std::string> targets() {
    std::lock_guard l(mu_);
    return targets_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> targets_;
  httptest::Server server_;
};

// A health wait, and a limit for each of its requests, that a target which
// answers always outlasts, however slow the machine; the tests of a target
// that never answers healthy shorten the wait (each request is still
// answered, so the warning names the last answer).
class Launcher : public ::testing::Test {
 protected:
  void SetUp() override {
    kHealthWait = 120s;
    kHealthRequestTimeout = 120s;
    kHealthPoll = 20ms;
  }
  void NeverHealthy() { kHealthWait = 600ms; }
  void TearDown() override {
    kHealthWait = 5000ms;
    kHealthRequestTimeout = 500ms;
    kHealthPoll = 100ms;
  }
  int Run(const std::vector<std::string>& args) {
    std::ostringstream out;
    int code = run(args, out);
    err = out.str();
    return code;
  }
  std::string err;
};

TEST_F(Launcher, CommandLineProblems) {
  NeverHealthy();
  FakeHost host;
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err_has;
  } cases[] = {
      {{},
       2,
       "usage: launcher --demo\n   or: launcher --url http://127.0.0.1:8090 [--title Zorvak "
       "App]\n"},
      {{"--bogus"}, 2, "flag provided but not defined: -bogus"},
      {{"-h"}, 0, "Usage of launcher:"},
      {{"--width", "x"}, 2, "invalid value \"x\" for flag -width"},
      // Not healthy, then a width the runtime refuses: fatal.
      {{"--url", "http://127.0.0.1:1", "--width", "0"}, 1, "warning: health check failed for"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Run(c.args), c.code) << c.args.size();
    EXPECT_NE(err.find(c.err_has), std::string::npos) << err;
    EXPECT_FALSE(host.ran());
  }
}

// --help names what --debug turns on here: WebKitGTK's inspector.
TEST_F(Launcher, HelpNamesTheWebInspector) {
  FakeHost host;
  EXPECT_EQ(Run({"--help"}), 0);
  EXPECT_NE(err.find("-debug"), std::string::npos) << err;
  EXPECT_NE(err.find("WebKitGTK web inspector, served on http://127.0.0.1:9222"), std::string::npos)
      << err;
  EXPECT_EQ(err.find("CEF"), std::string::npos) << err;
  EXPECT_FALSE(host.ran());
}

TEST_F(Launcher, OpensTheURLAfterItsHealthCheck) {
  FakeHost host;
  App app(200);
  testutil::ScopedEnv sock("TREVOX_CONTROL_SOCKET", "  /tmp/ctl.sock ");
  ASSERT_EQ(Run({"--url", app.url() + "/", "-title", "My App", "-width=900", "--resizable=false",
                 "-debug"}),
            0)
      << err;
  EXPECT_EQ(app.targets(), std::vector<std::string>{"//health"});  // appended as is
  EXPECT_EQ(err, "opening trevox-host window: " + app.url() + "/\n");
  std::string env = host.env();
  for (std::string line : {"TREVOX_URL=" + app.url() + "/\n", std::string("TREVOX_TITLE=My App\n"),
                           std::string("TREVOX_WIDTH=900\n"), std::string("TREVOX_HEIGHT=800\n"),
                           std::string("TREVOX_RESIZABLE=0\n"), std::string("TREVOX_DEBUG=1\n"),
                           std::string("TREVOX_CONTROL_SOCKET=/tmp/ctl.sock\n")}) {
    EXPECT_NE(env.find(line), std::string::npos) << line << " in\n" << env;
  }
}

TEST_F(Launcher, UnhealthyTargetWarnsAndOpensAnyway) {
  // A target that is not healthy yet is asked again until it is.
  {
    FakeHost host;
    App app({204, 200});
    ASSERT_EQ(Run({"-url", app.url()}), 0);
    EXPECT_EQ(app.targets().size(), 2u);
    EXPECT_EQ(err, "opening trevox-host window: " + app.url() + "\n");
    EXPECT_TRUE(host.ran());
  }
  // One that never is gets a warning once the wait is over.
  NeverHealthy();
  FakeHost host;
  App app(204);
  ASSERT_EQ(Run({"-url", app.url()}), 0);
  EXPECT_EQ(err.rfind("warning: health check failed for " + app.url() + "/health: GET " +
                          app.url() + "/health: status 204 (opening window anyway)\n",
                      0),
            0u)
      << err;
  EXPECT_NE(err.find("opening trevox-host window: " + app.url() + "\n"), std::string::npos);
  EXPECT_TRUE(host.ran());
}

TEST_F(Launcher, DemoWinsOverURLAndTitleAndStopsAfterwards) {
  FakeHost host;
  ASSERT_EQ(Run({"--demo", "--url", "http://127.0.0.1:1", "--title", "ignored"}), 0) << err;
  std::string env = host.env();
  EXPECT_NE(env.find("TREVOX_TITLE=Zorvak Trevox Demo\n"), std::string::npos) << env;
  auto at = env.find("TREVOX_URL=http://127.0.0.1:");
  ASSERT_NE(at, std::string::npos);
  int port = std::stoi(env.substr(at + std::string("TREVOX_URL=http://127.0.0.1:").size()));
  EXPECT_NE(port, 1);
  EXPECT_NE(err.find("demo server listening on http://127.0.0.1:" + std::to_string(port) + "\n"),
            std::string::npos)
      << err;
  // The demo server is gone once the launcher returns.
  EXPECT_FALSE(httptest::Do(port, "GET", "/health"));
}

TEST_F(Launcher, HostFailureIsFatal) {
  FakeHost host(7);
  App app(200);
  // The launcher ends with the host's status.
  EXPECT_EQ(Run({"--url", app.url()}), 7);
  EXPECT_TRUE(host.ran());
  testutil::ScopedEnv missing("TREVOX_HOST_BIN", "/nonexistent/trevox-host");
  EXPECT_EQ(Run({"--url", app.url()}), 1);
}

// A stand-in host that writes its pid, waits for a quit signal, records its
// name and ends with 5.
std::string WaitingHost(const testutil::TempDir& dir) {
  return testutil::WriteScript(
      dir.Sub("waiting-host"),
      "for s in TERM INT HUP; do trap \"echo $s > '$TEST_DIR/got'; kill \\$sleeper; exit 5\" $s; "
      "done\n"
      "sleep 60 & sleeper=$!\n"
      "echo $$ > \"$TEST_DIR/pid.tmp\" && mv \"$TEST_DIR/pid.tmp\" \"$TEST_DIR/pid\"\n"
      "wait $sleeper\nexit 9\n");
}

// kill -TERM (INT, HUP) of the launcher reaches trevox-host; the launcher
// waits for it and ends with its status, leaving nothing behind.
TEST(LauncherProgram, PassesQuitSignalsToTheHostAndEndsWithIt) {
  App app(200);
  struct Case {
    int sig;
    std::string name;
  } cases[] = {{SIGTERM, "TERM"}, {SIGINT, "INT"}, {SIGHUP, "HUP"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    process::Spec spec;
    spec.path = testutil::BinaryDir() + "/packages/trevox/cmd/launcher/launcher";
    spec.argv = {spec.path, "--url", app.url()};
    std::vector<std::string> env = core::Environ();
    env.push_back("TREVOX_HOST_BIN=" + WaitingHost(dir));
    env.push_back("TEST_DIR=" + dir.path());
    spec.env = env;
    auto launcher = process::Spawn(spec);
    ASSERT_TRUE(launcher) << launcher.error().message();
    ASSERT_TRUE(
        testutil::Eventually([&] { return !testutil::ReadFileOrEmpty(dir.Sub("pid")).empty(); }));
    // Known by its start too: once it ends, its pid may name another.
    const testutil::KnownProcess host =
        testutil::Know(std::stoi(testutil::ReadFileOrEmpty(dir.Sub("pid"))));
    ASSERT_TRUE(testutil::ProcessAlive(host));
    ::kill(launcher->pid(), c.sig);  // the launcher alone, not its group
    int st = launcher->Wait();
    ASSERT_TRUE(WIFEXITED(st)) << "ended by signal " << (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
    EXPECT_EQ(WEXITSTATUS(st), 5);
    EXPECT_EQ(testutil::ReadFileOrEmpty(dir.Sub("got")), c.name + "\n");
    EXPECT_TRUE(testutil::Eventually([&] { return !testutil::ProcessAlive(host); }));
  }
}

// The application behind the window ends (killed, crashed) while the host
// still shows it: the launcher says so, and how to go on, and says again
// when it answers anew.
TEST(LauncherProgram, SaysWhenTheApplicationHasEnded) {
  testutil::TempDir dir;
  auto app = std::make_unique<App>(200);
  const std::string url = app->url();
  const int port = std::stoi(url.substr(url.rfind(':') + 1));
  process::Spec spec;
  spec.path = testutil::BinaryDir() + "/packages/trevox/cmd/launcher/launcher";
  spec.argv = {spec.path, "--url", url};
  std::vector<std::string> env = core::Environ();
  env.push_back("TREVOX_HOST_BIN=" + WaitingHost(dir));
  env.push_back("TEST_DIR=" + dir.path());
  spec.env = env;
  const std::string log = dir.Sub("launcher.log");
  spec.stderr_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  auto launcher = process::Spawn(spec);
  ::close(spec.stderr_fd);
  ASSERT_TRUE(launcher) << launcher.error().message();
  ASSERT_TRUE(
      testutil::Eventually([&] { return !testutil::ReadFileOrEmpty(dir.Sub("pid")).empty(); }));
  auto said = [&](const std::string& text) {
    return testutil::ReadFileOrEmpty(log).find(text) != std::string::npos;
  };
  app.reset();  // killed: its port no longer answers
  EXPECT_TRUE(testutil::Eventually([&] {
    return said("launcher: " + url + " no longer answers (") &&
           said(
               "): the program this window shows has ended; start it again, then reload the "
               "window (F5)\n");
  })) << testutil::ReadFileOrEmpty(log);
  // Started again on the same port.
  std::unique_ptr<httpserver::HTTPApp> back;
  ASSERT_TRUE(testutil::Eventually([&] {
    back = httpserver::NewServer(
        "127.0.0.1:" + std::to_string(port),
        [](httpserver::ResponseWriter& w, httpserver::Request&) { (void)w.Write("ok"); });
    return bool(back->Listen());
  }));
  std::thread serving([&] { (void)back->Run(core::Context::Background()); });
  EXPECT_TRUE(testutil::Eventually([&] {
    return said("launcher: " + url + " answers again; reload the window (F5)\n");
  })) << testutil::ReadFileOrEmpty(log);
  ::kill(launcher->pid(), SIGTERM);
  int st = launcher->Wait();
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 5) << st;
  (void)back->Shutdown(core::Context::Background());
  serving.join();
}

TEST_F(Launcher, WaitHTTPReady) {
  App ok(200);
  EXPECT_TRUE(waitHTTPReady(ok.url() + "/health"));
  NeverHealthy();
  auto st = waitHTTPReady("http://127.0.0.1:1/health");
  ASSERT_FALSE(st);
  EXPECT_EQ(
      st.error().message().rfind(
          "health check failed for http://127.0.0.1:1/health: Get \"http://127.0.0.1:1/health\": ",
          0),
      0u)
      << st.error().message();
}

}  // namespace
}  // namespace launcher
