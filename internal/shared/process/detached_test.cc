#include <gtest/gtest.h>

#include "internal/shared/process/process.h"
#include "internal/shared/testutil/testutil.h"

namespace process {
namespace {

TEST(SpawnDetached, PassesArgumentsAndEnvironment) {
  testutil::TempDir dir;
  std::string out = dir.Sub("out.txt");
  std::string prog =
      testutil::WriteScript(dir.Sub("prog"), "printf '%s\\n' \"$@\" \"$ONLY\" \"$(cat)\" > " + out +
                                                 ".tmp && mv " + out + ".tmp " + out + "\n");
  ASSERT_TRUE(SpawnDetached(prog, {"a b", "--c"}, {"ONLY=set", "PATH=/usr/bin:/bin"}));
  ASSERT_TRUE(testutil::Eventually([&] { return !testutil::ReadFileOrEmpty(out).empty(); }));
  // Stdin is /dev/null, so cat reads nothing.
  EXPECT_EQ(testutil::ReadFileOrEmpty(out), "a b\n--c\nset\n\n");

  auto missing = SpawnDetached(dir.Sub("nope"), {}, {});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("nope"), std::string::npos) << missing.error().message();
}

}  // namespace
}  // namespace process
