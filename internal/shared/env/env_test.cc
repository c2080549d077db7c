/*
 * Tests the environment getters and the file loader against the real process environment. The
 * tests share that environment, so they use separate variable names, and ENV_FILE is removed again
 * after use.
 */
#include "internal/shared/env/env.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "internal/shared/core/environ.h"
#include "internal/shared/testutil/testutil.h"

namespace env {
namespace {

using namespace std::chrono_literals;

// Files of one test program share a folder removed when it ends.
std::string WriteTemp(const std::string& content) {
  static testutil::TempDir dir;
  // Gives every call its own file name: env-1, env-2 and so on.
  static int n = 0;
  return dir.Write("env-" + std::to_string(++n), content);
}

TEST(Env, StringBoolDuration) {
  setenv("QD_T_S", "  spaced  ", 1);
  setenv("QD_T_BLANK", "   ", 1);
  EXPECT_EQ(String("QD_T_S", "d"), "  spaced  ");
  EXPECT_EQ(String("QD_T_BLANK", "d"), "d");
  EXPECT_EQ(String("QD_T_UNSET", "d"), "d");

  struct BoolCase {
    const char* value;
    // The default is the opposite of the wanted result wherever the text should decide, so a wrong
    // fallback would show. Only the unset and blank cases expect the default itself.
    bool def, want;
  } bools[] = {{"TRUE", false, true}, {" yes ", false, true}, {"on", false, true},
               {"1", false, true},    {"y", true, false},     {"enabled", true, false},
               {"0", true, false},    {nullptr, true, true},  {"  ", true, true}};
  for (const auto& c : bools) {
    if (c.value)
      setenv("QD_T_B", c.value, 1);
    else
      unsetenv("QD_T_B");
    EXPECT_EQ(Bool("QD_T_B", c.def), c.want) << (c.value ? c.value : "(unset)");
  }
  // A number without a unit is not a duration, so the default of 7s comes back.
  setenv("QD_T_D", "300", 1);
  EXPECT_EQ(Duration("QD_T_D", 7s), 7s);
  setenv("QD_T_D", " 5m ", 1);
  EXPECT_EQ(Duration("QD_T_D", 7s), 300s);
}

TEST(Env, LoadEnvFileRules) {
  // Set but empty, which must be enough to keep the file's value out.
  setenv("QD_PRESET", "", 1);
  std::string path = WriteTemp(
      "# comment\n"
      "QD_A = \"value\"\r\n"
      "QD_B='it's'\n"
      "QD_PRESET=from-file\n"
      "QD_C=first\n"
      "QD_C=second\n"
      "QD_EMPTY=\n"
      "=novalue\n"
      "noequals\n"
      "QD_EQ=a=b # not a comment\n"
      "export QD_X=1\n"
      "QD_LAST=no-newline");
  ASSERT_TRUE(LoadEnvFile(path));
  EXPECT_EQ(core::Getenv("QD_A"), "value");
  EXPECT_EQ(core::Getenv("QD_B"), "it's");
  EXPECT_EQ(core::Getenv("QD_PRESET"), "");
  EXPECT_EQ(core::Getenv("QD_C"), "first");
  // The variable exists with empty text, yet String treats it as blank and gives the default.
  ASSERT_TRUE(core::LookupEnv("QD_EMPTY"));
  EXPECT_EQ(String("QD_EMPTY", "def"), "def");
  EXPECT_EQ(core::Getenv("QD_EQ"), "a=b # not a comment");
  // There is no shell syntax: all text before the '=' is the name, including "export" and the
  // space.
  EXPECT_EQ(core::Getenv("export QD_X"), "1");
  EXPECT_FALSE(core::LookupEnv("QD_X"));
  EXPECT_EQ(core::Getenv("QD_LAST"), "no-newline");
}

TEST(Env, MissingFileIsNoErrorAndLongLineStops) {
  EXPECT_TRUE(LoadEnvFile("/nonexistent/qd.env"));
  // The middle line has 8 + 70000 bytes, over the limit of 65536. The line before it takes effect,
  // the one after it is never reached.
  std::string path =
      WriteTemp("QD_BEFORE_LONG=1\nQD_LONG=" + std::string(70000, 'x') + "\nQD_AFTER=1\n");
  EXPECT_FALSE(LoadEnvFile(path));
  EXPECT_EQ(core::Getenv("QD_BEFORE_LONG"), "1");
  EXPECT_FALSE(core::LookupEnv("QD_AFTER"));
}

TEST(Env, LoadEnvFileIfSetIgnoresBrokenFile) {
  // A missing file counts as success in LoadEnvFile, so this call simply sets nothing.
  setenv("ENV_FILE", "/nonexistent/file.env", 1);
  LoadEnvFileIfSet();  // no crash, no change
  std::string path = WriteTemp("QD_VIA_ENV_FILE=yes\n");
  setenv("ENV_FILE", path.c_str(), 1);
  LoadEnvFileIfSet();
  EXPECT_EQ(core::Getenv("QD_VIA_ENV_FILE"), "yes");
  unsetenv("ENV_FILE");
}

}  // namespace
}  // namespace env
