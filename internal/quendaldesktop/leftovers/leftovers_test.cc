#include "internal/quendaldesktop/leftovers/leftovers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "internal/quendaldesktop/backups/staging.h"
#include "internal/quendaldesktop/testsite/testsite.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/testutil/testutil.h"

namespace leftovers {
namespace {

// Every kind of leftover a killed server can leave, next to the same kind
// held by a living process (or too young to judge): the one start-up sweep
// removes the first and keeps the second.
TEST(Leftovers, StartupSweepRemovesEveryKindNobodyHolds) {
  testutil::TempDir dir;
  testutil::ScopedEnv tmpdir("TMPDIR", dir.Mkdir("tmp"));
  const std::string app = dir.Mkdir("app");
  const std::string ws = dir.Mkdir("ws");
  const std::string sessions = dir.Mkdir("ws/.quendal/sessions");
  const std::string default_root = testsite::DefaultRoot();
  ASSERT_EQ(default_root, dir.Sub("tmp/quendal-verify-" + std::to_string(::geteuid())));

  // Files named as temporary files of whole-file writes are: a name proves
  // nothing (a killed write leaves no such file), so none of them goes.
  const std::string temp_files[] = {
      "app/.config.json.tmp-0123abcd",
      "app/model-forge/.jobs.json.tmp-89abcdef",
      "ws/.quendal/sessions/s1/.session.json.tmp-aabbccdd",
      "ws/.quendal/.source-tree.json.tmp-44556677",
      "ws/.env.tmp-0123abcd",
  };
  for (const auto& rel : temp_files) testutil::Backdate(dir.Write(rel, "x"), 600);

  // Verifications: of a killed server (lock free), of a living one, one an
  // earlier sweep did not finish, one in the temp folder.
  dir.Write("app/verify/verify-dead/lock", "");
  std::string locked = dir.Mkdir("app/verify/verify-dead/upper/sub");
  ::chmod(locked.c_str(), 0);
  dir.Write("app/verify/trash-half/upper/x", "x");
  dir.Write("tmp/quendal-verify-" + std::to_string(::geteuid()) + "/verify-dead/lock", "");
  dir.Write("ws/a.txt", "a\n");
  auto live = testsite::PrepareOverlay(core::Context::Background(),
                                       testsite::Options{.workspace = ws, .root = app + "/verify"});
  ASSERT_TRUE(live) << live.error().message();
  const std::string live_site = core::DirName((*live)->where().overlay->upper);

  // Folders named as the test copies earlier versions made in thread
  // folders: unlocked and unrecorded, nothing shows they are ours.
  std::string old_copy = dir.Mkdir("ws/.quendal/sessions/t1/test-copy-old/x");
  testutil::Backdate(core::DirName(old_copy), 2 * 3600);
  std::string new_copy = dir.Mkdir("ws/.quendal/sessions/t2/test-copy-new");

  // Folders named as restores make them: unrecorded (they came with the
  // folder, or an earlier version left them), nothing shows they are ours,
  // so they stay; a restore running now keeps its folder.
  dir.Write("ws/.quendal/sessions/.t3..restore-abc123/big.bin", std::string(4096, 'b'));
  auto restoring = backups::Staging::Make(sessions + "/t4");
  ASSERT_TRUE(restoring) << restoring.error().message();
  dir.Write(restoring->path().substr(dir.path().size() + 1) + "/session.json", "{}\n");
  dir.Write("ws/.quendal/sessions/.t5..restore-def456..old/session.json", "t5 as it was\n");
  dir.Write("ws/.quendal/sessions/.t6..restore-ghi789..old/session.json", "t6 before\n");
  dir.Write("ws/.quendal/sessions/t6/session.json", "t6 restored\n");

  // Folders named as package installs make them, none recorded: they stay
  // (a killed install's recorded folders go with the temporary names).
  dir.Write("ws/.quendal/.package-stage-abc123/data/big.bin", std::string(4096, 'p'));
  dir.Write("ws/.quendal/.package-unpack-0a1b2c/manifest.json", "{}");
  const std::string installing = dir.Mkdir("ws/.quendal/.package-stage-def456");
  core::Fd install_lock(::open(installing.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_EQ(::flock(install_lock.get(), LOCK_EX), 0);
  dir.Write("ws/.quendal/.package-stage-abc999.old/manifest.json", "{}");
  dir.Write("ws/.quendal/.package-stage-notes/n.txt", "mine");
  dir.Write("ws/.quendal/.package-unpack-ABCDEF", "a file of that name");

  testing::internal::CaptureStderr();
  Sweeper sweeper(StartupKinds(app, ws), {.lock_path = LockPathIn(app)});
  sweeper.Start();
  sweeper.Wait();
  std::string log = testing::internal::GetCapturedStderr();

  EXPECT_EQ(testutil::Sh("LC_ALL=C ls -A " + ws + "/.quendal | grep package"),
            ".package-stage-abc123\n.package-stage-abc999.old\n.package-stage-def456\n"
            ".package-stage-notes\n.package-unpack-0a1b2c\n.package-unpack-ABCDEF\n");
  EXPECT_EQ(log.find("staging folder(s)"), std::string::npos) << log;
  for (const auto& rel : temp_files) EXPECT_TRUE(core::PathExists(dir.Sub(rel))) << rel;
  EXPECT_EQ(testutil::Sh("ls -A " + app + "/verify"), core::BaseName(live_site) + "\n");
  EXPECT_EQ(testutil::Sh("ls -A " + default_root), "");
  EXPECT_TRUE(core::PathExists(old_copy));
  EXPECT_TRUE(core::PathExists(new_copy));
  const std::string unrecorded =
      ".t3..restore-abc123\n.t5..restore-def456..old\n.t6..restore-ghi789..old\n";
  std::vector<std::string> listed = {".t3..restore-abc123",
                                     ".t5..restore-def456..old",
                                     ".t6..restore-ghi789..old",
                                     core::BaseName(restoring->path()),
                                     "s1",
                                     "t1",
                                     "t2",
                                     "t6"};
  std::ranges::sort(listed);
  EXPECT_EQ(testutil::Sh("LC_ALL=C ls -A " + sessions), core::Join(listed, "\n") + "\n");
  EXPECT_EQ(testutil::ReadFileOrEmpty(restoring->path() + "/session.json"), "{}\n");
  EXPECT_EQ(testutil::ReadFileOrEmpty(sessions + "/t6/session.json"), "t6 restored\n");
  EXPECT_NE(log.find("removed 3 leftover verification folder(s)"), std::string::npos) << log;

  // Once their owners are done, a second start finds nothing left.
  live->reset();
  { backups::Staging done = std::move(*restoring); }
  testing::internal::CaptureStderr();
  Sweeper again(StartupKinds(app, ws));
  again.Start();
  again.Wait();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(testutil::Sh("ls -A " + app + "/verify"), "");
  EXPECT_EQ(testutil::Sh("LC_ALL=C ls -A " + sessions), unrecorded + "s1\nt1\nt2\nt6\n");
}

// What a start-up sweep would take were it its own: old test copies,
// restore staging, a thread folder set aside, verification folders, trash
// and a stale temporary file. Planted outside the program's folders (behind
// a link at some level), or in a root others can write, none of it is the
// program's, so nothing of it may go, move or be renamed.
TEST(Leftovers, StartupSweepTouchesNothingOutsideItsOwnFolders) {
  const std::string uid = std::to_string(::geteuid());
  struct Link {
    std::string at, to;  // relative to the test folder; `to` taken as it is when relative
  };
  struct Case {
    std::string title;
    std::string victim;  // where the leftover-like folders are
    std::vector<Link> links;
    mode_t mode = 0;           // given to the victim folder when set
    bool other_owner = false;  // the victim folder belongs to uid 65534
    bool refused = true;       // the log says a root was not swept
  } cases[] = {
      {"a committed sessions folder that is a link out",
       "victim2",
       {{"ws/.quendal/sessions", "../../victim2"}}},
      {"a committed .quendal folder that is a link out", "vq/sessions", {{"ws/.quendal", "../vq"}}},
      {"a thread folder that is a link out",
       "victim",
       {{"ws/.quendal/sessions/proj", "../../../victim"}},
       0,
       false,
       false},
      {"another user's link in the temp folder",
       "victim",
       {{"tmp/quendal-verify-" + uid, "../victim"}}},
      {"a link as the application's verification folder", "victim", {{"app/verify", "../victim"}}},
      {"a sessions folder others can write", "ws/.quendal/sessions", {}, 0777},
      {"a temp root others can write", "tmp/quendal-verify-" + uid, {}, 0777},
      {"a temp root of another user", "tmp/quendal-verify-" + uid, {}, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    testutil::TempDir dir;
    testutil::ScopedEnv tmpdir("TMPDIR", dir.Mkdir("tmp"));
    const std::string app = dir.Mkdir("app");
    const std::string ws = dir.Mkdir("ws");
    dir.Mkdir("ws/.quendal");
    if (c.links.empty() || c.links[0].at != "ws/.quendal") dir.Mkdir("ws/.quendal/sessions");
    const std::string victim = dir.Mkdir(c.victim);
    for (const auto& l : c.links) {
      ::rmdir(dir.Sub(l.at).c_str());
      ASSERT_EQ(::symlink(l.to.c_str(), dir.Sub(l.at).c_str()), 0) << l.at;
    }
    for (const char* rel :
         {"proj/test-copy-data/results.db", "test-copy-old/x",
          ".myproj..restore-abc123/session.json", ".notes..restore-abcdef..old/session.json",
          "trash-photos/p.jpg", "verify-dead/lock", ".photos.db.tmp-0123abcd",
          ".package-stage-abc123/data.bin", "sessions/.package-unpack-0a1b2c/x"}) {
      dir.Write(c.victim + "/" + rel, "theirs");
    }
    dir.Mkdir(c.victim + "/verify-old/sub");
    dir.Mkdir(c.victim + "/verify-nolock");
    for (const char* rel : {"proj/test-copy-data", "test-copy-old", "verify-old", "verify-nolock",
                            ".photos.db.tmp-0123abcd"}) {
      testutil::Backdate(victim + "/" + rel, 3 * 3600);
    }
    if (c.mode) ASSERT_EQ(::chmod(victim.c_str(), c.mode), 0);
    if (c.other_owner && ::chown(victim.c_str(), 65534, 65534) != 0) {
      continue;  // only root can hand a folder to another user
    }
    const std::string listing = "cd " + victim + " && find . -printf '%p %y\\n' | LC_ALL=C sort";
    const std::string before = testutil::Sh(listing);

    testing::internal::CaptureStderr();
    Sweeper sweeper(StartupKinds(app, ws), {.lock_path = LockPathIn(app)});
    sweeper.Start();
    sweeper.Wait();
    std::string log = testing::internal::GetCapturedStderr();

    EXPECT_EQ(testutil::Sh(listing), before) << log;
    EXPECT_EQ(log.find("removed"), std::string::npos) << log;
    EXPECT_EQ(log.find("leftovers: not sweeping") != std::string::npos, c.refused) << log;
  }
}

// The sweep runs on a task of its own: it waits while another server
// sweeps, and a stop ends it wherever it is.
TEST(Leftovers, SweepWaitsForAnotherServerAndStops) {
  testutil::TempDir dir;
  const std::string lock_path = dir.Sub("sweep.lock");
  int other = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX), 0);

  std::atomic<bool> started{false}, stopped{false};
  std::vector<Kind> kinds = {{"blocking", [&](const core::ContextPtr& ctx) -> size_t {
                                started = true;
                                ctx->Wait();
                                stopped = true;
                                return 0;
                              }}};
  testutil::StderrCapture err;
  Sweeper sweeper(kinds, {.lock_path = lock_path, .lock_poll = std::chrono::milliseconds(1)});
  sweeper.Start();
  ASSERT_TRUE(testutil::Eventually([&] {
    return err.Text().find("another server is sweeping; waiting for it") != std::string::npos;
  }));
  EXPECT_FALSE(started);
  ::close(other);
  ASSERT_TRUE(testutil::Eventually([&] { return started.load(); }));
  sweeper.Stop();
  EXPECT_TRUE(stopped);
}

}  // namespace
}  // namespace leftovers
