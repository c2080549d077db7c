// The user's resource limits, the three named profiles, the pressure
// warnings, and the local runtime's context size and thread count derived
// from the limits.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "internal/quendaldesktop/config/config.h"
#include "internal/shared/core/error.h"

namespace resources {

struct Snapshot;

inline constexpr std::string_view kBalanced = "balanced";
inline constexpr std::string_view kConservative = "conservative";
inline constexpr std::string_view kPerformance = "performance";
// The context size used when no positive limit is set.
inline constexpr int64_t kDefaultContextSize = 8192;

// Every key always present in JSON.
struct Limits {
  std::string profile;                  // "profile"
  int64_t max_parallel_loops = 0;       // "maxParallelLoops"
  int64_t max_cpu_percent = 0;          // "maxCpuPercent": warn above
  int64_t max_memory_percent = 0;       // "maxMemoryPercent": warn above
  int64_t llama_threads = 0;            // "llamaThreads": 0 lets the runtime choose
  int64_t max_context_size = 0;         // "maxContextSize" in tokens
  double max_model_storage_gb = 0;      // "maxModelStorageGb", GB of 1024^3 bytes
  int64_t max_command_concurrent = 0;   // "maxCommandConcurrent"
  bool block_loops_on_battery = false;  // "blockLoopsOnBattery"

  // Non-positive numbers (except llamaThreads) take the defaults and an
  // empty profile becomes "balanced"; there are no upper bounds.
  Limits Normalize() const;
  bool operator==(const Limits&) const = default;
};

Limits DefaultLimits();

Limits LimitsFromConfig(const config::ResourcesConfig& rc);
config::ResourcesConfig ConfigFromLimits(const Limits& l);

// Logical CPUs available to the process, counted once at start.
int LogicalCPUs();

// The named profile for a machine with `total_memory` bytes and `cpus`
// logical CPUs. The name is matched exactly; any other name gets the
// balanced numbers under that name.
Limits ProfileLimits(std::string_view name, uint64_t total_memory, int cpus = LogicalCPUs());

// "conservative" up to 8 GiB (and for an unknown 0), "performance" from
// 32 GiB, "balanced" between.
std::string RecommendedProfile(uint64_t total_memory);

// The warnings for a sample under the limits, in a fixed order; empty when
// nothing is exceeded (a value equal to its limit is not).
std::vector<std::string> Pressure(const Limits& limits, const Snapshot& snap);

// The requested context size, capped by the limit (8192 when no positive
// limit is set); a non-positive request gets the cap.
int64_t EffectiveContextSize(const Limits& limits, int64_t requested);
// The runtime's thread count; 0 lets the runtime choose.
int64_t EffectiveThreads(const Limits& limits);

nlohmann::ordered_json ToJson(const Limits& l);
core::Status FromJson(const nlohmann::ordered_json& j, Limits& l);

}  // namespace resources
