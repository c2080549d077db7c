/*
 * Builds resource limits from the config, a named profile or JSON, and derives warnings and
 * runtime settings from them. Normalize is the common step: both config conversions and Pressure
 * go through it, so they accept unset numbers. ProfileLimits and the JSON functions do not, and
 * the two Effective functions apply their own fallback. The only shared state is the CPU count,
 * taken once at start.
 */
#include "internal/quendaldesktop/resources/limits.h"

#include <fmt/core.h>
#include <sched.h>
#include <unistd.h>

#include "internal/quendaldesktop/resources/snapshot.h"
#include "internal/shared/jsonutil/json.h"

namespace resources {
namespace {

// A double, so that sizes keep their fraction: 8.5 GiB counts as more than 8.
constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

// Asks for the affinity mask first, since a process may be confined to fewer CPUs than are online.
// The online count is the fallback, and 1 is the floor, so callers never see zero.
int CountCPUs() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

// Set during static initialization; a later change of the affinity mask is not noticed.
const int kLogicalCPUs = CountCPUs();

}  // namespace

// Fixed numbers that ignore the machine, unlike the balanced profile, which picks threads and
// context size by hardware. Normalize takes its replacements from here, so each number it replaces
// must stay positive.
Limits DefaultLimits() {
  return Limits{
      .profile = std::string(kBalanced),
      .max_parallel_loops = 1,
      .max_cpu_percent = 85,
      .max_memory_percent = 85,
      .llama_threads = 0,
      .max_context_size = kDefaultContextSize,
      .max_model_storage_gb = 50,
      .max_command_concurrent = 1,
      .block_loops_on_battery = true,
  };
}

// Works on a copy. A CPU limit of 0 or -5 becomes 85, while 250 stays 250. The thread count passes
// through even when negative, and a false battery flag stays false although the default is true.
Limits Limits::Normalize() const {
  const Limits d = DefaultLimits();
  Limits out = *this;
  if (out.profile.empty()) out.profile = d.profile;
  if (out.max_parallel_loops <= 0) out.max_parallel_loops = d.max_parallel_loops;
  if (out.max_cpu_percent <= 0) out.max_cpu_percent = d.max_cpu_percent;
  if (out.max_memory_percent <= 0) out.max_memory_percent = d.max_memory_percent;
  if (out.max_context_size <= 0) out.max_context_size = d.max_context_size;
  if (out.max_model_storage_gb <= 0) out.max_model_storage_gb = d.max_model_storage_gb;
  if (out.max_command_concurrent <= 0) out.max_command_concurrent = d.max_command_concurrent;
  return out;
}

Limits LimitsFromConfig(const config::ResourcesConfig& rc) {
  return Limits{
      .profile = rc.profile,
      .max_parallel_loops = rc.max_parallel_loops,
      .max_cpu_percent = rc.max_cpu_percent,
      .max_memory_percent = rc.max_memory_percent,
      .llama_threads = rc.llama_threads,
      .max_context_size = rc.max_context_size,
      .max_model_storage_gb = rc.max_model_storage_gb,
      .max_command_concurrent = rc.max_command_concurrent,
      .block_loops_on_battery = rc.block_loops_on_battery,
  }
      .Normalize();
}

// Normalizes before storing, so the config holds the values really in force and loading them again
// changes nothing.
config::ResourcesConfig ConfigFromLimits(const Limits& in) {
  Limits l = in.Normalize();
  return config::ResourcesConfig{
      .profile = l.profile,
      .max_parallel_loops = l.max_parallel_loops,
      .max_cpu_percent = l.max_cpu_percent,
      .max_memory_percent = l.max_memory_percent,
      .llama_threads = l.llama_threads,
      .max_context_size = l.max_context_size,
      .max_model_storage_gb = l.max_model_storage_gb,
      .max_command_concurrent = l.max_command_concurrent,
      .block_loops_on_battery = l.block_loops_on_battery,
  };
}

int LogicalCPUs() { return kLogicalCPUs; }

Limits ProfileLimits(std::string_view name, uint64_t total_memory, int cpus) {
  double gib = static_cast<double>(total_memory) / kGiB;
  std::string n(name);
  // profile, parallel loops, CPU %, memory %, runtime threads, context size,
  // model storage GB, concurrent commands, block loops on battery
  if (name == kConservative) {
    // Three CPUs are enough for the second thread; with one or two, a single thread is used.
    return Limits{n, 1, 70, 75, cpus >= 3 ? 2 : 1, 4096, 20, 1, true};
  }
  if (name == kPerformance) {
    // Zero threads leaves the choice to the runtime. The larger context needs a full 32 GiB: a
    // machine reporting 31.5 gets 16384.
    return Limits{n, 2, 95, 92, 0, gib >= 32 ? 32768 : 16384, 100, 2, false};
  }
  // 8 or more CPUs give 4 threads, 4 to 7 give 2, and fewer give 1.
  int64_t threads = cpus >= 8 ? 4 : cpus >= 4 ? 2 : 1;
  return Limits{n, 1, 85, 85, threads, gib >= 16 ? 16384 : 8192, 50, 1, true};
}

std::string RecommendedProfile(uint64_t total_memory) {
  double gib = static_cast<double>(total_memory) / kGiB;
  if (gib <= 8) return std::string(kConservative);
  if (gib >= 32) return std::string(kPerformance);
  return std::string(kBalanced);
}

std::vector<std::string> Pressure(const Limits& in, const Snapshot& s) {
  // Without this an unset limit of 0 would warn at nearly any load.
  Limits l = in.Normalize();
  std::vector<std::string> out;
  // Compares the exact value but prints a rounded one, so 85.3 against 85 reads "CPU at 85% (limit
  // 85%)".
  if (s.cpu_percent > static_cast<double>(l.max_cpu_percent)) {
    out.push_back(fmt::format("CPU at {:.0f}% (limit {}%)", s.cpu_percent, l.max_cpu_percent));
  }
  // A total of 0 would otherwise be a division by zero, so the memory check is skipped.
  if (s.memory_total > 0) {
    double pct = 100.0 * static_cast<double>(s.memory_used) / static_cast<double>(s.memory_total);
    if (pct > static_cast<double>(l.max_memory_percent)) {
      out.push_back(fmt::format("Memory at {:.0f}% (limit {}%)", pct, l.max_memory_percent));
    }
  }
  if (l.max_model_storage_gb > 0 && s.models_bytes > 0) {
    // The cap in bytes: 50 GB becomes 53687091200.
    auto cap = static_cast<int64_t>(l.max_model_storage_gb * kGiB);
    if (s.models_bytes > cap) {
      out.push_back(fmt::format("Model storage over {:.0f} GB cap", l.max_model_storage_gb));
    }
  }
  return out;
}

// With a cap of 8192, a request for 4096 is kept, while 0 and 100000 both give 8192.
int64_t EffectiveContextSize(const Limits& l, int64_t requested) {
  int64_t cap = l.max_context_size > 0 ? l.max_context_size : kDefaultContextSize;
  if (requested > 0 && requested <= cap) return requested;
  return cap;
}

// Negative counts can get this far because Normalize leaves them alone; here they become 0.
int64_t EffectiveThreads(const Limits& l) { return l.llama_threads < 0 ? 0 : l.llama_threads; }

// Writes the values as they are. The keys must match those in FromJson, or a field is lost on the
// way back.
nlohmann::ordered_json ToJson(const Limits& l) {
  return jsonutil::Object()
      .Put("profile", l.profile)
      .Put("maxParallelLoops", l.max_parallel_loops)
      .Put("maxCpuPercent", l.max_cpu_percent)
      .Put("maxMemoryPercent", l.max_memory_percent)
      .Put("llamaThreads", l.llama_threads)
      .Put("maxContextSize", l.max_context_size)
      .Put("maxModelStorageGb", l.max_model_storage_gb)
      .Put("maxCommandConcurrent", l.max_command_concurrent)
      .Put("blockLoopsOnBattery", l.block_loops_on_battery);
}

// Writes straight into `l` and fills in no defaults, so zeros or negatives from the JSON remain
// until Normalize is called. The status is read once, after the last field.
core::Status FromJson(const nlohmann::ordered_json& j, Limits& l) {
  jsonutil::ObjectReader r(j);
  r("profile", l.profile)("maxParallelLoops", l.max_parallel_loops)(
      "maxCpuPercent", l.max_cpu_percent)("maxMemoryPercent", l.max_memory_percent)(
      "llamaThreads", l.llama_threads)("maxContextSize", l.max_context_size)(
      "maxModelStorageGb", l.max_model_storage_gb)(
      "maxCommandConcurrent", l.max_command_concurrent)("blockLoopsOnBattery",
                                                        l.block_loops_on_battery);
  return r.status();
}

}  // namespace resources
