/*
 * Checks the start-up limits against real process state, the descriptor limit and an environment
 * variable, with stderr captured around the calls that may log.
 */
#include "internal/quendaldesktop/serve_setup.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/time.h>

#include "internal/shared/testutil/testutil.h"

namespace quendaldesktop {
namespace {

TEST(ServeSetup, RaisesTheDescriptorLimit) {
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  // Only the soft limit is lowered, because an unprivileged process could not raise the hard limit
  // again.
  if (old.rlim_max >= 2048) {
    rlimit low = old;
    low.rlim_cur = 1024;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  }
  testing::internal::CaptureStderr();
  prepareServing();
  testing::internal::GetCapturedStderr();
  rlimit now{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, old.rlim_max);
  // Both settings belong to the whole process and would carry over into the tests that run after
  // this one.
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
