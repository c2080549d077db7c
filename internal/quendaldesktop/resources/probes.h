// The three system probes and the folder walk behind a sample.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/shared/core/context.h"
#include "internal/shared/core/error.h"

namespace resources {

// Aggregate CPU time of the "cpu" line of /proc/stat, in clock ticks.
struct CPUTimes {
  uint64_t total = 0;
  uint64_t idle = 0;  // idle and waiting for I/O
};
core::Result<CPUTimes> ParseProcStat(std::string_view text);
// Busy percent between two readings, 0 to 100; 0 when no time passed.
double CPUPercentBetween(const CPUTimes& a, const CPUTimes& b);
// Busy percent over `interval`, reading <proc_root>/stat twice.
core::Result<double> CPUPercent(const std::string& proc_root, std::chrono::milliseconds interval,
                                const core::ContextPtr& ctx);

struct Memory {
  uint64_t total = 0;
  uint64_t used = 0;
  uint64_t available = 0;
};
// Total from MemTotal, available from MemAvailable (free + buffers + cache
// on kernels without it), used as free(1) counts it: total minus free,
// buffers and cache (page cache plus reclaimable slab).
core::Result<Memory> ParseMeminfo(std::string_view text);
core::Result<Memory> ReadMemory(const std::string& proc_root);

struct Disk {
  uint64_t total = 0;
  uint64_t used = 0;
  uint64_t available = 0;  // free to unprivileged users
};
core::Result<Disk> DiskUsage(const std::string& path);

// The folder whose volume the disk probe measures: the application
// directory (the home folder when it is empty or "."), created when
// missing, else its nearest existing parent.
std::string diskCheckPath(const std::string& app_dir);

// Bytes of every entry below `root` that is not a directory, symbolic links
// counted as themselves and never followed. Folders named ".git", "dist",
// "node_modules" or "vendor" are skipped with all they hold, the starting
// folder included; unreadable entries are skipped; a missing folder is 0.
// Stops early when the context ends.
int64_t dirSize(const std::string& root, const core::ContextPtr& ctx);

}  // namespace resources
