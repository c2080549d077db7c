#include "internal/quendaldesktop/leftovers/temp_names.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "internal/quendaldesktop/docs/store.h"
#include "internal/quendaldesktop/leftovers/leftovers.h"
#include "internal/shared/core/environ.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/process/process.h"
#include "internal/shared/testutil/testutil.h"

namespace leftovers {
namespace {

namespace fs = std::filesystem;

// A file made in `folder` and named there as a whole-file write names it,
// recorded (or not) in `ledger` as it is about to be named.
void Name(TempNameLedger* ledger, const std::string& folder, const std::string& name,
          const std::string& text, bool done = false) {
  core::Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir);
  core::Fd fd(::openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd) << name;
  ASSERT_TRUE(core::WriteAll(fd.get(), text, name));
  if (!ledger) return;
  uint64_t token = ledger->Naming(dir.get(), fd.get(), name);
  if (done) ledger->Done(token);
}

// A process killed between naming and renaming its new file leaves it (here
// the secret variables' file): the next start removes exactly the files its
// ledger names while they are still those files, and nothing else: not a
// name it had done with, not a file of the same name put there since, not a
// link, not a folder put in the recorded one's place, not a file of that
// form nobody recorded, not what a living process is naming.
TEST(TempNames, TheStartAfterAKillRemovesExactlyWhatItHadNamed) {
  testutil::TempDir dir;
  const std::string app = dir.Mkdir("app");
  const std::string ws = dir.Mkdir("ws");
  const std::string quendal = dir.Mkdir("ws/.quendal");
  const std::string moved = dir.Mkdir("ws/data");
  auto dead = TempNameLedger::Open(app);
  ASSERT_TRUE(dead) << dead.error().message();
  auto living = TempNameLedger::Open(app);
  ASSERT_TRUE(living) << living.error().message();

  Name(dead->get(), quendal, ".env.local.json.tmp-0123abcd", "TOKEN=s3cret\n");
  Name(dead->get(), quendal, ".settings.json.tmp-11111111", "done with\n", /*done=*/true);
  Name(dead->get(), quendal, ".replaced.json.tmp-22222222", "ours\n");
  ASSERT_EQ(::unlink((quendal + "/.replaced.json.tmp-22222222").c_str()), 0);
  dir.Write("ws/.quendal/.replaced.json.tmp-22222222", "the user's\n");
  Name(dead->get(), quendal, ".linked.json.tmp-33333333", "ours\n");
  ASSERT_EQ(::unlink((quendal + "/.linked.json.tmp-33333333").c_str()), 0);
  ASSERT_EQ(::symlink("../keep.txt", (quendal + "/.linked.json.tmp-33333333").c_str()), 0);
  Name(dead->get(), moved, ".rows.csv.tmp-44444444", "ours\n");
  fs::rename(moved, ws + "/data-old");
  dir.Write("ws/data/.rows.csv.tmp-44444444", "another folder's\n");
  Name(nullptr, quendal, ".unrecorded.json.tmp-55555555", "nobody's\n");
  Name(living->get(), quendal, ".busy.json.tmp-66666666", "being written\n");
  dir.Write("ws/keep.txt", "kept\n");

  dead->reset();  // the process ends; its ledger stays
  testutil::StderrCapture log;
  Sweeper sweeper(StartupKinds(app, ws), {.lock_path = LockPathIn(app)});
  sweeper.Start();
  sweeper.Wait();

  EXPECT_FALSE(core::PathExists(quendal + "/.env.local.json.tmp-0123abcd"));
  EXPECT_EQ(testutil::Sh("cd " + ws + " && find . -name '*.tmp-*' | LC_ALL=C sort"),
            "./.quendal/.busy.json.tmp-66666666\n"
            "./.quendal/.linked.json.tmp-33333333\n"
            "./.quendal/.replaced.json.tmp-22222222\n"
            "./.quendal/.settings.json.tmp-11111111\n"
            "./.quendal/.unrecorded.json.tmp-55555555\n"
            "./data-old/.rows.csv.tmp-44444444\n"
            "./data/.rows.csv.tmp-44444444\n");
  EXPECT_EQ(testutil::ReadFileOrEmpty(quendal + "/.replaced.json.tmp-22222222"), "the user's\n");
  EXPECT_EQ(testutil::ReadFileOrEmpty(ws + "/keep.txt"), "kept\n");
  EXPECT_TRUE(
      core::Contains(log.Text(), "removed 1 leftover temporary file(s) and staging folder(s)"))
      << log.Text();
  // Only the living process's ledger is left.
  EXPECT_EQ(testutil::Sh("ls " + app + "/temp-names | wc -l"), "1\n");
}

// Run as a separate process by the test below: makes a thread and stops
// (until it is killed) just before the thread's record is named.
TEST(NewThreadHelper, MakesAThreadAndStopsBeforeItsRecord) {
  const char* ws = std::getenv("QD_NEW_THREAD_WS");
  if (!ws) GTEST_SKIP() << "started by the killed thread test";
  struct StopAtRecord : core::TempNameRecorder {
    std::string report;
    uint64_t Naming(int, int, std::string_view name) override {
      if (name.starts_with(".session.json.tmp-")) {
        int fd = ::open(report.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) ::close(fd);
        for (;;) ::pause();
      }
      return 1;
    }
    void Done(uint64_t) override {}
  } stop;
  stop.report = std::string(ws) + "/../report";
  core::SetTempNameRecorder(&stop);
  docs::FileStore store(std::string(ws) + "/.quendal/sessions");
  store.SetWorkspaceRoot(ws);
  (void)store.CreateSession(core::Context::Background(), "A goal");
}

// A thread being made when the process is killed leaves no thread folder
// without a record (lists and backups would take it for a thread), and the
// next start removes what it left.
TEST(TempNames, AThreadKilledWhileBeingMadeLeavesNoFolderWithoutARecord) {
  testutil::TempDir dir;
  const std::string app = dir.Mkdir("app");
  const std::string ws = dir.Mkdir("ws");
  const std::string sessions = dir.Mkdir("ws/.quendal/sessions");
  char exe[4096];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  exe[n] = 0;
  process::Spec s;
  s.path = exe;
  s.argv = {exe, "--gtest_filter=NewThreadHelper.MakesAThreadAndStopsBeforeItsRecord"};
  s.env = core::EnvironWith({"QD_NEW_THREAD_WS=" + ws});
  s.stdout_fd = s.stderr_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  auto child = process::Spawn(s);
  ::close(s.stdout_fd);
  ASSERT_TRUE(child) << child.error().message();
  ASSERT_TRUE(testutil::Eventually([&] { return core::PathExists(dir.Sub("report")); }));
  child->SignalGroup(SIGKILL);
  child->Wait();

  // Whatever is there is no thread: a thread id has no ".." in it.
  const std::string left = testutil::Sh("ls -A " + sessions);
  EXPECT_TRUE(left.starts_with(".") && core::Contains(left, "..new-")) << left;
  docs::FileStore store(sessions);
  store.SetWorkspaceRoot(ws);
  auto threads = store.ListSessions(core::Context::Background());
  ASSERT_TRUE(threads) << threads.error().message();
  EXPECT_TRUE(threads->empty());

  Sweeper sweeper(StartupKinds(app, ws), {.lock_path = LockPathIn(app)});
  sweeper.Start();
  sweeper.Wait();
  EXPECT_EQ(testutil::Sh("ls -A " + sessions), "");
}

}  // namespace
}  // namespace leftovers
