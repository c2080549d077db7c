/*
 * Checks folder validation, the broad-folder rules and the JSON forms against real folders.
 * ValidateTest points HOME and the current folder into a temporary tree, so ~ and relative inputs
 * have known answers, while the absolute rows look at the machine's own folders. HOME and the
 * current folder belong to the whole process, so the fixture has to put the old folder back. The
 * other two tests do without the fixture, as they pass absolute or empty paths.
 */
#include "internal/quendaldesktop/workspace/validate.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "internal/shared/core/files.h"
#include "internal/shared/jsonutil/json.h"
#include "internal/shared/testutil/testutil.h"

namespace workspace {
namespace {

// Runs the test body with HOME and the current folder set to fixtures.
class ValidateTest : public ::testing::Test {
 protected:
  // dir_ is declared before home_env_ and so is already built when Sub is called here. The folders
  // themselves are made afterwards in the body.
  ValidateTest() : home_env_("HOME", dir_.Sub("home")) {
    dir_.Mkdir("home/proj");
    dir_.Mkdir("cwd/rel");
    dir_.Write("cwd/file.txt", "x");
    char buf[4096];
    old_cwd_ = ::getcwd(buf, sizeof buf);
    // Comes last: the old folder must be saved first, and cwd exists only through the Mkdir of
    // cwd/rel.
    EXPECT_EQ(::chdir(dir_.Sub("cwd").c_str()), 0);
  }
  // This body runs before the members are destroyed, so the process has left the temporary tree by
  // the time dir_ goes.
  ~ValidateTest() override { (void)::chdir(old_cwd_.c_str()); }

  testutil::TempDir dir_;
  testutil::ScopedEnv home_env_;
  std::string old_cwd_;
};

TEST_F(ValidateTest, Table) {
  const std::string home = dir_.Sub("home");
  // getcwd gives a path with links resolved, so the wanted paths match only while the temporary
  // folder's own path holds no link.
  const std::string cwd = dir_.Sub("cwd");
  const std::string broad(kBroadWarning), root(kRootWarning);
  const std::string not_exist(kReasonNotExist), is_file(kReasonIsFile);
  struct Case {
    std::string in;
    // Wanted fields in order: ok, path, name, is_broad, requires_confirmation, reason, warning.
    // The zero-byte row passes explicit lengths (4 for the input, 5 with the slash in front),
    // since a std::string made from a bare literal would end at the zero. The /proc row needs a
    // system that has that folder, such as Linux.
    Validation want;
  } cases[] = {
      {"", {.reason = std::string(kReasonChooseFolder)}},
      {" \t\n", {.reason = std::string(kReasonChooseFolder)}},
      {"~", {true, home, "home", true, true, "", broad}},
      {" ~/ ", {true, home, "home", true, true, "", broad}},
      {"~/proj", {true, home + "/proj", "proj", false, false, "", ""}},
      {"~//proj/", {true, home + "/proj", "proj", false, false, "", ""}},
      {"~proj", {false, cwd + "/~proj", "~proj", false, false, not_exist, ""}},
      {"rel", {true, cwd + "/rel", "rel", false, false, "", ""}},
      {"./rel/../rel/", {true, cwd + "/rel", "rel", false, false, "", ""}},
      {"file.txt", {false, cwd + "/file.txt", "file.txt", false, false, is_file, ""}},
      {"missing", {false, cwd + "/missing", "missing", false, false, not_exist, ""}},
      {"file.txt/sub",
       {false, cwd + "/file.txt/sub", "sub", false, false, std::string(kReasonUnreadable), ""}},
      {std::string("re\0l", 4),
       {false, cwd + std::string("/re\0l", 5), std::string("re\0l", 4), false, false,
        std::string(kReasonUnreadable), ""}},
      {"/", {true, "/", "/", true, true, "", root}},
      {"/usr/../", {true, "/", "/", true, true, "", root}},
      {"/usr", {true, "/usr", "usr", true, true, "", broad}},
      {"//usr/bin/..", {true, "/usr", "usr", true, true, "", broad}},
      {"/usr/bin", {true, "/usr/bin", "bin", false, false, "", ""}},
      {"/etc", {true, "/etc", "etc", true, true, "", broad}},
      {"/proc", {true, "/proc", "proc", true, true, "", broad}},
  };
  for (const auto& c : cases) {
    Validation got = Validate(c.in);
    EXPECT_EQ(got, c.want) << "[" << c.in << "] -> " << jsonutil::Marshal(ToJson(got));
    EXPECT_EQ(got.requires_confirmation, got.is_broad);
  }
}

TEST(Classify, BroadFolders) {
  // The trailing slash shows that home is cleaned before comparing: /work/me is broad, while /work
  // above it and /work/me/code below it are not. The folders need not exist, since classify does
  // not look the path up on disk.
  testutil::ScopedEnv home("HOME", "/work/me/");
  const std::string broad(kBroadWarning), root(kRootWarning);
  struct Case {
    std::string path;
    Classification want;
  } cases[] = {
      {"/", {true, true, root}},
      {"/Users", {true, true, broad}},
      {"/users", {}},
      {"/Users/me", {}},
      {"/Library/", {true, true, broad}},
      {"/Applications", {true, true, broad}},
      {"/private", {true, true, broad}},
      {"/opt", {true, true, broad}},
      {"/var", {true, true, broad}},
      {"/usr/local", {}},
      {"/home", {true, true, broad}},
      {"/root", {true, true, broad}},
      {"/mnt", {true, true, broad}},
      {"/media", {true, true, broad}},
      {"/srv", {true, true, broad}},
      {"/boot", {true, true, broad}},
      {"/sys", {true, true, broad}},
      {"/dev", {true, true, broad}},
      {"/run", {true, true, broad}},
      {"/tmp", {true, true, broad}},
      {"/tmp/project", {}},
      {"/work/me", {true, true, broad}},
      {"/work/me/code", {}},
      {"/work", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(classify(c.path), c.want) << c.path;

  struct RootCase {
    std::string path;
    bool root;
  } roots[] = {{"/", true}, {"//", true}, {"/a/..", true}, {"/a", false}, {"", false}};
  // An empty path is not the root, though // and /a/.. both clean to it.
  for (const auto& c : roots) EXPECT_EQ(IsRoot(c.path), c.root) << c.path;
}

TEST(Info, ReportsSelectedWorkspace) {
  testutil::TempDir dir;
  std::string ws = dir.Mkdir("proj");

  // The confirmation passed as true is dropped: without a workspace the result is a default Info.
  EXPECT_EQ(jsonutil::Marshal(ToJson(InfoFor("", true))),
            R"({"path":"","name":"","isSelected":false,"isBroad":false,)"
            R"("requiresConfirmation":false,"confirmedBroadAccess":false})");
  EXPECT_EQ(InfoFor(ws, false), (Info{ws, "proj", true, false, false, false}));
  EXPECT_EQ(InfoFor("/", true), (Info{"/", "/", true, true, true, true}));
  // A folder deleted after opening keeps its path; the fresh check finds no
  // broad folder.
  EXPECT_EQ(InfoFor(dir.Sub("gone"), true),
            (Info{dir.Sub("gone"), "gone", true, false, false, true}));

  Validation v = Validate("/");
  EXPECT_EQ(jsonutil::Marshal(ToJson(v)),
            R"({"ok":true,"path":"/","name":"/","isBroad":true,"requiresConfirmation":true,)"
            R"("warning":"Root folder selected. This scopes file browsing and commands to the )"
            R"(entire disk. Use a project folder instead."})");
  EXPECT_EQ(jsonutil::Marshal(ToJson(Validation{.reason = "Choose a folder."})),
            R"({"ok":false,"path":"","name":"","isBroad":false,"requiresConfirmation":false,)"
            R"("reason":"Choose a folder."})");
  Validation back;
  // v has an empty reason, so its JSON lacks that key; reading must accept the gap and leave the
  // field empty for the two to be equal.
  ASSERT_TRUE(jsonutil::Unmarshal(jsonutil::Marshal(ToJson(v)), back));
  EXPECT_EQ(back, v);
  Info info_back;
  ASSERT_TRUE(jsonutil::Unmarshal(jsonutil::Marshal(ToJson(InfoFor(ws, true))), info_back));
  EXPECT_EQ(info_back, InfoFor(ws, true));
}

}  // namespace
}  // namespace workspace
