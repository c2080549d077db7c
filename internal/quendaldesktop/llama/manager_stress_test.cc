// Starts, stops and status reads from several threads at once against real
// fake servers (also run under ThreadSanitizer): no deadlock, no lost task,
// and the runtime ends stopped with nothing left running.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/quendaldesktop/llama/llama.h"
#include "internal/quendaldesktop/llama/ports.h"
#include "internal/quendaldesktop/llama/testsupport.h"

namespace llama {
namespace {

using namespace std::chrono_literals;

TEST(ManagerStress, ConcurrentStartsStopsAndStatusReads) {
  testutil::TempDir dir;
  std::vector<std::string> models = {dir.Write("a.json", "{}"),
                                     dir.Write("b.json", R"({"loadMs": 100})"),
                                     dir.Write("c.json", R"({"mode": "early-exit"})")};
  Options opts;
  opts.timings = testing::FastTimings();
  opts.timings.stop_grace = 2s;
  int port = testing::FreeLoopbackPort();
  auto ctx = core::Context::Background();
  std::atomic<int> pids_seen{0};
  {
    Manager m(opts);
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 6; ++i) {
          RuntimeConfig cfg;
          cfg.BinaryPath = testing::FakeServerPath();
          cfg.ModelPath = models[(t + i) % models.size()];
          cfg.Port = port;
          EXPECT_TRUE(m.Start(ctx, cfg));
          RuntimeStatus s = m.Status(ctx);
          if (s.PID > 0) ++pids_seen;
          (void)m.WaitUntilReady(ctx, 300ms);
          if ((t + i) % 3 == 0) m.Stop(ctx);
        }
      });
    }
    threads.clear();
    m.Stop(ctx);
    RuntimeStatus s = m.Status(ctx);
    EXPECT_EQ(s.Status, "stopped");
    EXPECT_EQ(s.PID, 0);
  }
  EXPECT_GT(pids_seen.load(), 0);
  // No runtime of ours is left on the port. Another program may have taken
  // the port while it was free between starts (tests run side by side), so
  // a listener counts only when it is the runtime we started.
  for (const PortHolder& h : ListenersOnPort(port).holders) {
    EXPECT_FALSE(IsOwnRuntime(h, {RealPath(testing::FakeServerPath())}))
        << "pid " << h.pid << " (" << h.exe << ") still listens on " << port;
  }
}

}  // namespace
}  // namespace llama
