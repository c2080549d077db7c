// Runs whose tests build and run a real C project with CMake, whose build
// tree in the workspace is configured against the workspace's own path: the
// tests must build and test the pending change, never the workspace, and
// leave the workspace as it was, byte for byte.
#include "internal/quendaldesktop/agentrun/run.h"
#include "internal/quendaldesktop/agentrun/run_fixture_test.h"
#include "internal/quendaldesktop/commandrunner/commandrunner.h"
#include "internal/quendaldesktop/testsite/testsite.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/process/process.h"

namespace agentrun {
namespace {

// mul_test expects mul(2, 3) to be 6: this body gives 5, kFixed gives 6 and kBroken gives -1. The
// three bodies have the same length, so a file's size alone never tells them apart.
constexpr std::string_view kBuggy = "int mul(int a, int b) { return a + b; }\n";
constexpr std::string_view kFixed = "int mul(int a, int b) { return a * b; }\n";
constexpr std::string_view kBroken = "int mul(int a, int b) { return a - b; }\n";

// Builds the project once from kBuggy, so the build tree in the workspace already holds a mul_test
// that fails. A passing run therefore can't come from that old binary: mul.c must have been
// compiled again with the pending change.
class BuildTreeRunTest : public RunFixture {
 protected:
  void SetUp() override {
    RunFixture::SetUp();
    // GTEST_SKIP returns from SetUp at the first missing tool, so the project is not set up and
    // the test body doesn't run.
    for (const char* tool : {"cmake", "make", "ctest", "cc", "git"}) {
      if (!process::LookPath(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    tmp_.Write("ws/CMakeLists.txt",
               "cmake_minimum_required(VERSION 3.13)\nproject(calc C)\nenable_testing()\n"
               "add_executable(mul_test mul_test.c mul.c)\nadd_test(NAME mul COMMAND mul_test)\n");
    tmp_.Write("ws/mul.c", std::string(kBuggy));
    tmp_.Write("ws/mul_test.c",
               "int mul(int, int);\nint main(void) { return mul(2, 3) == 6 ? 0 : 1; }\n");
    // The && chain stops at the first failure: when the build fails, ctest never runs the old
    // binary, and make exits non-zero.
    tmp_.Write("ws/Makefile", "test:\n\tcmake --build build && cd build && ctest\n");
    tmp_.Write("ws/.gitignore", "build/\n.quendal/\n");
    // The git variables keep the machine's own configuration out and supply the identity a commit
    // needs. CMake writes the absolute source and build paths into build/CMakeCache.txt, which
    // ties this tree to the workspace's path.
    testutil::Sh(
        "export GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 GIT_AUTHOR_NAME=t "
        "GIT_AUTHOR_EMAIL=t@example.com GIT_COMMITTER_NAME=t GIT_COMMITTER_EMAIL=t@example.com; "
        "git init -q . && git add -A && git commit -q -m init && "
        "cmake -S . -B build >/dev/null && cmake --build build >/dev/null",
        ws_);
  }

  void WriteChunks(const std::string& id, const std::vector<std::string>& chunks) {
    ASSERT_TRUE(store_->SaveDoc(ctx(), id, kChunksDoc, formatChunksDoc(chunks)));
  }

  // Every entry of the workspace but the app's own folder: kind, mode, size,
  // modification time and link target, and the bytes of every file.
  std::string Snapshot() {
    // Sorting is needed because find gives no fixed order. The listing includes "." itself, so
    // adding or removing an entry at the top shows up through that folder's modification time.
    return testutil::Sh(
        "find . -path ./.quendal -prune -o -printf '%p %y %m %s %T@ %l\\n' | sort; "
        "find . -path ./.quendal -prune -o -type f -print0 | sort -z | xargs -0 sha256sum",
        ws_);
  }

  // The test command as the app runs it: no shell, allow-listed, at the
  // site it is given.
  Config RealTests() {
    Config cfg = MakeConfig();
    cfg.run_tests = [](const core::ContextPtr& ctx, const runner::Site& site,
                       const std::string& command) -> core::Result<runner::Result> {
      // Splits on whitespace with no quoting: "make test" becomes the command make with the one
      // argument test. front() needs a command that isn't blank.
      auto fields = core::Fields(command);
      commandrunner::Request req;
      req.command = fields.front();
      req.args = std::vector<std::string>(fields.begin() + 1, fields.end());
      req.timeout_seconds = 600;
      req.require_allowed = true;
      req.overlay = site.overlay;
      req.descendants_end_with_command = true;
      auto [ran, status] = commandrunner::Runner(site.folder).Run(ctx, req);
      // Only a command that could not be run is an error here; one that ran and exited non-zero is
      // a result with passed false.
      if (!status) return core::Fail(status.error());
      return runner::Result{.command = command,
                            .exit_code = ran.exit_code,
                            .stdout_text = ran.stdout_text,
                            .stderr_text = ran.stderr_text,
                            .passed = ran.exit_code == 0,
                            .at = "2024-01-01T00:00:00Z"};
    };
    return cfg;
  }
};

TEST_F(BuildTreeRunTest, TestsBuildThePendingChangeAndLeaveTheWorkspaceAlone) {
  struct Case {
    std::string_view pending;
    std::string status;
  } cases[] = {{kFixed, "complete"}, {kBroken, "failed"}};
  // Making .quendal changes the modification time of the workspace folder, which Snapshot records,
  // so this must come before the first snapshot.
  NewThread("Before the snapshot: the app's own folder is made");
  const std::string before = Snapshot();
  for (const char* mode : {"", "copy"}) {
    testutil::ScopedEnv force(std::string(testsite::kModeEnv), mode);
    for (const auto& c : cases) {
      std::string name = std::string(c.pending) + " (" + (*mode ? mode : "default") + ")";
      std::string id = NewThread("Fix mul in mul.c");
      WriteChunks(id, {"Fix mul in mul.c"});
      agent_->rounds = {
          {ToolCall("read_file", "mul.c"), ToolCall("propose_change", "mul.c"), "DONE: mul fixed"},
          {"CHUNK_DONE: looked again"},
          {"CHUNK_DONE: looked once more"}};
      // The same agent serves all four runs (two modes, two cases), so its script and its count
      // start afresh each time.
      agent_->rounds_started = 0;
      pending_ = {{"mul.c", changes::PendingFileChange{.path = "mul.c",
                                                       .change_type = "modified",
                                                       .before = std::string(kBuggy),
                                                       .after = std::string(c.pending)}}};
      test_command_ = "make test";

      (void)agentrun::Run(ctx(), id, "", RealTests());

      docs::Session s = Read(id);
      EXPECT_EQ(s.status, c.status) << name << "\n" << Doc(id, "tests.md");
      // Stops here when no result was saved, since back() on an empty list is undefined.
      ASSERT_FALSE(s.test_results.empty()) << name;
      if (c.status == "complete") {
        EXPECT_NE(s.test_results.back().stdout_text.find("100% tests passed"), std::string::npos)
            << name << "\n"
            << s.test_results.back().stdout_text;
      }
      // Compared with the one snapshot taken before all the runs, so a change left by an earlier
      // run would show here too.
      EXPECT_EQ(Snapshot(), before) << name;
      EXPECT_EQ(testutil::ReadFileOrEmpty(ws_ + "/mul.c"), kBuggy) << name;
      // The copy lies at another path than the one recorded in build, so its build tree has to be
      // configured again, and the report must say so.
      if (*mode) {
        EXPECT_NE(Doc(id, "tests.md").find("Configured again in the copy: build."),
                  std::string::npos)
            << name << "\n"
            << Doc(id, "tests.md");
      }
    }
  }
  EXPECT_EQ(testutil::Sh("ls -A " + tmp_.Sub("verify")), "");
}

}  // namespace
}  // namespace agentrun
