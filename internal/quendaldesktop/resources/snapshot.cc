/*
 * Builds a sample of the machine and turns it into JSON. SampleSystem runs the CPU, memory and
 * disk probes one after another, and Collect adds the system names, the CPU count and the folder
 * sizes. Every probe goes through Shielded, so a failing one leaves its fields at zero and adds a
 * line to the errors while the later ones still run.
 */
#include "internal/quendaldesktop/resources/snapshot.h"

#include <exception>

#include "internal/quendaldesktop/resources/limits.h"
#include "internal/quendaldesktop/resources/probes.h"
#include "internal/shared/jsonutil/json.h"

namespace resources {

std::string_view GoOS() { return "linux"; }

// Chosen by the compiler's target macros, so it names the build and not the host: a 32-bit x86
// build on a 64-bit kernel reports "386".
std::string_view GoArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return "ppc64le";
#elif defined(__s390x__)
  return "s390x";
#else
  return "unknown";
#endif
}

namespace {

// Runs one probe; an error or an escaping exception becomes a line in
// `errors`, and the sample goes on.
template <typename Fn>
void Shielded(Snapshot& s, std::string_view name, Fn&& probe) {
  try {
    if (auto st = probe(); !st) s.errors.push_back(std::string(name) + ": " + st.error().message());
  } catch (...) {
    s.errors.push_back(std::string(name) + ": panic");
  }
}

}  // namespace

Snapshot SampleSystem(const std::string& app_dir, const Probes& probes,
                      const core::ContextPtr& ctx) {
  Snapshot s;
  Shielded(s, "cpu", [&]() -> core::Status {
    // TRY returns from the lambda, not from SampleSystem, so an error ends this probe alone.
    s.cpu_percent = TRY(CPUPercent(probes.proc_root, probes.cpu_interval, ctx));
    return {};
  });
  Shielded(s, "memory", [&]() -> core::Status {
    Memory m = TRY(ReadMemory(probes.proc_root));
    s.memory_total = m.total;
    s.memory_used = m.used;
    s.memory_available = m.available;
    return {};
  });
  Shielded(s, "disk", [&]() -> core::Status {
    Disk d = TRY(DiskUsage(diskCheckPath(app_dir)));
    s.disk_total = d.total;
    s.disk_used = d.used;
    s.disk_available = d.available;
    return {};
  });
  return s;
}

Snapshot Collect(const std::string& app_dir, const std::string& models_dir,
                 const std::string& workspace, const Probes& probes, const core::ContextPtr& ctx) {
  // Runs before the folder walks, so their own load stays out of the CPU reading.
  Snapshot s = SampleSystem(app_dir, probes, ctx);
  s.os = std::string(GoOS());
  s.arch = std::string(GoArch());
  s.logical_cpus = LogicalCPUs();
  // A walk stopped by the context returns a partial sum and adds no error, so callers that can
  // cancel must check the context, as Monitor::Collect does.
  if (!models_dir.empty()) s.models_bytes = dirSize(models_dir, ctx);
  if (!workspace.empty()) s.workspace_bytes = dirSize(workspace, ctx);
  if (!app_dir.empty()) s.app_data_bytes = dirSize(app_dir, ctx);
  return s;
}

nlohmann::ordered_json ToJson(const Snapshot& s) {
  // An ordered object keeps the keys in the order they are put.
  return jsonutil::Object()
      .Put("os", s.os)
      .Put("arch", s.arch)
      .Put("logicalCpus", s.logical_cpus)
      .Put("cpuPercent", s.cpu_percent)
      .Put("memoryTotalBytes", s.memory_total)
      .Put("memoryUsedBytes", s.memory_used)
      .Put("memoryAvailableBytes", s.memory_available)
      .Put("diskTotalBytes", s.disk_total)
      .Put("diskUsedBytes", s.disk_used)
      .Put("diskAvailableBytes", s.disk_available)
      .Put("modelsBytes", s.models_bytes)
      .Put("workspaceBytes", s.workspace_bytes)
      .Put("appDataBytes", s.app_data_bytes)
      .PutOmitEmpty("errors", s.errors);
}

}  // namespace resources
