/*
 * Runs the runtime records against real processes, with sleep standing in for both servers and
 * runtimes. The tests first pin down what counts as a living process, then which recorded runtimes
 * are ended and which records stay, and last how a Manager uses the records from start to stop and
 * on the next start. A gone server is made by reading a sleeper's identity while it lives and then
 * killing it, in that order.
 */
#include "internal/quendaldesktop/llama/record.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "internal/quendaldesktop/llama/llama.h"
#include "internal/quendaldesktop/llama/testsupport.h"
#include "internal/shared/core/files.h"
#include "internal/shared/process/process.h"
#include "internal/shared/testutil/testutil.h"

namespace llama {
namespace {

// Sleeps for ten minutes, longer than a test needs it; the caller has to kill it and wait for it.
process::Child Sleeper() {
  process::Spec s;
  s.path = "/bin/sleep";
  s.argv = {"sleep", "600"};
  auto c = process::Spawn(s);
  EXPECT_TRUE(c) << c.error().message();
  return std::move(*c);
}

size_t Records(const std::string& dir) {
  // The folder is made only with the first record, and directory_iterator would throw on a missing
  // one.
  if (!std::filesystem::exists(dir)) return 0;
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir),
                                           std::filesystem::directory_iterator()));
}

TEST(RuntimeRecords, IdentityOfLivingProcessesOnly) {
  auto self = IdentityOf(::getpid());
  ASSERT_TRUE(self);
  EXPECT_EQ(self->pid, ::getpid());
  EXPECT_GT(self->start_ticks, 0u);
  EXPECT_FALSE(self->boot_id.empty());
  EXPECT_EQ(self->exe, *core::RealPath("/proc/self/exe"));
  process::Child c = Sleeper();
  auto child = IdentityOf(c.pid());
  ASSERT_TRUE(child);
  EXPECT_EQ(child->exe, *core::RealPath("/bin/sleep"));
  c.SignalGroup(SIGKILL);
  c.Wait();
  // Once waited for, the process has no entry in /proc, so its pid has no identity.
  EXPECT_FALSE(IdentityOf(c.pid()));
  EXPECT_FALSE(IdentityOf(0));
}

// Only a recorded runtime whose server is gone, and which is still the very
// process that was recorded, is ended; records of gone servers are dropped.
TEST(RuntimeRecords, EndOrphansOfGoneServersOnly) {
  testutil::TempDir dir;
  process::Child gone = Sleeper();
  // Must be read before the kill, as an ended process yields nullopt.
  const ProcessIdentity gone_server = *IdentityOf(gone.pid());
  gone.SignalGroup(SIGKILL);
  gone.Wait();
  const ProcessIdentity living_server = *IdentityOf(::getpid());

  struct Case {
    std::string name;
    bool server_gone;
    bool same_runtime;  // the recorded start time is the runtime's own
    bool want_ended;
    bool want_record_kept;
  } cases[] = {
      {"orphan of a gone server", true, true, true, false},
      {"pid reused by another process", true, false, false, false},
      {"runtime of a server that still runs", false, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own folder, so the count at the end is 0 or 1 for that case alone.
    const std::string records = dir.Sub(c.name);
    process::Child runtime = Sleeper();
    const testutil::KnownProcess known = testutil::Know(runtime.pid());
    ProcessIdentity recorded = *IdentityOf(runtime.pid());
    // One tick is enough to make it another process, although pid, boot and executable still
    // match.
    if (!c.same_runtime) recorded.start_ticks += 1;
    // Two separate objects share only the folder, as an earlier and a later start would, so the
    // second knows the runtime from its file alone.
    RuntimeRecords(records).AddFor(c.server_gone ? gone_server : living_server, recorded);
    auto ended = RuntimeRecords(records).EndOrphans();
    EXPECT_EQ(ended, c.want_ended ? std::vector<pid_t>{runtime.pid()} : std::vector<pid_t>{});
    if (c.want_ended) {
      // EndOrphans only sends the signal, so the end of the process has to be polled for.
      EXPECT_TRUE(testutil::Eventually([&] { return !testutil::ProcessAlive(known); }));
    } else {
      EXPECT_TRUE(testutil::ProcessAlive(known));
    }
    EXPECT_EQ(Records(records), c.want_record_kept ? 1u : 0u);
    runtime.SignalGroup(SIGKILL);
    runtime.Wait();
  }
  // An unreadable record is dropped.
  dir.Write("broken/llama-1-2.json", "{nope");
  // The file name fits the pattern of a record, so the file is taken up, fails to parse and is
  // removed without ending anything.
  EXPECT_TRUE(RuntimeRecords(dir.Sub("broken")).EndOrphans().empty());
  EXPECT_EQ(Records(dir.Sub("broken")), 0u);
}

// The supervisor records its runtime while it runs, and a new supervisor
// over the same folder ends a runtime that an earlier one left behind.
TEST(RuntimeRecords, TheSupervisorRecordsAndReclaims) {
  testutil::TempDir dir;
  const std::string records = dir.Sub("runtime");
  const std::string model = dir.Write("m.gguf", "fake weights");
  Options opts;
  opts.timings = testing::FastTimings();
  opts.record_dir = records;
  {
    Manager m(opts);
    RuntimeConfig cfg;
    cfg.BinaryPath = testing::FakeServerPath();
    cfg.ModelPath = model;
    cfg.Port = testing::FreeLoopbackPort();
    ASSERT_TRUE(m.Start(core::Context::Background(), cfg));
    EXPECT_EQ(Records(records), 1u);
    m.Stop(core::Context::Background());
    // Checked while the manager still exists: stopping the runtime drops the record, not the
    // manager's destruction.
    EXPECT_EQ(Records(records), 0u);
  }

  // A runtime left behind by a server that is gone.
  process::Child gone = Sleeper();
  const ProcessIdentity gone_server = *IdentityOf(gone.pid());
  gone.SignalGroup(SIGKILL);
  gone.Wait();
  process::Child orphan = Sleeper();
  RuntimeRecords(records).AddFor(gone_server, *IdentityOf(orphan.pid()));
  const testutil::KnownProcess known = testutil::Know(orphan.pid());
  // Creating the manager is enough to reclaim the orphan; Start is not called on it.
  Manager next(opts);
  EXPECT_TRUE(testutil::Eventually([&] { return !testutil::ProcessAlive(known); }));
  EXPECT_EQ(Records(records), 0u);
  auto logs = next.Status(core::Context::Background()).Logs;
  ASSERT_FALSE(logs.empty());
  EXPECT_EQ(logs[0], "system: ended llama-server (pid " + std::to_string(orphan.pid()) +
                         ") left running by an earlier start");
  // The orphan is a child of this test, so it is collected here after the manager has killed it.
  orphan.Wait();
}

}  // namespace
}  // namespace llama
