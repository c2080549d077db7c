#include "internal/quendaldesktop/serve_setup.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/time.h>

#include <filesystem>

#include "internal/shared/testutil/testutil.h"

namespace quendaldesktop {
namespace {

namespace fs = std::filesystem;

// A kill between create and rename leaves temporary files behind; the next
// start removes ours (old enough to belong to no write in progress) from the
// application folder and the workspace's .quendal, and nothing else.
TEST(ServeSetup, RemovesStaleTempFilesAndRaisesTheDescriptorLimit) {
  testutil::TempDir dir;
  std::string app = dir.Mkdir("app");
  std::string ws = dir.Mkdir("ws");
  struct Case {
    std::string rel;
    int age;
    bool removed;
  } cases[] = {
      {"app/.config.json.tmp-0123abcd", 120, true},
      {"app/model-forge/.jobs.json.tmp-89abcdef", 600, true},
      {"app/.app.json.tmp-00112233", 10, false},
      {"app/config.json", 600, false},
      {"ws/.quendal/sessions/s1/.session.json.tmp-aabbccdd", 600, true},
      {"ws/.quendal/.source-tree.json.tmp-44556677", 90, true},
      {"ws/.env.tmp-0123abcd", 600, false},          // the user's own files
      {"ws/src/.main.go.tmp-0123abcd", 600, false},  // are never ours to touch
  };
  for (const auto& c : cases) {
    testutil::Backdate(dir.Write(c.rel, "x"), c.age);
  }
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  if (old.rlim_max >= 2048) {
    rlimit low = old;
    low.rlim_cur = 1024;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  }
  testing::internal::CaptureStderr();
  prepareServing(app, ws);
  testing::internal::GetCapturedStderr();
  for (const auto& c : cases) {
    EXPECT_EQ(!fs::exists(dir.Sub(c.rel)), c.removed) << c.rel;
  }
  rlimit now{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, old.rlim_max);
  setrlimit(RLIMIT_NOFILE, &old);
  httpserver::SetDefaultLimits({});
}

TEST(ServeSetup, ConnectionCapFromTheEnvironment) {
  struct Case {
    std::optional<std::string> value;
    int want;
  } cases[] = {
      {std::nullopt, 2048}, {"100", 100}, {" 5000 ", 5000},
      {"0", 2048},          {"-3", 2048}, {"lots", 2048},
  };
  for (const auto& c : cases) {
    testutil::ScopedEnv env("QUENDAL_DESKTOP_MAX_CONNECTIONS", c.value);
    testing::internal::CaptureStderr();
    EXPECT_EQ(serverLimits().max_connections, c.want) << c.value.value_or("(unset)");
    testing::internal::GetCapturedStderr();
  }
}

}  // namespace
}  // namespace quendaldesktop
