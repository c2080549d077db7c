/*
 * Tests the /proc parsers on fixed text, the folder walk and the choice of disk path on temporary
 * trees, and then a whole sample built from a fixture /proc. The disk figures come from the real
 * volume under the temporary folder, so they are checked for plausibility and not for exact
 * values. The other readings are exact, because the fixtures decide them.
 */
#include "internal/quendaldesktop/resources/snapshot.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "internal/quendaldesktop/resources/limits.h"
#include "internal/quendaldesktop/resources/probes.h"
#include "internal/shared/core/files.h"
#include "internal/shared/jsonutil/json.h"
#include "internal/shared/testutil/testutil.h"

namespace resources {
namespace {

// The 50 guest ticks and the cpu0 line are there to be ignored; counting either would push the
// total past 9000.
constexpr const char* kStat =
    "cpu  400 100 300 8000 200 0 0 0 50 0\n"
    "cpu0 200 50 150 4000 100 0 0 0 25 0\n"
    "intr 12345\n";

// MemAvailable is 9000000 kB while free, buffers and cache add up to 8000000, so the test can tell
// which of the two was used.
constexpr const char* kMeminfo =
    "MemTotal:       16000000 kB\n"
    "MemFree:         4000000 kB\n"
    "MemAvailable:    9000000 kB\n"
    "Buffers:          500000 kB\n"
    "Cached:          3000000 kB\n"
    "SwapCached:            0 kB\n"
    "SReclaimable:     500000 kB\n";

TEST(Probes, ParseProcStat) {
  auto t = ParseProcStat(kStat);
  ASSERT_TRUE(t);
  // user..steal; guest is already counted in user.
  EXPECT_EQ(t->total, 9000u);
  // 8000 idle plus 200 waiting for I/O.
  EXPECT_EQ(t->idle, 8200u);
  EXPECT_FALSE(ParseProcStat("intr 1\n"));
  // Four values are enough to pass the length check, so this fails on the "x" itself.
  EXPECT_FALSE(ParseProcStat("cpu 1 x 3 4\n"));

  struct Case {
    CPUTimes a, b;
    double want;
  } cases[] = {
      {{1000, 800}, {2000, 1550}, 25},
      {{1000, 800}, {1000, 800}, 0},  // no time passed
      {{1000, 800}, {1100, 800}, 100},
      {{2000, 800}, {1000, 100}, 0},  // counters went back (hotplug)
  };
  // In the last row the total fell, so the result is 0 before any difference is taken.
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(CPUPercentBetween(c.a, c.b), c.want);
}

TEST(Probes, ParseMeminfo) {
  auto m = ParseMeminfo(kMeminfo);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->total, 16000000ull * 1024);
  EXPECT_EQ(m->available, 9000000ull * 1024);
  EXPECT_EQ(m->used, (16000000ull - 4000000 - 500000 - 3000000 - 500000) * 1024);
  // Old kernels without MemAvailable: free plus buffers and cache.
  auto old = ParseMeminfo("MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 50 kB\nCached: 250 kB\n");
  ASSERT_TRUE(old);
  // 100 + 50 + 250 = 400, with the missing SReclaimable counted as zero; the other 600 of 1000 are
  // used.
  EXPECT_EQ(old->available, 400u * 1024);
  EXPECT_EQ(old->used, 600u * 1024);
  EXPECT_FALSE(ParseMeminfo("MemFree: 1 kB\n"));
}

TEST(Probes, DirSizeSkipsBuildFoldersAndLinks) {
  testutil::TempDir dir;
  dir.Write("ws/a.txt", std::string(100, 'a'));
  dir.Write("ws/src/b.txt", std::string(20, 'b'));
  // The files in skipped folders are large, so counting one by mistake shows plainly in the sum.
  dir.Write("ws/node_modules/big.js", std::string(5000, 'x'));
  dir.Write("ws/src/vendor/lib.go", std::string(5000, 'x'));
  dir.Write("ws/.git/objects/o", std::string(5000, 'x'));
  dir.Write("ws/web/dist/app.js", std::string(5000, 'x'));
  dir.Write("ws/dist", std::string(3, 'd'));  // a file named dist counts
  dir.Write("outside/huge.bin", std::string(9000, 'x'));
  std::string link_target = dir.Sub("outside");
  ASSERT_EQ(::symlink(link_target.c_str(), dir.Sub("ws/link").c_str()), 0);
  // The size of a symbolic link is the length of the path it holds.
  int64_t link_size = static_cast<int64_t>(link_target.size());

  auto ctx = core::Context::Background();
  EXPECT_EQ(dirSize(dir.Sub("ws"), ctx), 100 + 20 + 3 + link_size);
  dir.Write("proj/dist/x.js", std::string(10, 'x'));
  EXPECT_EQ(dirSize(dir.Sub("proj/dist"), ctx), 0);  // the start folder is skipped too
  EXPECT_EQ(dirSize(dir.Sub("missing"), ctx), 0);
  // A context that has ended stops the walk.
  auto [done, cancel] = core::WithCancel(ctx);
  cancel();
  // The context is checked before the first folder is opened, so the sum is 0 and not a partial
  // one.
  EXPECT_EQ(dirSize(dir.Sub("ws"), done), 0);
}

TEST(Probes, DiskCheckPath) {
  testutil::TempDir dir;
  // The application directory is created when missing.
  EXPECT_EQ(diskCheckPath(dir.Sub("app/dir")), dir.Sub("app/dir"));
  EXPECT_TRUE(core::IsDir(dir.Sub("app/dir")));
  // When it cannot be created, its nearest existing parent is measured.
  dir.Write("file", "x");
  // "file" is a regular file, so nothing can be created below it, whatever rights the test runs
  // with. The search climbs past "file/app" and "file" to the temporary folder.
  EXPECT_EQ(diskCheckPath(dir.Sub("file/app")), dir.path());
}

TEST(Collect, SnapshotFromFixtureProc) {
  testutil::TempDir dir;
  dir.Write("proc/stat", kStat);
  dir.Write("proc/meminfo", kMeminfo);
  // The three folders have different sizes, so a mix-up between the fields would fail the test.
  dir.Write("app/config.json", std::string(10, 'c'));
  dir.Write("models/m.gguf", std::string(1000, 'm'));
  dir.Write("ws/main.go", std::string(50, 'w'));
  Probes probes{.proc_root = dir.Sub("proc"), .cpu_interval = std::chrono::milliseconds(1)};

  Snapshot s = Collect(dir.Sub("app"), dir.Sub("models"), dir.Sub("ws"), probes);
  EXPECT_EQ(s.os, "linux");
  EXPECT_EQ(s.arch, GoArch());
  EXPECT_EQ(s.logical_cpus, LogicalCPUs());
  // Both readings are the same, so no ticks passed, which counts as 0 percent and not as an error.
  EXPECT_EQ(s.cpu_percent, 0);  // the fixture does not move
  EXPECT_EQ(s.memory_total, 16000000ull * 1024);
  EXPECT_EQ(s.memory_available, 9000000ull * 1024);
  EXPECT_GT(s.disk_total, 0u);
  EXPECT_GE(s.disk_total, s.disk_available);
  EXPECT_EQ(s.models_bytes, 1000);
  EXPECT_EQ(s.workspace_bytes, 50);
  EXPECT_EQ(s.app_data_bytes, 10);
  EXPECT_TRUE(s.errors.empty());
  auto j = ToJson(s);
  EXPECT_FALSE(j.contains("errors"));
  // The first key shows that insertion order is kept; sorted keys would begin with "appDataBytes".
  EXPECT_EQ(j.begin().key(), "os");

  // Broken probes are listed and the rest of the sample goes on; empty
  // folders are not measured.
  dir.Write("bad/stat", "intr 1\n");
  // This folder has a stat file without a cpu line and no meminfo at all, so two probes fail while
  // the disk probe, which does not use proc_root, succeeds.
  Probes bad{.proc_root = dir.Sub("bad"), .cpu_interval = std::chrono::milliseconds(1)};
  Snapshot b = Collect(dir.Sub("app"), "", "", bad);
  ASSERT_EQ(b.errors.size(), 2u);
  EXPECT_EQ(b.errors[0], "cpu: no cpu line in /proc/stat");
  // Just the prefix is checked, because the rest comes from the failed file read.
  EXPECT_TRUE(b.errors[1].starts_with("memory: ")) << b.errors[1];
  EXPECT_EQ(b.memory_total, 0u);
  EXPECT_GT(b.disk_total, 0u);
  EXPECT_EQ(b.models_bytes, 0);
  EXPECT_EQ(b.app_data_bytes, 10);
  // The errors become a JSON array, not one joined string.
  EXPECT_EQ(jsonutil::Marshal(ToJson(b)["errors"]).front(), '[');
}

}  // namespace
}  // namespace resources
