/*
 * Checks how resource limits are normalised, carried to and from the configuration, derived from a
 * profile name with the machine's memory and CPU count, and compared with a sample. The tests call
 * free functions on plain values and share no state, so they can run in any order. Most of the
 * numbers sit on a threshold or one step beside it, which fixes whether a comparison includes its
 * boundary.
 */
#include "internal/quendaldesktop/resources/limits.h"

#include <gtest/gtest.h>

#include "internal/quendaldesktop/resources/snapshot.h"
#include "internal/shared/jsonutil/json.h"

namespace resources {
namespace {

// Unsigned 64-bit, so products such as 64 * kGiB do not overflow a 32-bit int.
constexpr uint64_t kGiB = 1ull << 30;

TEST(Limits, NormalizeAndConfigRoundTrip) {
  // A body with only a zero CPU limit and no profile: defaults for every
  // non-positive number, threads and the battery flag as given.
  Limits saved;
  ASSERT_TRUE(jsonutil::Unmarshal(R"({"maxCpuPercent":0,"profile":""})", saved));
  Limits n = saved.Normalize();
  Limits want = DefaultLimits();
  // The defaults block loops on battery, but a missing boolean key cannot be told from false, so
  // the flag stays off here while the numbers are filled in.
  want.block_loops_on_battery = false;
  EXPECT_EQ(n, want);

  // No upper bounds; negative threads pass through Normalize.
  Limits big = DefaultLimits();
  big.max_cpu_percent = 500;
  big.llama_threads = -3;
  EXPECT_EQ(big.Normalize().max_cpu_percent, 500);
  EXPECT_EQ(big.Normalize().llama_threads, -3);
  // Normalize keeps the -3, so code that needs a usable thread count has to go through
  // EffectiveThreads, which turns it into 0.
  EXPECT_EQ(EffectiveThreads(big), 0);

  // Settings without a resources object read back as the defaults.
  EXPECT_EQ(LimitsFromConfig(config::Default().resources), DefaultLimits());
  EXPECT_EQ(LimitsFromConfig(ConfigFromLimits(saved)), n);
  EXPECT_EQ(ConfigFromLimits(Limits{}).profile, "balanced");

  // Compared as text, so the order of the keys is fixed as well as their values.
  EXPECT_EQ(jsonutil::Marshal(ToJson(DefaultLimits())),
            R"({"profile":"balanced","maxParallelLoops":1,"maxCpuPercent":85,)"
            R"("maxMemoryPercent":85,"llamaThreads":0,"maxContextSize":8192,)"
            R"("maxModelStorageGb":50,"maxCommandConcurrent":1,"blockLoopsOnBattery":true})");
}

TEST(Limits, Profiles) {
  // Rows pair up around the steps. A tenth of a GiB below 32 halves the performance context to
  // 16384. Balanced threads go 1, 2, 2, 4 for 3, 4, 7 and 8 CPUs, and conservative ones go from 1
  // to 2 between 2 and 3 CPUs.
  struct Case {
    std::string name;
    uint64_t memory;
    int cpus;
    int64_t threads;
    int64_t context;
    int64_t cpu_limit;
    bool block_on_battery;
  } cases[] = {
      {"performance", 32 * kGiB, 8, 0, 32768, 95, false},
      {"performance", 32 * kGiB - (kGiB / 10), 8, 0, 16384, 95, false},
      {"conservative", 64 * kGiB, 2, 1, 4096, 70, true},
      {"conservative", 64 * kGiB, 3, 2, 4096, 70, true},
      {"balanced", 8 * kGiB, 3, 1, 8192, 85, true},
      {"balanced", 16 * kGiB, 4, 2, 16384, 85, true},
      {"balanced", 16 * kGiB, 7, 2, 16384, 85, true},
      {"balanced", 16 * kGiB, 8, 4, 16384, 85, true},
      {"Performance", 64 * kGiB, 8, 4, 16384, 85, true},  // exact names only
      {"", 4 * kGiB, 1, 1, 8192, 85, true},
  };
  for (const auto& c : cases) {
    Limits l = ProfileLimits(c.name, c.memory, c.cpus);
    std::string label = c.name + "/" + std::to_string(c.memory) + "/" + std::to_string(c.cpus);
    // The name is kept as given even when it is unknown and the balanced numbers are used.
    EXPECT_EQ(l.profile, c.name) << label;
    EXPECT_EQ(l.llama_threads, c.threads) << label;
    EXPECT_EQ(l.max_context_size, c.context) << label;
    EXPECT_EQ(l.max_cpu_percent, c.cpu_limit) << label;
    EXPECT_EQ(l.block_loops_on_battery, c.block_on_battery) << label;
  }
}

TEST(Limits, RecommendedProfile) {
  // Exactly 8 GiB is still conservative and one byte more is balanced, while exactly 32 GiB is
  // already performance.
  struct Case {
    uint64_t memory;
    std::string want;
  } cases[] = {
      {0, "conservative"},         {8 * kGiB, "conservative"}, {8 * kGiB + 1, "balanced"},
      {32 * kGiB - 1, "balanced"}, {32 * kGiB, "performance"},
  };
  for (const auto& c : cases) EXPECT_EQ(RecommendedProfile(c.memory), c.want) << c.memory;
}

TEST(Limits, PressureWarnings) {
  Limits l = DefaultLimits();  // 85% CPU, 85% memory, 50 GB models
  // A value equal to its limit gives no warning. Percentages are rounded for display: 91.6 shows
  // as 92, and 904 of 1000 is 90.4 and shows as 90. The storage cap counts 2^30 bytes per GB, so a
  // single byte over 50 of them warns.
  struct Case {
    std::string name;
    Snapshot snap;
    std::vector<std::string> want;
  } cases[] = {
      {"all at their limits",
       {.cpu_percent = 85,
        .memory_total = 100,
        .memory_used = 85,
        .models_bytes = 50 * int64_t(kGiB)},
       {}},
      {"unknown memory total", {.memory_total = 0, .memory_used = 99}, {}},
      {"everything over",
       {.cpu_percent = 91.6,
        .memory_total = 1000,
        .memory_used = 904,
        .models_bytes = 50 * int64_t(kGiB) + 1},
       {"CPU at 92% (limit 85%)", "Memory at 90% (limit 85%)", "Model storage over 50 GB cap"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Pressure(l, c.snap), c.want) << c.name;
  // The limits are normalised first: an empty record warns as the defaults.
  EXPECT_EQ(Pressure(Limits{}, Snapshot{.cpu_percent = 86}),
            std::vector<std::string>{"CPU at 86% (limit 85%)"});
}

TEST(Limits, EffectiveContextSize) {
  Limits l = DefaultLimits();
  l.max_context_size = 4096;
  EXPECT_EQ(EffectiveContextSize(l, 2048), 2048);
  EXPECT_EQ(EffectiveContextSize(l, 4096), 4096);
  // The limit caps a larger request, and a request of 0 takes the limit itself.
  EXPECT_EQ(EffectiveContextSize(l, 8192), 4096);
  EXPECT_EQ(EffectiveContextSize(l, 0), 4096);
  // A limit of 0 falls back to the default of 8192, which then caps 100000 and also replaces -1.
  l.max_context_size = 0;
  EXPECT_EQ(EffectiveContextSize(l, 100000), 8192);
  EXPECT_EQ(EffectiveContextSize(l, -1), 8192);
}

}  // namespace
}  // namespace resources
