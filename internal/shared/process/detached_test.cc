#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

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

// A descriptor handed over arrives as 3: the program can answer through it,
// and the pipe ends once the program has.
TEST(SpawnDetached, HandsOverDescriptorThree) {
  testutil::TempDir dir;
  std::string prog = testutil::WriteScript(dir.Sub("prog"), "echo \"hello $1\" >&3\n");
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ASSERT_TRUE(SpawnDetached(prog, {"there"}, {"PATH=/usr/bin:/bin"}, fds[1]));
  ::close(fds[1]);
  std::string got;
  char buf[64];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  EXPECT_EQ(got, "hello there\n");
}

}  // namespace
}  // namespace process
