#include "internal/quendaldesktop/trevox_shell.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "internal/quendaldesktop/app.h"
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
          std::lock_guard l(mu_);
          lines_.push_back(std::move(line));
          cv_.notify_all();
        }) {
    EXPECT_TRUE(server_.Start(path_));
  }
  const std::string& path() const { return path_; }
  std::vector<std::string> Wait(size_t n) {
    std::unique_lock l(mu_);
    cv_.wait_for(l, 20s, [&] { return lines_.size() >= n; });
    return lines_;
  }

 private:
  std::string path_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  trevoxhost::ControlServer server_;
};

class TrevoxShellTest : public ::testing::Test {
 protected:
  void SetUp() override { resetTrevoxShellForTest(); }
  void TearDown() override {
    resetTrevoxShellForTest();
    kTrevoxTitleRetryPause = 250ms;
  }
  testutil::TempDir dir;
};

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

  testutil::ScopedEnv sock("TREVOX_CONTROL_SOCKET", " " + dir.Sub("ctl.sock") + " ");
  {
    testutil::ScopedEnv shell("QUENDAL_DESKTOP_SHELL", std::nullopt);
    initTrevoxShell("http://127.0.0.1:8090");
    EXPECT_EQ(trevoxHostClient(), nullptr);
  }
  testutil::ScopedEnv shell("QUENDAL_DESKTOP_SHELL", "trevox");
  {
    testutil::ScopedEnv blank("TREVOX_CONTROL_SOCKET", "  ");
    initTrevoxShell("http://127.0.0.1:8090");
    EXPECT_EQ(trevoxHostClient(), nullptr);  // logged, and off
    EXPECT_EQ(spawnTrevoxWindow("").error().message(), "trevox control socket not configured");
    EXPECT_TRUE(spawnTrevoxWindow("").error().Is(errTrevoxControlUnavailable));
  }
  initTrevoxShell(" http://127.0.0.1:8099 ");
  ASSERT_NE(trevoxHostClient(), nullptr);
  EXPECT_EQ(trevoxHostClient()->socketPath(), dir.Sub("ctl.sock"));
  EXPECT_EQ(tidewellListenURL(), "http://127.0.0.1:8099");
}

TEST_F(TrevoxShellTest, TitleFollowsTheWorkspace) {
  HostSocket host(dir.Sub("ctl.sock"));
  testutil::ScopedEnv shell("QUENDAL_DESKTOP_SHELL", "trevox");
  testutil::ScopedEnv sock("TREVOX_CONTROL_SOCKET", host.path());
  std::string ws = dir.Mkdir("a|b");
  auto app = App::NewApp(dir.Sub("appdir"), ws, false);
  ASSERT_EQ(app->currentWorkspace(), ws);
  initTrevoxShell("http://127.0.0.1:8099");
  wireTrevoxTitle(app);
  app->clearWorkspace();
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

  // Without a listening host every attempt fails, 8 of them, each followed
  // by the pause; nothing is thrown and the client stays.
  testutil::ScopedEnv gone("TREVOX_CONTROL_SOCKET", dir.Sub("missing.sock"));
  initTrevoxShell("http://127.0.0.1:8099");
  kTrevoxTitleRetryPause = 20ms;
  auto start = std::chrono::steady_clock::now();
  setTrevoxTitleWithRetry("t", "s");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 8 * 20ms);
  EXPECT_NE(trevoxHostClient(), nullptr);
}

}  // namespace
}  // namespace quendaldesktop
