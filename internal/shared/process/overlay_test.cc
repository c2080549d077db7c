/*
 * Runs real shell programs through the overlay and checks both sides of it: what the program sees
 * and prints, and what is left in the folder and in its upper layer afterwards. The fixture builds
 * a fresh lower folder and layers for each test, a test sets the edits on the shared Overlay, and
 * Script and Run turn that into one captured run. A kernel that refuses namespaces or the mount
 * leads to a skip, not a failure. The last two tests work as a pair: one re-runs this binary as a
 * stand-alone server holding a child, then kills it and looks for survivors.
 */
#include "internal/shared/process/overlay.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "internal/shared/core/environ.h"
#include "internal/shared/core/files.h"
#include "internal/shared/process/process.h"
#include "internal/shared/testutil/testutil.h"

namespace process {
namespace {

// What `ls -lR --time-style=full-iso` shows of a folder: names, modes, sizes
// and modification times of everything below it.
std::string Listing(const std::string& dir) {
  // The -A takes in dot files but not "." itself, so the top folder's own times are not compared.
  // The sed blanks the block totals, which tell of disk allocation and not of content.
  return testutil::Sh("ls -lAR --time-style=full-iso . | sed 's/^total .*//'", dir);
}

// The layers lie beside the lower folder and not inside it, as Overlay requires, and under one
// temporary folder so that upper and work share a file system.
class OverlayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lower_ = tmp_.Mkdir("ws");
    tmp_.Write("ws/f.txt", "lower\n");
    tmp_.Write("ws/gone.txt", "gone\n");
    tmp_.Write("ws/sub/keep.txt", "keep\n");
    layers_ = tmp_.Mkdir("layers");
    overlay_ = std::make_shared<Overlay>();
    overlay_->lower = lower_;
    overlay_->upper = tmp_.Mkdir("layers/upper");
    overlay_->work = tmp_.Mkdir("layers/work");
  }

  // The program starts in the lower folder, so its relative paths already go through the overlay;
  // WS gives the same folder as an absolute path and OUT reaches its siblings. The Spec shares
  // overlay_ and does not copy it, so edits must be set before the run.
  Spec Script(const std::string& script) {
    Spec s;
    s.path = "/bin/sh";
    s.argv = {"sh", "-c", script};
    s.cwd = lower_;
    s.env = core::EnvironWith({"WS=" + lower_, "OUT=" + tmp_.path()});
    s.overlay = overlay_;
    return s;
  }

  // Runs the script; skips the test where the kernel allows no overlay.
  std::optional<Captured> Run(const Spec& s) {
    auto r = RunCapture(core::Context::Background(), s);
    // GTEST_SKIP only returns from the function it stands in, so the reason is stored for the test
    // body to skip with. Any other error leaves skipped_ empty, and the caller's ASSERT_TRUE on
    // the empty result stops the test.
    if (!r && r.error().Is(kErrOverlayUnavailable)) {
      skipped_ = r.error().message();
      return std::nullopt;
    }
    EXPECT_TRUE(r) << r.error().message();
    if (!r) return std::nullopt;
    return *r;
  }

  testutil::TempDir tmp_;
  std::string lower_, layers_;
  std::shared_ptr<Overlay> overlay_;
  std::string skipped_;
};

TEST_F(OverlayTest, ProgramSeesEditsAtTheFolderPathAndTheFolderStaysUnchanged) {
  // One edit of each sort: replace a file, create one whose two parent folders are missing, delete
  // a file, and delete one that was never there, which must not count as an error.
  overlay_->edits = {{lower_ + "/f.txt", false, "edited\n"},
                     {lower_ + "/new/deep/n.txt", false, "new\n"},
                     {lower_ + "/gone.txt", true, ""},
                     {lower_ + "/never-there.txt", true, ""}};
  std::string before = Listing(lower_);
  auto out = Run(
      Script("pwd; cat f.txt new/deep/n.txt sub/keep.txt; test -e gone.txt || echo gone-is-gone; "
             "id -u; echo written > \"$WS/sub/made.txt\"; rm sub/keep.txt; mkdir -p build/Testing; "
             "echo log > build/Testing/LastTest.log; cat \"$WS/sub/made.txt\""));
  if (!skipped_.empty()) GTEST_SKIP() << skipped_;
  ASSERT_TRUE(out);
  EXPECT_EQ(out->exit_code, 0) << out->stderr_data;
  // The user id printed inside equals the one outside because the namespace maps the user to
  // itself.
  EXPECT_EQ(out->stdout_data, lower_ + "\nedited\nnew\nkeep\ngone-is-gone\n" +
                                  std::to_string(::geteuid()) + "\nwritten\n");
  // Everything went to the upper layer; the folder is as it was.
  EXPECT_EQ(Listing(lower_), before);
  EXPECT_EQ(testutil::ReadFileOrEmpty(lower_ + "/f.txt"), "lower\n");
  EXPECT_EQ(testutil::ReadFileOrEmpty(overlay_->upper + "/sub/made.txt"), "written\n");
  EXPECT_EQ(testutil::ReadFileOrEmpty(overlay_->upper + "/build/Testing/LastTest.log"), "log\n");
}

// Further folders (a repository kept outside the folder) are shown the
// same way, each through layers of its own; edits may lie in any of them.
TEST_F(OverlayTest, FurtherFoldersTakeWritesInLayersOfTheirOwn) {
  std::string repo = tmp_.Mkdir("repo");
  tmp_.Write("repo/HEAD", "ref: refs/heads/main\n");
  overlay_->more = {{repo, tmp_.Mkdir("layers/upper-1"), tmp_.Mkdir("layers/work-1")}};
  overlay_->edits = {{lower_ + "/f.txt", false, "edited\n"},
                     {repo + "/refs/heads/main", false, "abc\n"}};
  const std::string before_ws = Listing(lower_), before_repo = Listing(repo);
  auto out =
      Run(Script("cat f.txt \"$OUT/repo/refs/heads/main\"; echo new > \"$OUT/repo/index\"; "
                 "rm \"$OUT/repo/HEAD\"; echo made > made.txt; ls \"$OUT/repo\""));
  if (!skipped_.empty()) GTEST_SKIP() << skipped_;
  ASSERT_TRUE(out);
  EXPECT_EQ(out->exit_code, 0) << out->stderr_data;
  // The listing shows index, made by the script, and refs, made by the edit; HEAD is hidden by its
  // removal although the lower folder still has it.
  EXPECT_EQ(out->stdout_data, "edited\nabc\nindex\nrefs\n");
  EXPECT_EQ(Listing(lower_), before_ws);
  EXPECT_EQ(Listing(repo), before_repo);
  EXPECT_EQ(testutil::ReadFileOrEmpty(overlay_->upper + "/made.txt"), "made\n");
  EXPECT_EQ(testutil::ReadFileOrEmpty(tmp_.Sub("layers/upper-1/index")), "new\n");
}

TEST_F(OverlayTest, ProgramEndsWithItsDescendantsAndGivesItsStatus) {
  // A sleeper with a unique argument, found in /proc from the outside (the
  // pid the script sees is its namespace's).
  std::string secs = std::to_string(600000 + ::getpid() % 100000);
  // The sleeper inherits the captured output and would hold it open for days, so the run can only
  // return promptly if the sleeper is ended along with the program.
  auto out = Run(Script("sleep " + secs + " & echo started; exit 3"));
  if (!skipped_.empty()) GTEST_SKIP() << skipped_;
  ASSERT_TRUE(out);
  EXPECT_EQ(out->exit_code, 3);
  EXPECT_EQ(out->stdout_data, "started\n");
  EXPECT_TRUE(testutil::Eventually([&] {
    return testutil::ProcessesRunning({"sleep", secs}).empty();
  })) << "the background sleeper outlived the program";
}

TEST_F(OverlayTest, SetUpFailuresAreTheirOwnErrors) {
  tmp_.Write("ws/plain", "a file\n");
  ASSERT_EQ(::mkfifo((lower_ + "/pipe").c_str(), 0644), 0);
  struct Case {
    std::string name;
    std::vector<OverlayEdit> edits;
    std::string program;
    std::string cwd;
    std::string error;
    const core::ErrorKind* kind;
  } cases[] = {
      {"edit below a file",
       {{lower_ + "/plain/x.txt", false, "x"}},
       "/bin/true",
       lower_,
       "write through overlay " + lower_ + "/plain/x.txt: not a directory",
       &kErrOverlayEdit},
      // Not written, and never waited on for a reader.
      {"edit of a pipe",
       {{lower_ + "/pipe", false, "x"}},
       "/bin/true",
       lower_,
       "write through overlay " + lower_ + "/pipe: ",
       &kErrOverlayEdit},
      {"missing program", {}, "/nonexistent/bin", lower_, "fork/exec /nonexistent/bin", nullptr},
      {"missing folder", {}, "/bin/true", lower_ + "/nope", "chdir " + lower_ + "/nope", nullptr},
  };
  for (const auto& c : cases) {
    // Replaces the edits of the case before, so the last two cases get past the edits and fail at
    // the program or the folder.
    overlay_->edits = c.edits;
    Spec s = Script("");
    s.path = c.program;
    s.argv = {c.program};
    s.cwd = c.cwd;
    auto r = RunCapture(core::Context::Background(), s);
    ASSERT_FALSE(r) << c.name;
    if (r.error().Is(kErrOverlayUnavailable)) GTEST_SKIP() << r.error().message();
    // Only a part of the message is compared, as the system's reason may follow it.
    EXPECT_NE(r.error().message().find(c.error), std::string::npos)
        << c.name << ": " << r.error().message();
    if (c.kind) {
      EXPECT_TRUE(r.error().Is(*c.kind)) << c.name;
    }
  }
}

// Run as a separate process by ChildrenAndTheirDescendantsEndWithTheServer:
// starts a contained child whose script leaves a background process, reports
// the child's pid, and waits to be killed.
TEST(OverlayHelper, StartsAnOverlayChildAndWaits) {
  // In an ordinary run of the whole binary the variable is unset, and the test must skip because
  // it would otherwise never return.
  const char* dir = std::getenv("QD_OVERLAY_HELPER_DIR");
  if (!dir) GTEST_SKIP() << "started by ChildrenAndTheirDescendantsEndWithTheServer";
  std::string base = dir;
  Spec s;
  s.path = "/bin/sh";
  std::string secs = std::getenv("QD_OVERLAY_HELPER_SLEEP");
  s.argv = {"sh", "-c", "sleep " + secs + " & sleep " + secs + "; wait"};
  s.cwd = base + "/ws";
  if (std::string(std::getenv("QD_OVERLAY_HELPER_MODE")) == "overlay") {
    auto o = std::make_shared<Overlay>();
    o->lower = base + "/ws";
    o->upper = base + "/upper";
    o->work = base + "/work";
    s.overlay = o;
  } else {
    s.tree = Tree::kEndsWithProgram;
  }
  std::optional<Child> kept;
  // The thread that asks for the child ends before the helper goes on, so a child tied to its
  // requester's life would already be dead when the test looks for it.
  std::thread([&] {
    auto c = Spawn(s);
    if (c) {
      kept = std::move(*c);
    } else {
      std::ofstream(base + "/error") << c.error().message() << "\n";
    }
  }).join();
  if (!kept) {
    // The error text takes the place of the pid; it does not start with a number, which is how the
    // waiting test tells the two apart.
    std::rename((base + "/error").c_str(), (base + "/report").c_str());
    for (;;) ::pause();
  }
  std::ofstream(base + "/report.tmp") << kept->pid() << "\n";
  // The rename makes the report appear in one step, so the polling test cannot read a half-written
  // pid.
  std::rename((base + "/report.tmp").c_str(), (base + "/report").c_str());
  for (;;) ::pause();
}

// Every process a program started ends with the server, also when the
// server is killed: in namespaces by their init, without them by the
// program's parent, which ends the group.
TEST(Overlay, ChildrenAndTheirDescendantsEndWithTheServer) {
  char exe[4096];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  exe[n] = 0;
  for (const char* mode : {"overlay", "group"}) {
    testutil::TempDir dir;
    dir.Write("ws/a.txt", "a\n");
    dir.Mkdir("upper");
    dir.Mkdir("work");
    // Each mode gets its own sleep time, so that leftovers of one are not counted for the other:
    // with pid 12345, 803451 for overlay and 803450 for group.
    std::string secs = std::to_string(800000 + (::getpid() % 1000) * 10 + (mode[0] == 'o'));
    Spec s;
    s.path = exe;
    s.argv = {exe, "--gtest_filter=OverlayHelper.StartsAnOverlayChildAndWaits"};
    s.env = core::EnvironWith({"QD_OVERLAY_HELPER_DIR=" + dir.path(),
                               std::string("QD_OVERLAY_HELPER_MODE=") + mode,
                               "QD_OVERLAY_HELPER_SLEEP=" + secs});
    s.stdout_fd = s.stderr_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    auto server = Spawn(s);
    ::close(s.stdout_fd);
    ASSERT_TRUE(server) << server.error().message();
    std::string report = dir.Sub("report");
    ASSERT_TRUE(testutil::Eventually([&] { return !testutil::ReadFileOrEmpty(report).empty(); }));
    std::string text = testutil::ReadFileOrEmpty(report);
    // A report without a leading pid means the helper could not start its child. It is still
    // paused, so it is killed and reaped before the text decides between skipping this mode and
    // failing.
    if (std::atoi(text.c_str()) <= 0) {
      server->SignalGroup(SIGKILL);
      server->Wait();
      if (text.find("enter namespaces") != std::string::npos ||
          text.find("mount overlay") != std::string::npos) {
        continue;  // no overlay on this kernel; the group case still runs
      }
      FAIL() << mode << ": " << text;
    }
    // Both sleepers must be seen running first; otherwise the later check for none could pass
    // before they had even started.
    ASSERT_TRUE(testutil::Eventually([&] {
      return testutil::ProcessesRunning({"sleep", secs}).size() == 2;
    })) << mode;
    // SIGKILL leaves the helper no chance to clean up, so whatever ends the sleepers has to work
    // without it.
    server->SignalGroup(SIGKILL);
    server->Wait();
    EXPECT_TRUE(testutil::Eventually([&] {
      return testutil::ProcessesRunning({"sleep", secs}).empty();
    })) << mode
        << ": a descendant outlived the server";
    // After a failed check this keeps the survivors from outliving the test run.
    for (pid_t p : testutil::ProcessesRunning({"sleep", secs})) ::kill(p, SIGKILL);
  }
}

}  // namespace
}  // namespace process
