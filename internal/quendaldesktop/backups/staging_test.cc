#include "internal/quendaldesktop/backups/staging.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "internal/quendaldesktop/leftovers/temp_names.h"
#include "internal/shared/core/environ.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/removal.h"
#include "internal/shared/process/process.h"
#include "internal/shared/testutil/testutil.h"

namespace backups {
namespace {

// Run as a separate process (a server restoring a thread) by
// KilledRestoreLeavesStagingTheNextStartRemoves: makes a staging folder,
// writes into it, reports its path and waits to be killed.
TEST(StagingHelper, StagesAndWaits) {
  const char* dir = std::getenv("QD_STAGING_HELPER_DIR");
  if (!dir) GTEST_SKIP() << "started by KilledRestoreLeavesStagingTheNextStartRemoves";
  std::string base = dir;
  // As the server does at start: the names it makes are recorded.
  if (auto st = leftovers::TempNameLedger::Install(base + "/app"); !st) std::abort();
  auto staging = Staging::Make(base + "/sessions/t1");
  std::string report = staging ? staging->path() : "error: " + staging.error().message();
  if (staging) std::ofstream(staging->path() + "/big.bin") << std::string(1 << 20, 'b');
  std::ofstream(base + "/report.tmp") << report;
  std::rename((base + "/report.tmp").c_str(), (base + "/report").c_str());
  for (;;) ::pause();
}

TEST(Staging, KilledRestoreLeavesStagingTheNextStartRemoves) {
  char exe[4096];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  exe[n] = 0;
  testutil::TempDir dir;
  const std::string sessions = dir.Mkdir("sessions");
  dir.Write("sessions/t1/session.json", "t1\n");

  process::Spec s;
  s.path = exe;
  s.argv = {exe, "--gtest_filter=StagingHelper.StagesAndWaits"};
  s.env = core::EnvironWith({"QD_STAGING_HELPER_DIR=" + dir.path()});
  s.stdout_fd = s.stderr_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  auto other = process::Spawn(s);
  ::close(s.stdout_fd);
  ASSERT_TRUE(other) << other.error().message();
  ASSERT_TRUE(testutil::Eventually([&] { return core::PathExists(dir.Sub("report")); }));
  const std::string other_staging = testutil::ReadFileOrEmpty(dir.Sub("report"));
  ASSERT_TRUE(other_staging.starts_with(sessions + "/.t1..restore-")) << other_staging;

  // A restore running in this process.
  auto mine = Staging::Make(sessions + "/t2");
  ASSERT_TRUE(mine) << mine.error().message();
  dir.Write(mine->path().substr(dir.path().size() + 1) + "/session.json", "t2\n");

  // Folders with a staging folder's name that no record names: one that
  // came with the folder, and one put where a recorded one was.
  dir.Write("sessions/.t3..restore-abc123/session.json", "theirs\n");
  dir.Write("sessions/.t4..restore-def456..old/session.json", "theirs too\n");

  // While the other server lives, its restore keeps its folder too.
  auto ledgers = core::OwnRoot::Open(dir.Sub("app"), "temp-names");
  ASSERT_TRUE(ledgers) << ledgers.error().message();
  EXPECT_EQ(leftovers::SweepTempNames(*ledgers), 0u);
  EXPECT_TRUE(core::PathExists(other_staging + "/big.bin"));

  other->SignalGroup(SIGKILL);
  other->Wait();
  EXPECT_EQ(leftovers::SweepTempNames(*ledgers), 1u);
  EXPECT_FALSE(core::PathExists(other_staging));
  EXPECT_EQ(testutil::ReadFileOrEmpty(mine->path() + "/session.json"), "t2\n");
  EXPECT_EQ(testutil::ReadFileOrEmpty(sessions + "/t1/session.json"), "t1\n");
  EXPECT_EQ(testutil::ReadFileOrEmpty(sessions + "/.t3..restore-abc123/session.json"), "theirs\n");
  EXPECT_EQ(testutil::ReadFileOrEmpty(sessions + "/.t4..restore-def456..old/session.json"),
            "theirs too\n");
}

// Killed again: a folder that took the recorded name since (not the one
// made) stays.
TEST(Staging, AFolderThatTookTheRecordedNameStays) {
  char exe[4096];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  exe[n] = 0;
  testutil::TempDir dir;
  dir.Mkdir("sessions");
  dir.Write("sessions/t1/session.json", "t1\n");
  process::Spec s;
  s.path = exe;
  s.argv = {exe, "--gtest_filter=StagingHelper.StagesAndWaits"};
  s.env = core::EnvironWith({"QD_STAGING_HELPER_DIR=" + dir.path()});
  s.stdout_fd = s.stderr_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  auto other = process::Spawn(s);
  ::close(s.stdout_fd);
  ASSERT_TRUE(other) << other.error().message();
  ASSERT_TRUE(testutil::Eventually([&] { return core::PathExists(dir.Sub("report")); }));
  const std::string staged = testutil::ReadFileOrEmpty(dir.Sub("report"));
  ASSERT_TRUE(staged.starts_with(dir.Sub("sessions/.t1..restore-"))) << staged;
  other->SignalGroup(SIGKILL);
  other->Wait();
  testutil::Sh("rm -rf '" + staged + "'");
  dir.Write(staged.substr(dir.path().size() + 1) + "/mine.txt", "mine\n");
  auto ledgers = core::OwnRoot::Open(dir.Sub("app"), "temp-names");
  ASSERT_TRUE(ledgers) << ledgers.error().message();
  EXPECT_EQ(leftovers::SweepTempNames(*ledgers), 0u);
  EXPECT_EQ(testutil::ReadFileOrEmpty(staged + "/mine.txt"), "mine\n");
}

// The restored folder takes the thread folder's place through the folder
// the staging was made in: when that folder's path has been made a link to
// another one since (holding a thread folder and a staging folder of the
// same names), the other one's folders stay as they were.
TEST(Staging, SwapInStaysInTheFolderItWasMadeIn) {
  for (const bool thread_exists : {true, false}) {
    SCOPED_TRACE(thread_exists ? "over a thread folder" : "a new thread folder");
    testutil::TempDir dir;
    if (thread_exists) dir.Write("sessions/t1/session.json", "before");
    dir.Mkdir("sessions");
    auto staging = Staging::Make(dir.Sub("sessions/t1"));
    ASSERT_TRUE(staging) << staging.error().message();
    dir.Write("sessions/" + core::BaseName(staging->path()) + "/session.json", "restored");
    ASSERT_EQ(::rename(dir.Sub("sessions").c_str(), dir.Sub("moved").c_str()), 0);
    dir.Write("other/t1/session.json", "theirs");
    dir.Write("other/" + core::BaseName(staging->path()) + "/session.json", "theirs too");
    ASSERT_EQ(::symlink(dir.Sub("other").c_str(), dir.Sub("sessions").c_str()), 0);

    ASSERT_TRUE(staging->SwapIn(thread_exists));
    EXPECT_EQ(testutil::ReadFileOrEmpty(dir.Sub("moved/t1/session.json")), "restored");
    EXPECT_EQ(testutil::ReadFileOrEmpty(dir.Sub("other/t1/session.json")), "theirs");
    EXPECT_EQ(testutil::ReadFileOrEmpty(
                  dir.Sub("other/" + core::BaseName(staging->path()) + "/session.json")),
              "theirs too");
    const std::string other_staging =
        dir.Sub("other/" + core::BaseName(staging->path()) + "/session.json");
    { Staging done = std::move(*staging); }  // takes the old thread folder with it
    EXPECT_EQ(testutil::Sh("ls -A " + dir.Sub("moved")), "t1\n");
    EXPECT_EQ(testutil::ReadFileOrEmpty(other_staging), "theirs too");
    EXPECT_EQ(testutil::Sh("find " + dir.Sub("other") + " -type f | wc -l"), "2\n");
  }
}

}  // namespace
}  // namespace backups
