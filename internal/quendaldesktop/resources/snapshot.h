// One sample of the machine: CPU, memory and disk from the kernel (/proc and
// statvfs), and the sizes of the models folder, the workspace and the
// application directory.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "internal/shared/core/context.h"

namespace resources {

struct Snapshot {
  std::string os;                   // "os": "linux"
  std::string arch;                 // "arch": processor names as Go spells them
  int64_t logical_cpus = 0;         // "logicalCpus"
  double cpu_percent = 0;           // "cpuPercent": busy over the sample interval
  uint64_t memory_total = 0;        // "memoryTotalBytes"
  uint64_t memory_used = 0;         // "memoryUsedBytes"
  uint64_t memory_available = 0;    // "memoryAvailableBytes"
  uint64_t disk_total = 0;          // "diskTotalBytes": volume of the app directory
  uint64_t disk_used = 0;           // "diskUsedBytes"
  uint64_t disk_available = 0;      // "diskAvailableBytes"
  int64_t models_bytes = 0;         // "modelsBytes"
  int64_t workspace_bytes = 0;      // "workspaceBytes"
  int64_t app_data_bytes = 0;       // "appDataBytes"
  std::vector<std::string> errors;  // "errors", omitted when empty
  bool operator==(const Snapshot&) const = default;
};

// Where the probes read from; tests point them at fixtures.
struct Probes {
  std::string proc_root = "/proc";
  std::chrono::milliseconds cpu_interval{200};
};

// The operating system and processor names of this build ("linux",
// "amd64", "arm64", ...).
std::string_view GoOS();
std::string_view GoArch();

// CPU, memory and disk only (the quick sample). `os`, `arch`, the CPU count
// and the folder sizes stay empty. Ends early, with what it has, when the
// context ends.
Snapshot SampleSystem(const std::string& app_dir, const Probes& probes,
                      const core::ContextPtr& ctx);

// A full sample: the system probes plus the size of each folder that is not
// empty. Never fails; probe failures are listed in `errors`.
Snapshot Collect(const std::string& app_dir, const std::string& models_dir,
                 const std::string& workspace, const Probes& probes = {},
                 const core::ContextPtr& ctx = core::Context::Background());

nlohmann::ordered_json ToJson(const Snapshot& s);

}  // namespace resources
