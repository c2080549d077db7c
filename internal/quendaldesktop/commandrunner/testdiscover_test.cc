/*
 * Checks the test discovery from its name rules up to whole scans. The rules are tried on plain
 * values, while counting and detection run on temporary folders built for each test. The pytest
 * test replaces PATH and the global probe limit, puts scripts in the place of python3, and reads
 * back what they were asked. Expected ids are compared in order, so the order of suggestions is
 * part of what is checked.
 */
#include "internal/quendaldesktop/commandrunner/testdiscover.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>

#include "internal/shared/core/files.h"
#include "internal/shared/testutil/testutil.h"

namespace commandrunner {
namespace {

TEST(TestDiscovery, IsTestCommand) {
  struct Case {
    QuickCommand c;
    bool want;
  } cases[] = {
      {{"go-test", "go test ./...", "go", {"test", "./..."}, "", "Run Go tests"}, true},
      {{"go-vet", "go vet ./...", "go", {"vet", "./..."}, "", "Run go vet"}, false},
      {{"npm-typecheck", "npm run typecheck", "npm", {"run", "typecheck"}, "", ""}, true},
      {{"npm-lint", "npm run lint", "npm", {"run", "lint"}, "", "package.json script: lint"},
       false},
      {{"x", "y", "make", {"e2e:ci"}, "", ""}, true},
      {{"X", "Y", "make", {"CHECK"}, "", ""}, false},   // arguments keep their case
      {{"INSPECT", "y", "make", {"z"}, "", ""}, true},  // id is lower-cased
      {{"git-test", "git test", "git", {"test"}, "", "tests"}, false},
      {{"a", "b", "test", {"c"}, "", ""}, false},  // the command name does not count
  };
  for (const auto& c : cases) EXPECT_EQ(IsTestCommand(c.c), c.want) << c.c.id;
}

TEST(TestDiscovery, IsTestFileName) {
  for (const char* yes :
       {"a_test.go", "TEST_b.py", "c_test.py", "d.test.ts", "e.test.tsx", "f.test.js", "g.test.jsx",
        "h.spec.ts", "i.spec.tsx", "j.spec.js", "K.SPEC.JSX"}) {
    EXPECT_TRUE(isTestFileName(yes)) << yes;
  }
  // Near misses: "conftest.py" ends in "test.py" but not "_test.py", "tests.py" does not start
  // with "test_", and "spec.ts" lacks the leading dot.
  for (const char* no : {"conftest.py", "tests.py", "test.py", "app.test.mjs", "test_b.pyc",
                         "atest.go", "spec.ts"}) {
    EXPECT_FALSE(isTestFileName(no)) << no;
  }
}

TEST(TestDiscovery, CountsTestFilesOutsideSkippedFolders) {
  testutil::TempDir dir;
  for (const char* f :
       {"src/a_test.go", "src/test_b.py", "src/deep/x/y/z/c.spec.tsx", "node_modules/p/d.test.js",
        "node_modules/e_test.go", "vendor/f_test.go", "build/g_test.go", "src/main.go"}) {
    dir.Write(f, "");
  }
  // A link to nothing is still an entry with a test file's name, so it is counted without its
  // target being looked at.
  ASSERT_EQ(symlink("/nonexistent", (dir.path() + "/src/link_test.go").c_str()), 0);
  // Following this link would count everything under src a second time.
  ASSERT_EQ(symlink((dir.path() + "/src").c_str(), (dir.path() + "/loop").c_str()), 0);
  // The four are a_test.go, test_b.py, c.spec.tsx and link_test.go; the files under node_modules,
  // vendor and build are left out.
  EXPECT_EQ(CountTestFiles(dir.path()), 4);  // the dangling link counts, the folder link is
                                             // not entered
  EXPECT_EQ(CountTestFiles(""), 0);
  // The workspace folder itself is counted whatever its name.
  EXPECT_EQ(CountTestFiles(dir.path() + "/build"), 1);
}

TEST(TestDiscovery, DetectTestCommands) {
  testutil::TempDir dir;
  dir.Write("go.mod", "");
  dir.Write("package.json", R"({"scripts":{"typecheck":"tsc","lint":"eslint"}})");
  dir.Write("pkg/x_test.go", "");
  // The folder adds no expected id, because IsTestCommand turns down every git command.
  dir.Mkdir(".git");
  auto d = DetectTestCommands(core::Context::Background(), dir.path());
  std::vector<std::string> ids;
  for (const auto& c : d.commands) ids.push_back(c.id);
  // "npm-typecheck" stays for the "check" in it; the lint script has no test word and is dropped.
  EXPECT_EQ(ids, (std::vector<std::string>{"go-test", "npm-typecheck"}));
  EXPECT_EQ(d.test_file_count, 1);
  EXPECT_TRUE(d.has_tests);

  // With nothing found, the commands must still be written as an empty list, not as null.
  testutil::TempDir empty;
  auto none = DetectTestCommands(core::Context::Background(), empty.path());
  EXPECT_EQ(jsonutil::Marshal(ToJson(none)),
            R"({"commands":[],"testFileCount":0,"hasTests":false})");
}

// pytest is suggested only where python3 can import it: asked of the
// python3 on PATH in isolated mode, from "/", never from the workspace.
TEST(TestDiscovery, PytestOnlyWhereInstalled) {
  testutil::TempDir dir;
  // The script yields "npm-test"; the Python suggestions come from the tests folder, the only
  // other thing in this workspace.
  dir.Write("package.json", R"({"scripts":{"test":"node --test"}})");
  dir.Mkdir("tests");
  struct Case {
    const char* name;
    std::optional<std::string> python;  // the script's body; none: no python3
    bool hang = false;
    bool offered;
  } cases[] = {
      {"no python3 on PATH", std::nullopt, false, false},
      {"python3 without pytest", "exit 1", false, false},
      {"python3 that never answers", "exec /bin/sleep 600", true, false},
      {"python3 with pytest", "exit 0", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir bin;
    const std::string log = bin.Sub("asked");
    if (c.python) {
      // The script first records its working folder and arguments, then ends as the case demands.
      testutil::WriteScript(bin.Sub("python3"),
                            "echo \"$(pwd) $*\" > '" + log + "'\n" + *c.python + "\n");
    }
    // The only folder on PATH, so a python3 installed on the machine cannot be found and the first
    // case truly has none.
    testutil::ScopedEnv path("PATH", bin.path());
    // The limit is shared by the whole program, so it is put back right after the call; otherwise
    // later cases would have only 300 milliseconds.
    auto limit = pytestProbeLimit;
    if (c.hang) pytestProbeLimit = std::chrono::milliseconds(300);
    auto d = DetectTestCommands(core::Context::Background(), dir.path());
    pytestProbeLimit = limit;
    std::vector<std::string> ids;
    for (const auto& cmd : d.commands) ids.push_back(cmd.id);
    // (The unittest suggestion is another matter.)
    std::vector<std::string> want = {"npm-test", "unittest"};
    // The pytest suggestion belongs between the other two, at index 1.
    if (c.offered) want.insert(want.begin() + 1, "pytest");
    EXPECT_EQ(ids, want);
    // (One that never answers may be ended before it says anything.)
    if (c.python && !c.hang) {
      auto asked = core::ReadFile(log);
      ASSERT_TRUE(asked);
      // The leading "/" is the working folder, which shows the probe did not start in the
      // workspace. The rest is the argument list without the program name.
      EXPECT_EQ(*asked,
                "/ -I -c import importlib.util, sys; "
                "sys.exit(0 if importlib.util.find_spec('pytest') else 1)\n");
    }
  }
}

TEST(TestDiscovery, MergeTestCommands) {
  // The first two share an id but differ in description, which tells which one survived the merge.
  QuickCommand st{"go-test", "go test ./...", "go", {"test", "./..."}, "", "static"};
  QuickCommand ex{"go-test", "other", "go", {"test"}, "", "extra"};
  QuickCommand build{"go-build", "go build", "go", {"build"}, "", ""};
  QuickCommand unit{"make-unit", "make test", "make", {"test"}, "", ""};
  auto merged = MergeTestCommands({st, build}, {ex, unit});
  // Of four commands, the extra "go-test" loses to the static one and "go-build" is no test, which
  // leaves two.
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged[0].description, "static");
  EXPECT_EQ(merged[1].id, "make-unit");
}

}  // namespace
}  // namespace commandrunner
