/*
 * Runs the monitor against a small fake /proc and workspace in a temporary folder, so readings are
 * known and can be changed between samples. The tests cover what a quick sample refreshes, the
 * normalising of limits, and how sampling ends with its context.
 */
#include "internal/quendaldesktop/resources/monitor.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "internal/shared/testutil/testutil.h"

namespace resources {
namespace {

class MonitorTest : public ::testing::Test {
 protected:
  MonitorTest() {
    // ParseProcStat needs at least four numbers after "cpu", and ParseMeminfo needs MemTotal.
    dir_.Write("proc/stat", "cpu  1 0 1 10 0 0 0 0\n");
    dir_.Write("proc/meminfo", "MemTotal: 1000 kB\nMemFree: 500 kB\n");
    dir_.Write("ws/a.txt", std::string(10, 'a'));
    dir_.Mkdir("app");
  }
  Probes probes() const {
    // The CPU probe waits this long between its two reads, so a short interval keeps the tests
    // fast.
    return Probes{.proc_root = dir_.Sub("proc"), .cpu_interval = std::chrono::milliseconds(1)};
  }
  testutil::TempDir dir_;
};

TEST_F(MonitorTest, QuickSamplesKeepFolderSizesUntilTheNextScan) {
  Monitor m(dir_.Sub("app"), probes());
  m.SetPaths("", dir_.Sub("ws"));
  EXPECT_EQ(m.Collect().workspace_bytes, 10);  // the first sample is full

  dir_.Write("ws/b.txt", std::string(5, 'b'));
  dir_.Write("proc/meminfo", "MemTotal: 2000 kB\nMemFree: 500 kB\n");
  Snapshot quick = m.Collect();
  EXPECT_EQ(quick.workspace_bytes, 10);  // folder sizes from the last full sample
  EXPECT_EQ(quick.memory_total, 2000u * 1024);
  // A quick sample does not fill in the name, so this one survives from the first sample.
  EXPECT_EQ(quick.os, "linux");

  // Errors of a quick sample replace the old ones; a clean one keeps them.
  ::unlink(dir_.Sub("proc/meminfo").c_str());
  // Just the memory probe fails; CPU and disk still work.
  ASSERT_EQ(m.Collect().errors.size(), 1u);
  dir_.Write("proc/meminfo", "MemTotal: 2000 kB\nMemFree: 500 kB\n");
  EXPECT_EQ(m.Collect().errors.size(), 1u);

  // With a period of zero the next sample is full, finds 10 + 5 bytes and replaces the old errors
  // too.
  m.SetFolderScanEvery(std::chrono::nanoseconds::zero());
  Snapshot full = m.Collect();
  EXPECT_EQ(full.workspace_bytes, 15);
  EXPECT_TRUE(full.errors.empty());
  EXPECT_EQ(m.Snapshot(), full);
}

TEST_F(MonitorTest, LimitsAreNormalised) {
  Monitor m(dir_.Sub("app"), probes());
  EXPECT_EQ(m.Limits(), DefaultLimits());
  Limits l;
  l.max_cpu_percent = 60;
  m.SetLimits(l);
  EXPECT_EQ(m.Limits().max_cpu_percent, 60);
  EXPECT_EQ(m.Limits().profile, "balanced");
  EXPECT_EQ(m.Limits().max_context_size, 8192);
}

TEST_F(MonitorTest, RunSamplesUntilCancelled) {
  Monitor m(dir_.Sub("app"), probes());
  m.SetPaths("", dir_.Sub("ws"));
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  std::thread t([&, ctx = ctx] { m.Run(ctx, std::chrono::hours(1)); });
  // The first sample comes at once, without waiting for a tick.
  EXPECT_TRUE(testutil::Eventually([&] { return !m.Snapshot().os.empty(); }));
  // The name and the folder sizes are published under one lock, so a reader that sees the name
  // sees the size.
  EXPECT_EQ(m.Snapshot().workspace_bytes, 10);
  cancel();
  t.join();  // returns without waiting for the hour
}

TEST_F(MonitorTest, SampleCutShortIsDropped) {
  Monitor m(dir_.Sub("app"),
            Probes{.proc_root = dir_.Sub("proc"), .cpu_interval = std::chrono::hours(1)});
  m.SetPaths("", dir_.Sub("ws"));
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  cancel();
  // Nothing was sampled before, so the stored snapshot is still the empty one; the hour-long
  // interval is not waited out.
  EXPECT_EQ(m.Collect(ctx), Snapshot{});
}

}  // namespace
}  // namespace resources
