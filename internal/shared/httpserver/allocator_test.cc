#include "internal/shared/httpserver/allocator.h"

#include <gtest/gtest.h>

#include <sstream>

#include "internal/shared/core/context.h"
#include "internal/shared/process/process.h"
#include "internal/shared/testutil/testutil.h"

namespace httpserver {
namespace {

struct Burst {
  long before = 0, peak = 0, after = 0;  // resident anonymous KiB
};

// A burst of `threads` threads holding `kib` each at once, in a process of
// its own (arenas made by this test program's own threads would decide
// otherwise), and the give-back after it.
Burst RunBurst(int threads, int kib) {
  process::Spec spec;
  spec.path = testutil::BinaryDir() + "/internal/shared/httpserver/httpserver_alloc_burst";
  spec.argv = {spec.path, std::to_string(threads), std::to_string(kib)};
  auto got = process::RunCapture(core::Context::Background(), spec);
  Burst b;
  EXPECT_TRUE(got) << spec.path;
  if (!got) return b;
  EXPECT_EQ(got->exit_code, 0) << got->stderr_data;
  std::istringstream(got->stdout_data) >> b.before >> b.peak >> b.after;
  return b;
}

// What a burst of connection threads took is given back once it has
// passed, however the threads shared out the allocator.
TEST(Allocator, MemoryOfABurstOfThreadsIsGivenBack) {
  for (int threads : {8, 64, 256}) {
    SCOPED_TRACE(threads);
    const int kib = 48 * 1024 / threads;  // 48 MiB in all
    Burst b = RunBurst(threads, kib);
    EXPECT_GT(b.peak - b.before, 40 * 1024) << "the burst did not happen";
    EXPECT_LT(b.after - b.before, 1024) << b.before << " " << b.peak << " " << b.after;
  }
}

}  // namespace
}  // namespace httpserver
