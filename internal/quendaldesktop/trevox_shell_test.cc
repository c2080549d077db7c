/*
 * Runs the shell against a real control server on a socket in a temporary directory and checks the
 * lines the server receives, the give-up message in the log and the callback when the host ends.
 * The shell is one global record steered by environment variables, so tests set those with scoped
 * guards before calling initTrevoxShell, and the fixture clears the record before and after.
 * Titles are sent by the shell's own task, so the tests wait for a number of lines instead of
 * reading at once.
 */
#include "internal/quendaldesktop/trevox_shell.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/quendaldesktop/app_window.h"
#include "internal/shared/httptest/httptest.h"
#include "internal/shared/testutil/testutil.h"
#include "packages/trevox/engine/native/src/control_server.h"
#include "packages/trevox/hostclient.h"

namespace quendaldesktop {
namespace {

using namespace std::chrono_literals;

// trevox-host's own control server, recording the lines it is handed.
class HostSocket {
 public:
  explicit HostSocket(std::string path)
      : path_(std::move(path)), server_([this](std::string line) {
          // The server hands lines over while a test may be reading them in Wait, so both sides
          // take the lock.
          std::lock_guard l(mu_);
          lines_.push_back(std::move(line));
          cv_.notify_all();
        }) {
    EXPECT_TRUE(server_.Start(path_));
  }
  // The host ends: every connection closes.
  void Stop() { server_.Stop(); }
  const std::string& path() const { return path_; }
  // Counts from the first line, not from the last call: Wait(4) after Wait(2) needs two more
  // lines. On timeout it returns what has arrived, so the caller's check shows the shortfall.
  std::vector<std::string> Wait(size_t n) {
    std::unique_lock l(mu_);
    cv_.wait_for(l, 120s, [&] { return lines_.size() >= n; });
    return lines_;
  }

 private:
  std::string path_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  // Declared last, so it is built after the lock and the vector its callback uses, and destroyed
  // before them.
  trevoxhost::ControlServer server_;
};

class TrevoxShellTest : public ::testing::Test {
 protected:
  void SetUp() override { resetTrevoxShellForTest(); }
  // The reset drops the record, whose HostWatch joins its task, before the waits go back to their
  // defaults, as that task reads them.
  void TearDown() override {
    resetTrevoxShellForTest();
    kTrevoxHostWait = 120s;
    kTrevoxHostPoll = 250ms;
  }
  testutil::TempDir dir;
};

// Text after the last slash of the trimmed path becomes the title. A blank workspace gives the
// product name alone, and a path ending in a slash leaves nothing after it, so its title is empty
// while the subtitle stays.
TEST(WindowTitle, Parts) {
  struct Case {
    std::string workspace, title, subtitle;
  } cases[] = {
      {"", "Zorvak Tidewell", ""},
      {"  \t", "Zorvak Tidewell", ""},
      {"/Users/me/notes", "notes", "Zorvak Tidewell"},
      {" /home/me/notes ", "notes", "Zorvak Tidewell"},
      {"notes", "notes", "Zorvak Tidewell"},
      {"/home/me/notes/", "", "Zorvak Tidewell"},
  };
  for (const auto& c : cases) {
    auto [t, s] = windowTitleParts(c.workspace);
    EXPECT_EQ(t, c.title) << c.workspace;
    EXPECT_EQ(s, c.subtitle) << c.workspace;
  }
  EXPECT_EQ(windowTitleLine(""), "Zorvak Tidewell");
  EXPECT_EQ(windowTitleLine("/a/notes"), "notes \u2014 Zorvak Tidewell");
}

// The variable is trimmed and then compared exactly, so neither another case nor a longer word
// that begins with "trevox" turns the shell on.
TEST_F(TrevoxShellTest, ActivationAndInit) {
  struct Case {
    std::optional<std::string> shell;
    bool active;
  } cases[] = {{std::nullopt, false}, {"trevox", true},       {"  trevox \n", true},
               {"Trevox", false},     {"trevox-host", false}, {"", false}};
  for (const auto& c : cases) {
    testutil::ScopedEnv env("QUENDAL_DESKTOP_SHELL", c.shell);
    EXPECT_EQ(trevoxShellActive(), c.active) << c.shell.value_or("(unset)");
  }

  // The spaces around the path check that it is trimmed before the client keeps it.
  testutil::ScopedEnv sock("TREVOX_CONTROL_SOCKET", " " + dir.Sub("ctl.sock") + " ");
  {
    testutil::ScopedEnv shell("QUENDAL_DESKTOP_SHELL", std::nullopt);
    initTrevoxShell("http://127.0.0.1:8090");
    EXPECT_EQ(trevoxHostClient(), nullptr);
  }
  testutil::ScopedEnv shell("QUENDAL_DESKTOP_SHELL", "trevox");
  {
    // Hides the outer socket path for this block only; the valid one is back for the next init.
    testutil::ScopedEnv blank("TREVOX_CONTROL_SOCKET", "  ");
    initTrevoxShell("http://127.0.0.1:8090");
    EXPECT_EQ(trevoxHostClient(), nullptr);  // logged, and off
    EXPECT_EQ(spawnTrevoxWindow("").error().message(), "trevox control socket not configured");
    EXPECT_TRUE(spawnTrevoxWindow("").error().Is(errTrevoxControlUnavailable));
  }
  // No server listens on this path: the client exists as soon as a path is set, whether or not a
  // host answers.
  initTrevoxShell(" http://127.0.0.1:8099 ");
  ASSERT_NE(trevoxHostClient(), nullptr);
  EXPECT_EQ(trevoxHostClient()->socketPath(), dir.Sub("ctl.sock"));
  EXPECT_EQ(tidewellListenURL(), "http://127.0.0.1:8099");
}

TEST_F(TrevoxShellTest, TitleFollowsTheWorkspace) {
  HostSocket host(dir.Sub("ctl.sock"));
  testutil::ScopedEnv shell("QUENDAL_DESKTOP_SHELL", "trevox");
  testutil::ScopedEnv sock("TREVOX_CONTROL_SOCKET", host.path());
  // The bar separates the fields of a control line, so a folder named "a|b" must reach the host as
  // "a/b".
  std::string ws = dir.Mkdir("a|b");
  auto app = NewAppWindow(dir.Sub("appdir"), ws, false);
  ASSERT_EQ(app->currentWorkspace(), ws);
  initTrevoxShell("http://127.0.0.1:8099");
  wireTrevoxTitle(app);
  // Wait for the first title before clearing the workspace: the task keeps only the latest title,
  // so two quick changes could reach the host as one line.
  ASSERT_EQ(host.Wait(1).size(), 1u);
  httptest::Recorder cleared;
  auto clear = httpserver::NewLocalRequest("POST", "/api/workspace/clear", "");
  app->Router()->ServeHTTP(cleared, clear);
  ASSERT_EQ(cleared.code(), 200) << cleared.body();
  auto lines = host.Wait(2);
  EXPECT_EQ(lines, (std::vector<std::string>{"set-title|0|a/b|Zorvak Tidewell",
                                             "set-title|0|Zorvak Tidewell|"}));

  // New windows target the given URL, else the listen URL.
  ASSERT_TRUE(spawnTrevoxWindow("http://127.0.0.1:1/x|y"));
  ASSERT_TRUE(spawnTrevoxWindow("  "));
  lines = host.Wait(4);
  EXPECT_EQ(lines[2], "new-window|http://127.0.0.1:1/x/y|Zorvak Tidewell");
  EXPECT_EQ(lines[3], "new-window|http://127.0.0.1:8099|Zorvak Tidewell");
}

TEST_F(TrevoxShellTest, FallbackURLAndRetries) {
  HostSocket host(dir.Sub("ctl.sock"));
  testutil::ScopedEnv shell("QUENDAL_DESKTOP_SHELL", "trevox");
  testutil::ScopedEnv sock("TREVOX_CONTROL_SOCKET", host.path());
  testutil::ScopedEnv h("QUENDAL_DESKTOP_HOST", std::nullopt);
  testutil::ScopedEnv p("QUENDAL_DESKTOP_PORT", std::nullopt);
  initTrevoxShell("");
  ASSERT_TRUE(spawnTrevoxWindow(""));
  EXPECT_EQ(host.Wait(1)[0], "new-window|http://127.0.0.1:8090|Zorvak Tidewell");

  // Without a listening host the title waits, never the caller: with a
  // wait that only a hang outlasts, setting a title still returns.
  testutil::ScopedEnv gone("TREVOX_CONTROL_SOCKET", dir.Sub("missing.sock"));
  kTrevoxHostWait = std::chrono::minutes(10);
  kTrevoxHostPoll = 20ms;
  // Replaces the earlier record; the old task, connected to the live host, is joined as its record
  // goes.
  initTrevoxShell("http://127.0.0.1:8099");
  auto start = std::chrono::steady_clock::now();
  setTrevoxTitle("t", "s");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  // After the wait the shell says in the log that it gave up, and nothing
  // is thrown.
  kTrevoxHostWait = 200ms;
  testutil::StderrCapture err;
  // A fresh task is needed for the short wait, since the deadline is worked out when a wait
  // begins. Capture starts before it so the message can't be missed.
  initTrevoxShell("http://127.0.0.1:8099");
  setTrevoxTitle("t", "s");
  const std::string want = "trevox shell: no window host answered on " + dir.Sub("missing.sock") +
                           " within 200ms: trevox: control dial: dial unix ";
  EXPECT_TRUE(testutil::Eventually([&] { return err.Text().find(want) != std::string::npos; }))
      << err.Text();
  // Giving up ends only the wait for a title; the client stays.
  EXPECT_NE(trevoxHostClient(), nullptr);
}

// The documented recipe starts the server first and the launcher later: the
// title reaches a host that comes up well after the server.
TEST_F(TrevoxShellTest, TitleWaitsForAHostThatComesLater) {
  testutil::ScopedEnv shell("QUENDAL_DESKTOP_SHELL", "trevox");
  testutil::ScopedEnv sock("TREVOX_CONTROL_SOCKET", dir.Sub("ctl.sock"));
  kTrevoxHostPoll = 50ms;
  std::string ws = dir.Mkdir("notes");
  auto app = NewAppWindow(dir.Sub("appdir"), ws, false);
  // The wait is still the default 120 s, so the task is polling every 50 ms when the host appears
  // after 2.5 s.
  initTrevoxShell("http://127.0.0.1:8099");
  wireTrevoxTitle(app);
  std::this_thread::sleep_for(2500ms);  // longer than any launcher's health wait
  HostSocket host(dir.Sub("ctl.sock"));
  EXPECT_EQ(host.Wait(1), std::vector<std::string>{"set-title|0|notes|Zorvak Tidewell"});
}

// Shell mode ends with the host: once it had answered and its last window
// closed (the host ended), the server is told to shut down.
TEST_F(TrevoxShellTest, HostEndingEndsTheShell) {
  testutil::ScopedEnv shell("QUENDAL_DESKTOP_SHELL", "trevox");
  testutil::ScopedEnv sock("TREVOX_CONTROL_SOCKET", dir.Sub("ctl.sock"));
  kTrevoxHostPoll = 20ms;
  std::mutex mu;
  std::condition_variable cv;
  int gone = 0;
  initTrevoxShell("http://127.0.0.1:8099");
  // Registered before a host exists, so its end can't come before the callback is in place.
  watchTrevoxHost([&] {
    std::lock_guard l(mu);
    ++gone;
    cv.notify_all();
  });
  HostSocket host(dir.Sub("ctl.sock"));
  setTrevoxTitle("Zorvak Tidewell", "");
  // The task opens its watching connection before it sends a title, so this line proves the host
  // has answered and its end will be noticed.
  ASSERT_EQ(host.Wait(1).size(), 1u);
  std::this_thread::sleep_for(100ms);
  {
    std::lock_guard l(mu);
    EXPECT_EQ(gone, 0);  // alive: nothing happens
  }
  // Closing the connections makes the task's recv return 0, which runs the callback. The test
  // takes mu only afterwards, and wait_for releases it so the callback can count.
  host.Stop();
  std::unique_lock l(mu);
  EXPECT_TRUE(cv.wait_for(l, 60s, [&] { return gone == 1; }));
}

}  // namespace
}  // namespace quendaldesktop
