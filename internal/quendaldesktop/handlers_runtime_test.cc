/*
 * Drives the local runtime routes through the router of a whole App, with a fake llama-server as
 * the binary, and checks status codes and JSON replies. The fixture builds the app in a temporary
 * folder and points its settings at the fake server and a loopback port. Tests then change the
 * settings or the saved agent profiles between requests; the handlers load the settings anew for
 * each detection or start, so a change counts from the next call. The runtime is shared by the
 * requests of one test, and stopped when the test ends.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/quendaldesktop/agents/profile.h"
#include "internal/quendaldesktop/app.h"
#include "internal/quendaldesktop/app_options.h"
#include "internal/quendaldesktop/config/file_store.h"
#include "internal/quendaldesktop/llama/llama.h"
#include "internal/quendaldesktop/llama/testsupport.h"
#include "internal/quendaldesktop/runtime_testing.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/httptest/httptest.h"
#include "internal/shared/jsonutil/json.h"
#include "internal/shared/testutil/testutil.h"

namespace quendaldesktop {
namespace {

using namespace std::chrono_literals;
using jsonutil::Json;
using llama::testing::FakeServerPath;

core::ContextPtr Bg() { return core::Context::Background(); }

// Resolves the model "served" to one fixed path and refuses other names with the same error a real
// lookup gives, so a test picks success or failure by the model it puts in a profile.
class OneModel : public runsetup::InstalledModels {
 public:
  explicit OneModel(std::string path) : path_(std::move(path)) {}
  core::Result<std::string> ResolveForAgent(std::string_view name,
                                            std::string_view model) override {
    if (model != "served") return std::unexpected(runsetup::NoInstalledModelError(name, model));
    return path_;
  }

 private:
  std::string path_;
};

class RuntimeRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = llama::testing::FreeLoopbackPort();
    llama::Options opts;
    opts.timings = llama::testing::FastTimings();
    // A runtime that ignores SIGTERM is killed soon.
    opts.timings.stop_grace = std::chrono::milliseconds(200);
    model_ = dir_.Write("served.json", "{}");
    AppOptions app_opts;
    app_opts.installed_models = std::make_shared<OneModel>(model_);
    app_ = App::NewApp(dir_.Sub("app"), "", false, TestRuntimeProcess(dir_.Sub("app"), opts),
                       app_opts);
    router_ = *app_->Router();
    // Comes last because it writes through the settings store of the app built above.
    SetLlama(FakeServerPath(), port_);
  }
  // Runs after a failed assertion too, so a server started by a test that ended early is still
  // stopped.
  void TearDown() override { app_->runtime()->Stop(Bg()); }

  // A failed ASSERT here leaves only this helper; the calling test goes on with the old settings.
  void SetLlama(const std::string& binary, int64_t port) {
    ASSERT_TRUE(app_->cfgStore()->Update(Bg(), [&](config::Config& c) -> core::Status {
      c.llama.binary_path = binary;
      c.llama.port = port;
      return {};
    }));
  }

  // Serves the request in-process, with no socket, and returns once the handler is done. Refusals
  // must be JSON as well. A body that does not parse marks the test failed and yields a null
  // value; ASSERT cannot be used in a function that returns a value.
  std::pair<int, Json> Call(const std::string& method, const std::string& target,
                            const std::string& body = "") {
    auto req = httpserver::NewLocalRequest(method, target, body);
    httptest::Recorder rec;
    router_->ServeHTTP(rec, req);
    auto j = jsonutil::Parse(rec.body());
    EXPECT_TRUE(j) << rec.body();
    EXPECT_EQ(rec.sent_headers().Get("Content-Type"), "application/json");
    return {rec.code(), j ? *j : Json()};
  }

  // Returns the id the store gave the profile, which a test needs to delete it again, or an empty
  // string after a failed save.
  std::string AddProfile(const std::string& name, const std::string& kind,
                         const std::string& model) {
    agents::Config c;
    c.name = name;
    c.kind = kind;
    c.model = model;
    if (kind == "api") c.base_url = "http://models.example";
    auto saved = app_->agentStore()->Save(Bg(), c);
    EXPECT_TRUE(saved);
    return saved ? saved->id : "";
  }

  // Declared first and so destroyed last: the app's files stay in place until the router and the
  // app are gone.
  testutil::TempDir dir_;
  int port_ = 0;
  std::string model_;
  std::shared_ptr<App> app_;
  std::optional<httpserver::Router> router_;
};

TEST_F(RuntimeRoutesTest, DetectReportsTheConfiguredOrSearchedBinary) {
  std::string empty_path = dir_.Mkdir("empty");
  // With an empty folder as PATH, a llama-server installed on the machine cannot turn up in the
  // search.
  testutil::ScopedEnv path("PATH", empty_path);
  auto [code, found] = Call("GET", "/api/llama/detect");
  EXPECT_EQ(code, 200);
  // Comparing the whole text checks the order of the members along with their values.
  EXPECT_EQ(jsonutil::Marshal(found), R"({"bundled":false,"found":true,"path":")" +
                                          FakeServerPath() + R"(","source":"configured"})");
  // Without a configured path the route falls back to the search, which finds nothing here.
  SetLlama("", port_);
  EXPECT_EQ(jsonutil::Marshal(Call("GET", "/api/llama/detect").second),
            R"({"bundled":false,"found":false,"path":"","source":""})");
}

TEST_F(RuntimeRoutesTest, StartRequestsAndRefusals) {
  std::string not_exec = dir_.Write("bin/llama-server", "x", 0644);
  struct Case {
    std::string name, body;
    std::string want_error;
  };
  // A field left out falls back to the fixture's settings, so the model and port cases run with
  // the fake server. In the missing binary case the model "m" does not exist either, which shows
  // that the binary is looked for first.
  std::vector<Case> refusals = {
      {"empty body", "", "model path is required to start a local model"},
      {"bad json", "{", "invalid json body"},
      {"relative binary", R"({"binaryPath": "bin/llama-server", "modelPath": "m"})",
       "llama-server binary path must be absolute: bin/llama-server"},
      {"not executable", R"({"binaryPath": ")" + not_exec + R"(", "modelPath": "m"})",
       "llama-server binary must be an executable file: " + not_exec},
      {"missing binary", R"({"binaryPath": "/nowhere/llama-server", "modelPath": "m"})",
       "llama-server not found — install llama.cpp, bundle it with the app, or set the binary "
       "path in Settings"},
      {"missing model", R"({"modelPath": "/nowhere/m.gguf"})",
       "model file not found: /nowhere/m.gguf"},
      {"port past the range", R"({"modelPath": ")" + model_ + R"(", "port": 70000})",
       "port must be between 1 and 65535: 70000"},
      {"port that wraps around", R"({"modelPath": ")" + model_ + R"(", "port": 4294975376})",
       "port must be between 1 and 65535: 4294975376"},
      {"negative port", R"({"modelPath": ")" + model_ + R"(", "port": -1})",
       "port must be between 1 and 65535: -1"},
  };
  for (const auto& c : refusals) {
    auto [code, body] = Call("POST", "/api/runtime/start", c.body);
    EXPECT_EQ(code, 400) << c.name;
    EXPECT_EQ(body["error"], c.want_error) << c.name;
  }
  // No refusal above may have started anything.
  EXPECT_EQ(app_->runtime()->Status(Bg()).Status, "stopped");

  // Port 0 means the settings' port; the reply comes while it starts.
  auto [code, st] = Call("POST", "/api/runtime/start",
                         R"({"modelPath": " )" + model_ + R"( ", "port": 0, "threads": 2})");
  ASSERT_EQ(code, 200) << st;
  EXPECT_EQ(st["port"], port_);
  // The request had spaces around the path; the handler trims them.
  EXPECT_EQ(st["modelPath"], model_);
  EXPECT_EQ(st["binarySource"], "configured");
  // The reply is taken right after Start, so either state is correct, depending on how soon the
  // server answers.
  EXPECT_TRUE(st["status"] == "starting" || st["status"] == "running") << st;
  ASSERT_TRUE(app_->runtime()->WaitUntilReady(Bg(), 60s).err);
  std::string starting = Call("GET", "/api/runtime/status").second["logs"][0];
  // The first log line ends with the server's arguments: the port from the settings, the default
  // context size, as the request gave none, and the request's two threads.
  EXPECT_TRUE(starting.ends_with(fmt::format("--port {} -c 8192 -t 2", port_))) << starting;

  auto [stop_code, stopped] = Call("POST", "/api/runtime/stop");
  EXPECT_EQ(stop_code, 200);
  EXPECT_EQ(stopped["status"], "stopped");
  EXPECT_EQ(stopped["reachable"], false);
  // A stop drops the pid but keeps the model path of the last run.
  EXPECT_EQ(stopped["modelPath"], model_);
  EXPECT_FALSE(stopped.contains("pid"));
}

// A stop answers whatever the runtime's helpers hold (they left its session
// and keep its output open), and leaves nothing of the runtime running.
TEST_F(RuntimeRoutesTest, StopAnswersAndLeavesNothingRunning) {
  const llama::testing::RuntimeWithHelpers runtime = llama::testing::WriteRuntimeWithHelpers(dir_);
  SetLlama(runtime.binary, port_);
  auto [code, started] =
      Call("POST", "/api/runtime/start", R"({"modelPath": ")" + model_ + R"("})");
  ASSERT_EQ(code, 200) << started;
  ASSERT_TRUE(app_->runtime()->WaitUntilReady(Bg(), 60s).err);
  // Collected once the runtime is ready and before the stop, since a stopped status no longer has
  // a pid.
  std::vector<pid_t> pids = runtime.Pids();
  pids.push_back(static_cast<pid_t>(app_->runtime()->Status(Bg()).PID));
  std::vector<testutil::KnownProcess> left;
  for (pid_t pid : pids) {
    // A value of 0 or less names no single process, so the test ends here.
    ASSERT_GT(pid, 0);
    left.push_back(testutil::Know(pid));
  }

  std::pair<int, Json> stopped;
  std::atomic<bool> done{false};
  // The stop gets its own thread so that a hang shows as a failed check and not as a stuck test.
  // The plain variable it fills is read only after the join.
  std::jthread stop([&] {
    stopped = Call("POST", "/api/runtime/stop");
    done = true;
  });
  const bool answered = testutil::Eventually([&] { return done.load(); });
  EXPECT_TRUE(answered) << "the stop waited for what holds the runtime's output";
  // Must come before the join: if the stop waits for output the helpers hold open, killing them is
  // what lets it return.
  if (!answered) runtime.KillLeft();
  stop.join();
  EXPECT_EQ(stopped.first, 200);
  EXPECT_EQ(stopped.second["status"], "stopped");
  for (const auto& p : left) {
    EXPECT_FALSE(testutil::ProcessAlive(p))
        << testutil::DescribeProcess(p.pid) << " outlived the stop";
  }
  // Keeps a failed run from leaving its processes behind.
  if (HasFailure()) runtime.KillLeft();
}

TEST_F(RuntimeRoutesTest, WarmAutoReportsWarmedSkippedOrError) {
  // The route takes no input, so the body sent here must not matter. Errors and skips also come
  // with code 200.
  auto warm = [&] {
    auto [code, body] = Call("POST", "/api/runtime/warm-auto", "ignored");
    EXPECT_EQ(code, 200);
    return body;
  };
  // No profiles at all.
  Json none = warm();
  EXPECT_EQ(none["skipped"], true);
  EXPECT_EQ(none["warmed"], false);
  EXPECT_FALSE(none.contains("error"));
  EXPECT_EQ(none["status"]["status"], "stopped");

  // The auto agent is remote: a success with nothing started.
  std::string remote = AddProfile("Remote", "api", "x");
  Json r = warm();
  r["status"].erase("pid");  // a llama-server of this user may listen on 8080
  // Neither skipped nor error is present, as the warm-up itself succeeded. The port is 8080 and
  // not the one in the settings, because no start has handed that one to the runtime.
  EXPECT_EQ(jsonutil::Marshal(r),
            R"({"status":{"status":"stopped","baseUrl":"http://127.0.0.1:8080","port":8080,)"
            R"("reachable":false},"warmed":false})");
  // Removed so that the next profile becomes the one the warm-up picks.
  ASSERT_TRUE(app_->agentStore()->Delete(Bg(), remote));

  // A local agent without an installed model: the lookup's error.
  std::string missing = AddProfile("Missing", "local", "nope");
  Json err = warm();
  // This text has neither phrase that counts as nothing to warm, so it is reported.
  EXPECT_EQ(err["error"],
            "no installed model matches \"nope\" — download or register it on the Models page");
  EXPECT_EQ(err["warmed"], false);
  EXPECT_FALSE(err.contains("skipped"));
  ASSERT_TRUE(app_->agentStore()->Delete(Bg(), missing));

  // No executable: nothing to warm.
  AddProfile("Served", "local", "served");
  // The model resolves now, so the binary is what fails; its "llama-server not found" message
  // makes this a skip.
  SetLlama("/nowhere/llama-server", port_);
  Json skipped = warm();
  EXPECT_EQ(skipped["skipped"], true);
  EXPECT_FALSE(skipped.contains("error"));

  // Warmed, and a second warm-up keeps the server that already serves it.
  SetLlama(FakeServerPath(), port_);
  Json warmed = warm();
  EXPECT_EQ(warmed["warmed"], true) << warmed;
  EXPECT_EQ(warmed["status"]["modelPath"], model_);
  int64_t pid = warmed["status"]["pid"];
  Json again = warm();
  EXPECT_EQ(again["warmed"], true);
  // The same pid shows that the server was not restarted.
  EXPECT_EQ(again["status"]["pid"], pid);
  EXPECT_EQ(again["status"]["status"], "running");
}

}  // namespace
}  // namespace quendaldesktop
