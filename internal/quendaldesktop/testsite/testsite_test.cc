#include "internal/quendaldesktop/testsite/testsite.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "internal/quendaldesktop/testsite/testing.h"
#include "internal/shared/core/environ.h"
#include "internal/shared/core/files.h"
#include "internal/shared/process/process.h"
#include "internal/shared/testutil/testutil.h"

namespace testsite {
namespace {

using workcopy::PendingFile;

class TestSiteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ws_ = tmp_.Mkdir("ws");
    root_ = tmp_.Sub("verify");
  }
  Options Opts(std::vector<PendingFile> pending = {}) {
    Options o;
    o.workspace = ws_;
    o.root = root_;
    o.pending = std::move(pending);
    return o;
  }

  testutil::TempDir tmp_;
  std::string ws_, root_;
};

TEST_F(TestSiteTest, OverlayResolvesPendingPathsAsKeepingThemWould) {
  tmp_.Write("ws/realconf/app.ini", "a=1\n");
  tmp_.Write("shared-vendor/lib.h", "int lib;\n");
  ASSERT_EQ(::symlink((ws_ + "/realconf").c_str(), (ws_ + "/conf").c_str()), 0);
  ASSERT_EQ(::symlink("../shared-vendor", (ws_ + "/vendor").c_str()), 0);

  auto site = PrepareOverlay(
      core::Context::Background(),
      Opts({{"conf/app.ini", "modified", "a=2\n"}, {ws_ + "/src/new.c", "created", "int x;\n"}}));
  ASSERT_TRUE(site) << site.error().message();
  ASSERT_TRUE((*site)->overlay());
  runner::Site where = (*site)->where();
  EXPECT_EQ(where.folder, ws_);
  ASSERT_TRUE(where.overlay);
  ASSERT_EQ(where.overlay->edits.size(), 2u);
  // Through the link into the workspace, to the file it leads to.
  EXPECT_EQ(where.overlay->edits[0].path, ws_ + "/realconf/app.ini");
  EXPECT_EQ(where.overlay->edits[1].path, ws_ + "/src/new.c");
  EXPECT_TRUE(where.overlay->upper.starts_with(root_ + "/verify-")) << where.overlay->upper;
  EXPECT_EQ((*site)->Describe(),
            "Ran in an overlay of the workspace with 2 pending changes applied.");
  std::string seen = ReadAtSite((*site)->where(), "conf/app.ini");
  if (seen.find("overlay unavailable") != std::string::npos ||
      seen.find("mount overlay") != std::string::npos ||
      seen.find("enter namespaces") != std::string::npos) {
    GTEST_SKIP() << seen;
  }
  EXPECT_EQ(seen, "a=2\n");
  EXPECT_EQ(ReadAtSite((*site)->where(), "vendor/lib.h"),
            "int lib;\n");  // links out resolve as they do
  EXPECT_EQ(testutil::ReadFileOrEmpty(ws_ + "/realconf/app.ini"), "a=1\n");

  // A change the keep would refuse (through a link out of the workspace) is
  // an error of its own, not an unavailable overlay.
  auto refused =
      PrepareOverlay(core::Context::Background(), Opts({{"vendor/lib.h", "modified", "x"}}));
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().Is(process::kErrOverlayUnavailable));
  EXPECT_NE(
      refused.error().message().find("pending change vendor/lib.h: path escapes the workspace"),
      std::string::npos)
      << refused.error().message();

  std::string dir = core::DirName(where.overlay->upper);
  ASSERT_TRUE((*site)->Remove());
  EXPECT_FALSE(core::PathExists(dir));
}

TEST_F(TestSiteTest, CopyKeepsLinksAndJudgesIgnoredFoldersByWhatTheyHold) {
  tmp_.Write("ws/src/main.c", "int main(void) { return 0; }\n");
  tmp_.Write("ws/realconf/app.ini", "a=1\n");
  tmp_.Write("shared-vendor/lib.h", "int lib;\n");
  ASSERT_EQ(::symlink((ws_ + "/realconf").c_str(), (ws_ + "/conf").c_str()), 0);
  ASSERT_EQ(::symlink("../shared-vendor", (ws_ + "/vendor").c_str()), 0);
  // Ignored: a virtual environment made for the workspace's path, a large
  // data folder and a small cache.
  tmp_.Write("ws/.venv/bin/activate", "VIRTUAL_ENV=\"" + ws_ + "/.venv\"\n");
  tmp_.Write("ws/.venv/lib/big.so", std::string(4096, 'x'));
  tmp_.Write("ws/data/blob.bin", std::string(64 * 1024, 'd'));
  tmp_.Write("ws/data/more/a.bin", "a");
  tmp_.Write("ws/data/more/b.bin", "b");
  tmp_.Write("ws/.cache/x.txt", "cached\n");

  Options o = Opts({{"conf/app.ini", "modified", "a=2\n"}});
  o.copy.ignored = [](const core::ContextPtr&, const std::string&) {
    return std::vector<std::string>{".cache", ".venv", "data"};
  };
  // Too many files to clone: linked wherever the copy is.
  o.copy.link_above_files = 2;
  auto site = PrepareCopy(core::Context::Background(), o, "mount overlay: operation not permitted");
  ASSERT_TRUE(site) << site.error().message();
  EXPECT_FALSE((*site)->overlay());
  const std::string copy = (*site)->where().folder;
  EXPECT_TRUE(copy.starts_with(root_ + "/verify-")) << copy;
  EXPECT_EQ((*site)->Describe(),
            "Ran in a scratch copy of the workspace with 1 pending change applied. Linked, not "
            "copied, so the tests' writes there reach the workspace: data. Left out: .venv (its "
            "files name the workspace's path). The overlay was not available: mount overlay: "
            "operation not permitted.");
  EXPECT_FALSE(core::PathExists(copy + "/.venv"));
  EXPECT_EQ(testutil::ReadFileOrEmpty(copy + "/.cache/x.txt"), "cached\n");
  EXPECT_EQ(testutil::Sh("readlink data", copy), ws_ + "/data\n");
  // Links resolve as in the workspace: the absolute one into it now into the
  // copy (where the pending change went), the relative one out of it at its
  // target.
  EXPECT_EQ(testutil::Sh("readlink conf", copy), copy + "/realconf\n");
  EXPECT_EQ(testutil::ReadFileOrEmpty(copy + "/conf/app.ini"), "a=2\n");
  EXPECT_EQ(testutil::ReadFileOrEmpty(copy + "/vendor/lib.h"), "int lib;\n");
  EXPECT_EQ(testutil::ReadFileOrEmpty(ws_ + "/realconf/app.ini"), "a=1\n");
  ASSERT_TRUE((*site)->Remove());
  EXPECT_FALSE(core::PathExists(copy));
  EXPECT_EQ(testutil::Sh("ls -A " + root_), "");
}

// Whether the file system under `dir` clones files (reflink).
bool Clones(const std::string& dir) {
  std::string from = dir + "/.clone-from", to = dir + "/.clone-to";
  testutil::Sh("echo x > '" + from + "'");
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  bool ok = in >= 0 && out >= 0 && ::ioctl(out, FICLONE, in) == 0;
  ::close(in);
  ::close(out);
  ::unlink(from.c_str());
  ::unlink(to.c_str());
  return ok;
}

// A large ignored folder (a data set of a few big files) in the copy: where
// the file system clones, the tests write into their own clone and the
// workspace stays as it was; elsewhere it is linked, the record says that
// writes there reach the workspace and names every one the tests made.
TEST_F(TestSiteTest, TestsWritingIntoALargeIgnoredFolderNeverGoUnseen) {
  tmp_.Write("ws/data/train.bin", std::string(64 * 1024, 'd'));
  tmp_.Write("ws/data/old.txt", "old\n");
  tmp_.Write("ws/data/log.txt", "one\n");
  tmp_.Write("ws/data/keep.txt", "keep\n");
  Options o = Opts();
  o.copy.ignored = [](const core::ContextPtr&, const std::string&) {
    return std::vector<std::string>{"data"};
  };
  o.copy.link_above_bytes = 32 * 1024;
  const std::string before = testutil::Sh("find data -printf '%p %y %s %T@\\n' | sort", ws_);

  auto site = PrepareCopy(core::Context::Background(), o, "");
  ASSERT_TRUE(site) << site.error().message();
  // The test command: reads the data set, writes a result beside it,
  // appends to a log, removes a file.
  process::Spec test;
  test.path = "/bin/sh";
  test.argv = {"sh", "-c",
               "test -s data/train.bin && echo result > data/out.txt && echo two >> data/log.txt "
               "&& rm data/old.txt"};
  test.cwd = (*site)->where().folder;
  auto ran = process::RunCapture(core::Context::Background(), test);
  ASSERT_TRUE(ran && ran->exit_code == 0) << (ran ? ran->stderr_data : ran.error().message());
  EXPECT_EQ(testutil::ReadFileOrEmpty((*site)->where().folder + "/data/out.txt"), "result\n");

  const std::string described = (*site)->Describe();
  if (Clones(tmp_.path())) {
    EXPECT_EQ(testutil::Sh("find data -printf '%p %y %s %T@\\n' | sort", ws_), before);
    EXPECT_EQ(described, "Ran in a scratch copy of the workspace with 0 pending changes applied.");
  } else {
    EXPECT_EQ(described,
              "Ran in a scratch copy of the workspace with 0 pending changes applied. Linked, not "
              "copied, so the tests' writes there reach the workspace: data. Changed in the "
              "workspace through those links while the tests ran: data/log.txt, data/old.txt, "
              "data/out.txt.");
  }
  ASSERT_TRUE((*site)->Remove());
  EXPECT_EQ(testutil::ReadFileOrEmpty(ws_ + "/data/keep.txt"), "keep\n");
  EXPECT_EQ(testutil::ReadFileOrEmpty(ws_ + "/data/train.bin").size(), 64u * 1024);
}

TEST_F(TestSiteTest, SweepRemovesOnlyWhatNoLivingVerificationHolds) {
  tmp_.Write("ws/a.txt", "a\n");
  auto live = PrepareOverlay(core::Context::Background(), Opts());
  ASSERT_TRUE(live) << live.error().message();
  std::string live_dir = core::DirName((*live)->where().overlay->upper);
  // Left by a killed server: its lock is free; a folder whose lock was
  // never made stays while it is young.
  std::string dead = tmp_.Mkdir("verify/verify-dead/upper/sub");
  tmp_.Write("verify/verify-dead/lock", "");
  ::chmod(dead.c_str(), 0);
  std::string young = tmp_.Mkdir("verify/verify-young");
  std::string old_unlocked = tmp_.Mkdir("verify/verify-old");
  testutil::Backdate(old_unlocked, 3600);

  Sweep(*core::OwnRoot::Open(root_));
  EXPECT_TRUE(core::PathExists(live_dir));
  EXPECT_FALSE(core::PathExists(root_ + "/verify-dead"));
  EXPECT_TRUE(core::PathExists(young));
  EXPECT_FALSE(core::PathExists(old_unlocked));
  live->reset();
  Sweep(*core::OwnRoot::Open(root_));
  EXPECT_FALSE(core::PathExists(live_dir));
}

TEST_F(TestSiteTest, LayersNeverGoInsideTheWorkspace) {
  testutil::ScopedEnv tmpdir("TMPDIR", tmp_.Mkdir("tmp"));
  auto site = PrepareOverlay(core::Context::Background(),
                             Options{.workspace = ws_, .root = ws_ + "/.quendal/verify"});
  ASSERT_TRUE(site) << site.error().message();
  EXPECT_TRUE((*site)->where().overlay->upper.starts_with(DefaultRoot() + "/verify-"))
      << (*site)->where().overlay->upper;
  EXPECT_EQ(DefaultRoot(), tmp_.Sub("tmp") + "/quendal-verify-" + std::to_string(::geteuid()));

  // A shared temp folder someone else could write is refused.
  site->reset();
  ASSERT_EQ(::chmod(DefaultRoot().c_str(), 0777), 0);
  auto unsafe = PrepareOverlay(core::Context::Background(), Options{.workspace = ws_});
  ASSERT_FALSE(unsafe);
  EXPECT_NE(unsafe.error().message().find("is not a folder of ours that only we can write"),
            std::string::npos)
      << unsafe.error().message();
}

// Run as a separate process (a server) by KilledServerLeavesNoProcessAndNoLeftover:
// prepares a site, starts a test command that leaves a background process,
// reports, and waits to be killed.
TEST(TestSiteHelper, RunsATestCommandAndWaits) {
  const char* dir = std::getenv("QD_TESTSITE_HELPER_DIR");
  if (!dir) GTEST_SKIP() << "started by KilledServerLeavesNoProcessAndNoLeftover";
  std::string base = dir;
  Options o;
  o.workspace = base + "/ws";
  o.root = base + "/verify";
  o.pending = {{"a.txt", "modified", "pending\n"}};
  auto site = CopyForced() ? PrepareCopy(core::Context::Background(), o, "")
                           : PrepareOverlay(core::Context::Background(), o);
  std::string report;
  std::optional<process::Child> child;
  if (site) {
    process::Spec s;
    s.path = "/bin/sh";
    s.argv = {"sh", "-c",
              "sleep " + std::string(std::getenv("QD_TESTSITE_SLEEP")) + " & sleep " +
                  std::getenv("QD_TESTSITE_SLEEP") + "; wait"};
    s.cwd = (*site)->where().folder;
    s.overlay = (*site)->where().overlay;
    s.tree = process::Tree::kEndsWithProgram;  // as the app runs test commands
    auto c = process::Spawn(s);
    if (c) {
      child = std::move(*c);
      report = "started\n";
    } else {
      report = c.error().message() + "\n";
    }
  } else {
    report = site.error().message() + "\n";
  }
  std::ofstream(base + "/report.tmp") << report;
  std::rename((base + "/report.tmp").c_str(), (base + "/report").c_str());
  for (;;) ::pause();
}

TEST(TestSite, KilledServerLeavesNoProcessAndNoLeftover) {
  char exe[4096];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  exe[n] = 0;
  for (const char* mode : {"", "copy"}) {
    testutil::TempDir dir;
    dir.Write("ws/a.txt", "on disk\n");
    std::string secs = std::to_string(700000 + (::getpid() % 1000) * 10 + (*mode ? 1 : 0));
    process::Spec s;
    s.path = exe;
    s.argv = {exe, "--gtest_filter=TestSiteHelper.RunsATestCommandAndWaits"};
    s.env = core::EnvironWith({"QD_TESTSITE_HELPER_DIR=" + dir.path(), "QD_TESTSITE_SLEEP=" + secs,
                               std::string(kModeEnv) + "=" + mode});
    s.stdout_fd = s.stderr_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    auto server = process::Spawn(s);
    ::close(s.stdout_fd);
    ASSERT_TRUE(server) << server.error().message();
    ASSERT_TRUE(testutil::Eventually([&] { return core::PathExists(dir.Sub("report")); }));
    std::string report = testutil::ReadFileOrEmpty(dir.Sub("report"));
    if (report != "started\n") {
      server->SignalGroup(SIGKILL);
      server->Wait();
      if (report.find("overlay") != std::string::npos ||
          report.find("namespaces") != std::string::npos) {
        GTEST_SKIP() << report;
      }
      FAIL() << report;
    }
    ASSERT_TRUE(testutil::Eventually([&] {
      return testutil::ProcessesRunning({"sleep", secs}).size() == 2;
    })) << mode;
    EXPECT_EQ(testutil::Sh("ls " + dir.Sub("verify") + " | grep -c verify- || true"), "1\n");

    server->SignalGroup(SIGKILL);
    server->Wait();
    EXPECT_TRUE(testutil::Eventually([&] {
      return testutil::ProcessesRunning({"sleep", secs}).empty();
    })) << mode
        << ": the test command's processes outlived the server";
    for (pid_t p : testutil::ProcessesRunning({"sleep", secs})) ::kill(p, SIGKILL);
    // The next start removes what the killed server left.
    Sweep(*core::OwnRoot::Open(dir.Sub("verify")));
    EXPECT_EQ(testutil::Sh("ls -A " + dir.Sub("verify")), "") << mode;
    EXPECT_EQ(testutil::ReadFileOrEmpty(dir.Sub("ws/a.txt")), "on disk\n");
  }
}
}  // namespace
}  // namespace testsite
