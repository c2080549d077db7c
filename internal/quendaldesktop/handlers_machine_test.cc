/*
 * Drives the machine routes (resource limits and profiles, power, extensions, keep-awake) through
 * a RouteCaller around an App in a temporary folder. The limits are checked on both sides, in the
 * reply and in the config.json the App writes, and a second App on the same folder shows that they
 * last. For keep-awake a script named systemd-inhibit is put first on PATH, so the tests decide
 * whether it is supported and can watch the held process live and die. The checks within a test
 * build on the state left by the calls before them, so their order matters.
 */
#include <gtest/gtest.h>

#include "internal/quendaldesktop/handlers_testing.h"
#include "internal/shared/core/environ.h"
#include "internal/shared/testutil/testutil.h"

namespace quendaldesktop {
namespace {

// A missing or broken file fails the test with its path but does not stop it: the caller gets a
// null value and its own checks fail in turn.
jsonutil::Json ReadJSONFile(const std::string& path) {
  auto j = jsonutil::Parse(testutil::ReadFileOrEmpty(path));
  EXPECT_TRUE(j) << path;
  return j ? *j : jsonutil::Json();
}

TEST(MachineHandlers, ResourcesAndLimits) {
  testutil::TempDir dir;
  std::string cfg = dir.Sub("config.json");
  RouteCaller c(App::NewApp(dir.path(), "", false));

  auto res = c.JSON("GET", "/api/resources");
  std::vector<std::string> keys;
  // Collects the keys as the reply orders them; the comparison below therefore pins the order as
  // well as the set.
  for (auto it = res.begin(); it != res.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"snapshot", "limits", "pressure", "recommendedProfile",
                                            "llamaRunning", "llamaModelPath"}));
  EXPECT_EQ(res["snapshot"]["os"], "linux");
  EXPECT_GT(res["snapshot"]["memoryTotalBytes"].get<uint64_t>(), 0u);
  EXPECT_TRUE(res["pressure"].is_array());
  EXPECT_EQ(res["limits"]["profile"], "balanced");
  EXPECT_EQ(res["llamaRunning"], false);

  // Non-positive numbers take the defaults; the battery flag is kept as sent.
  auto saved = c.JSON("POST", "/api/resources/limits", R"({"maxCpuPercent":0,"profile":""})");
  EXPECT_EQ(jsonutil::Marshal(saved),
            R"({"limits":{"profile":"balanced","maxParallelLoops":1,"maxCpuPercent":85,)"
            R"("maxMemoryPercent":85,"llamaThreads":0,"maxContextSize":8192,)"
            R"("maxModelStorageGb":50,"maxCommandConcurrent":1,"blockLoopsOnBattery":false}})");
  // The value must reach the file too, as an explicit false rather than a missing member.
  EXPECT_EQ(ReadJSONFile(cfg)["resources"]["blockLoopsOnBattery"], false);

  // The cases run in order on one App. The limit starts at 8192 from the save above; 4096 pulls
  // the runtime size down with it, and the following 16384 raises the limit while the runtime
  // stays at 4096. Moving a case changes what the later ones start from.
  struct Case {
    std::string target, body;
    int64_t want_limit;    // maxContextSize in the reply
    int64_t want_runtime;  // llama.contextSize in the settings afterwards
  } cases[] = {
      {"/api/resources/limits", R"({"maxContextSize":4096})", 4096, 4096},    // lowers
      {"/api/resources/limits", R"({"maxContextSize":16384})", 16384, 4096},  // never raises
      {"/api/resources/profile", R"({"profile":"conservative"})", 4096, 4096},
      {"/api/resources/profile", R"({"profile":"performance"})", -1, -1},  // up, by memory
  };
  for (const auto& cs : cases) {
    auto j = c.JSON("POST", cs.target, cs.body);
    auto file = ReadJSONFile(cfg);
    int64_t limit = j["limits"]["maxContextSize"].get<int64_t>();
    // The performance profile picks its size by the machine's memory, so -1 skips the fixed
    // number.
    if (cs.want_limit > 0) {
      EXPECT_EQ(limit, cs.want_limit) << cs.body;
    }
    // With no fixed number the runtime size must equal the limit just returned, which shows that a
    // profile, unlike a plain limit, can raise it.
    int64_t runtime = cs.want_runtime > 0 ? cs.want_runtime : limit;
    EXPECT_EQ(file["llama"]["contextSize"].get<int64_t>(), runtime) << cs.body;
    EXPECT_EQ(file["resources"]["maxContextSize"].get<int64_t>(), limit) << cs.body;
  }
  // The monitor holds what was applied last.
  EXPECT_EQ(c.JSON("GET", "/api/resources")["limits"]["profile"], "performance");

  // An empty profile name answers as given but is stored as "balanced".
  EXPECT_EQ(c.JSON("POST", "/api/resources/profile", R"({"profile":""})")["limits"]["profile"], "");
  // The reply and the stored value differ on purpose in this check: "" in the one, "balanced" in
  // the other and in later reads.
  EXPECT_EQ(ReadJSONFile(cfg)["resources"]["profile"], "balanced");
  EXPECT_EQ(c.JSON("GET", "/api/resources")["limits"]["profile"], "balanced");
  EXPECT_EQ(c.Call("POST", "/api/resources/profile", R"({"profile":5})").code(), 400);
  EXPECT_EQ(c.Call("POST", "/api/resources/limits", R"({"maxCpuPercent":"x"})").code(), 400);

  // A new App reads the limits back from the settings.
  c.JSON("POST", "/api/resources/limits", R"({"maxCpuPercent":500,"llamaThreads":3})");
  RouteCaller again(App::NewApp(dir.path(), "", false));
  auto limits = again.JSON("GET", "/api/resources")["limits"];
  // A percentage above 100 is kept as sent; only non-positive numbers are replaced.
  EXPECT_EQ(limits["maxCpuPercent"], 500);
  EXPECT_EQ(limits["llamaThreads"], 3);
}

TEST(MachineHandlers, PowerAndExtensions) {
  testutil::TempDir dir;
  RouteCaller c(App::NewApp(dir.path(), "", false));
  auto p = c.JSON("GET", "/api/power");
  EXPECT_EQ(p["platform"], "linux");
  EXPECT_TRUE(p["pluggedIn"].is_boolean());
  // The flag must agree with the named source, whichever the machine running the test has.
  EXPECT_EQ(p["pluggedIn"].get<bool>(), p["source"] == "AC Power");

  auto e = c.JSON("GET", "/api/extensions");
  ASSERT_EQ(e["extensions"].size(), 6u);
  EXPECT_EQ(e["extensions"][4]["panelId"], "localenv");
}

// Follows the hold by its process. The script ends with exec, so the sleep keeps the script's pid
// and ending that pid ends the hold.
TEST(MachineHandlers, KeepAwakeThroughTheAPI) {
  testutil::TempDir dir;
  // A systemd-inhibit first on PATH: its support check passes, a hold sleeps.
  testutil::WriteScript(dir.Sub("bin/systemd-inhibit"),
                        "for a in \"$@\"; do last=\"$a\"; done\n"
                        "[ \"$last\" = true ] && exit 0\n"
                        "exec /bin/sleep 1000\n");
  testutil::ScopedEnv path("PATH", dir.Sub("bin") + ":" + core::Getenv("PATH"));
  // Kept in a variable because Shutdown is called on the App directly at the end, while the routes
  // are still being used.
  auto app = App::NewApp(dir.Sub("appdir"), "", false);
  RouteCaller c(app);

  EXPECT_EQ(c.JSON("GET", "/api/awake").dump(), R"({"supported":true,"enabled":false})");
  auto on = c.JSON("POST", "/api/awake", R"({"enabled":true})");
  EXPECT_EQ(on["enabled"], true);
  auto pid = on["pid"].get<pid_t>();
  const testutil::KnownProcess hold = testutil::Know(pid);
  EXPECT_TRUE(testutil::ProcessAlive(hold));
  // Reading the state reports the same pid, so a GET does not start a second hold.
  EXPECT_EQ(c.JSON("GET", "/api/awake")["pid"], pid);
  // An empty body means "enabled": false.
  EXPECT_EQ(c.JSON("POST", "/api/awake", "").dump(), R"({"supported":true,"enabled":false})");
  EXPECT_FALSE(testutil::ProcessAlive(hold));
  EXPECT_EQ(c.Call("POST", "/api/awake", R"({"enabled":"yes"})").code(), 400);

  // Shutdown releases a hold.
  const testutil::KnownProcess again =
      testutil::Know(c.JSON("POST", "/api/awake", R"({"enabled":true})")["pid"].get<pid_t>());
  ASSERT_TRUE(testutil::ProcessAlive(again));
  app->Shutdown();
  EXPECT_FALSE(testutil::ProcessAlive(again));
  EXPECT_EQ(c.JSON("GET", "/api/awake")["enabled"], false);
}

// Here the script fails at once, so the support check fails and the reply carries the reason.
TEST(MachineHandlers, KeepAwakeUnsupportedWithoutLogind) {
  testutil::TempDir dir;
  testutil::WriteScript(dir.Sub("bin/systemd-inhibit"),
                        "echo 'Failed to connect to bus' >&2\nexit 1\n");
  testutil::ScopedEnv path("PATH", dir.Sub("bin") + ":" + core::Getenv("PATH"));
  RouteCaller c(App::NewApp(dir.Sub("appdir"), "", false));
  const std::string want =
      R"({"supported":false,"enabled":false,"reason":"systemd-logind is not available"})";
  EXPECT_EQ(c.JSON("GET", "/api/awake").dump(), want);
  // Asking for a hold anyway gives the same answer as the GET, with "enabled" still false.
  EXPECT_EQ(c.JSON("POST", "/api/awake", R"({"enabled":true})").dump(), want);
}

}  // namespace
}  // namespace quendaldesktop
