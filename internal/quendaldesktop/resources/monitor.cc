/*
 * Holds the latest sample and the current limits under a reader-writer lock, with a second mutex
 * that admits one sample at a time. Collect copies the paths under the shared lock, probes with
 * that lock released, then publishes under the exclusive lock. Run repeats Collect on a fixed
 * period.
 */
#include "internal/quendaldesktop/resources/monitor.h"

namespace resources {

Monitor::Monitor(std::string app_dir, Probes probes)
    : app_dir_(std::move(app_dir)), probes_(std::move(probes)), limits_(DefaultLimits()) {}

void Monitor::SetPaths(const std::string& models_dir, const std::string& workspace) {
  std::unique_lock lock(mu_);
  models_dir_ = models_dir;
  workspace_ = workspace;
}

void Monitor::SetLimits(const resources::Limits& limits) {
  std::unique_lock lock(mu_);
  limits_ = limits.Normalize();
}

resources::Limits Monitor::Limits() const {
  std::shared_lock lock(mu_);
  return limits_;
}

resources::Snapshot Monitor::Snapshot() const {
  std::shared_lock lock(mu_);
  return snap_;
}

void Monitor::SetFolderScanEvery(std::chrono::nanoseconds every) {
  std::unique_lock lock(mu_);
  folder_scan_every_ = every;
}

resources::Snapshot Monitor::Collect(const core::ContextPtr& ctx) {
  std::lock_guard sample(sample_mu_);
  std::string models, ws;
  bool full = true;
  // Taken before the probes, so the folder-scan period counts from the start of a full sample.
  auto now = std::chrono::steady_clock::now();
  {
    std::shared_lock lock(mu_);
    models = models_dir_;
    ws = workspace_;
    full = !last_folder_scan_ || now - *last_folder_scan_ >= folder_scan_every_;
  }

  // The probes and the folder walk run without the lock.
  resources::Snapshot fresh = full ? resources::Collect(app_dir_, models, ws, probes_, ctx)
                                   : SampleSystem(app_dir_, probes_, ctx);

  std::unique_lock lock(mu_);
  // A cut-short sample may hold partial folder sizes. Leaving last_folder_scan_ alone keeps a due
  // full scan due.
  if (ctx->Done()) return snap_;
  if (full) {
    snap_ = std::move(fresh);
    last_folder_scan_ = now;
  } else {
    // Copied field by field, because a quick sample leaves the names and folder sizes empty and
    // assigning it whole would wipe them.
    snap_.cpu_percent = fresh.cpu_percent;
    snap_.memory_total = fresh.memory_total;
    snap_.memory_used = fresh.memory_used;
    snap_.memory_available = fresh.memory_available;
    snap_.disk_total = fresh.disk_total;
    snap_.disk_used = fresh.disk_used;
    snap_.disk_available = fresh.disk_available;
    if (!fresh.errors.empty()) snap_.errors = std::move(fresh.errors);
  }
  return snap_;
}

void Monitor::Run(const core::ContextPtr& ctx, std::chrono::nanoseconds interval) {
  if (interval <= std::chrono::nanoseconds::zero()) interval = kSampleEvery;
  if (ctx->Done()) return;
  Collect(ctx);
  // A fixed period, as a ticker keeps it, however long a sample took.
  auto next = std::chrono::steady_clock::now() + interval;
  while (!ctx->WaitUntil(next)) {
    Collect(ctx);
    next += interval;
    auto now = std::chrono::steady_clock::now();
    // With a 10 s interval, a sample due at 20 that ends at 35 is followed by one at 45, not by a
    // burst of late ones.
    if (next < now) next = now + interval;  // a ticker drops missed ticks
  }
}

}  // namespace resources
