// The background monitor every App owns: the latest machine sample and the
// current limits. Samples come every 10 seconds; the folder walks, the
// expensive part, at most once a minute.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "internal/quendaldesktop/resources/limits.h"
#include "internal/quendaldesktop/resources/snapshot.h"
#include "internal/shared/core/context.h"

namespace resources {

inline constexpr std::chrono::seconds kSampleEvery{10};
inline constexpr std::chrono::seconds kFolderScanEvery{60};

class Monitor {
 public:
  explicit Monitor(std::string app_dir, Probes probes = {});
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // The folders measured besides the application directory ("" for none).
  // A change shows at the next full sample.
  void SetPaths(const std::string& models_dir, const std::string& workspace);
  // Stores the limits normalised.
  void SetLimits(const resources::Limits& limits);
  resources::Limits Limits() const;
  // The latest sample.
  resources::Snapshot Snapshot() const;

  // Takes a sample now and returns the updated snapshot: a full one when
  // none was taken yet or the last is older than the folder-scan period,
  // else a quick one (CPU, memory and disk, keeping the folder sizes). One
  // sample at a time; readers of Limits and Snapshot never wait for the
  // probes or the walk. A sample cut short by the context is dropped.
  resources::Snapshot Collect(const core::ContextPtr& ctx = core::Context::Background());

  // Samples at once and then every `interval` (10 s when not positive)
  // until the context ends.
  void Run(const core::ContextPtr& ctx, std::chrono::nanoseconds interval);

  void SetFolderScanEvery(std::chrono::nanoseconds every);

 private:
  const std::string app_dir_;
  const Probes probes_;

  std::mutex sample_mu_;  // one sample at a time; taken before mu_
  mutable std::shared_mutex mu_;
  std::string models_dir_;
  std::string workspace_;
  resources::Snapshot snap_;
  resources::Limits limits_;
  std::optional<std::chrono::steady_clock::time_point> last_folder_scan_;
  std::chrono::nanoseconds folder_scan_every_ = kFolderScanEvery;
};

}  // namespace resources
