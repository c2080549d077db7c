/*
 * Checks the choice of a default test command against real temporary folders, and the exact JSON
 * text of a Result along with its way back.
 */
#include "internal/quendaldesktop/runner/runner.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "internal/shared/testutil/testutil.h"

namespace runner {
namespace {

TEST(Runner, DiscoverPicksTheFirstMarkerPresent) {
  struct Case {
    std::vector<std::string> files;
    std::vector<std::string> dirs;
    std::string want;
  } cases[] = {
      {{"go.mod", "package.json"}, {}, "go test ./..."},
      {{"yarn.lock", "package.json"}, {}, "yarn test"},
      {{"pnpm-lock.yaml", "yarn.lock", "package.json"}, {}, "pnpm test"},
      {{"package.json"}, {}, "npm test"},
      {{}, {"go.mod"}, "go test ./..."},  // any entry of that name counts
      {{"Makefile", "Cargo.toml"}, {}, ""},
  };
  for (const auto& c : cases) {
    // A new folder for each case keeps one case's markers from deciding the next.
    testutil::TempDir dir;
    for (const auto& f : c.files) dir.Write(f, "x");
    for (const auto& d : c.dirs) dir.Mkdir(d);
    EXPECT_EQ(Discover(dir.path()), c.want) << c.want;
  }
}

TEST(Runner, DiscoverOfEmptyTextLooksInTheCurrentFolder) {
  testutil::TempDir dir;
  dir.Write("yarn.lock", "");
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  // The current folder belongs to the whole process, so it is restored before the result is
  // compared; a wrong answer then still leaves later tests where they started.
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  std::string got = Discover("");
  ASSERT_EQ(chdir(old), 0);
  EXPECT_EQ(got, "yarn test");
}

TEST(Runner, ResultJSONKeysInOrder) {
  // The values go by position, so a field added before at would shift them; note is left out and
  // stays empty.
  Result r{"go test ./...", 1, "out", "err", false, "2026-01-02T03:04:05Z"};
  EXPECT_EQ(jsonutil::Marshal(ToJson(r)),
            R"({"command":"go test ./...","exitCode":1,"stdout":"out","stderr":"err",)"
            R"("passed":false,"at":"2026-01-02T03:04:05Z"})");
  Result back;
  ASSERT_TRUE(jsonutil::Decode(ToJson(r), back));
  EXPECT_EQ(back.stderr_text, "err");
  EXPECT_EQ(back.exit_code, 1);
}

}  // namespace
}  // namespace runner
