/*
 * Keeps one process-wide table of who holds which job, guarded by a mutex, and consults it when a
 * record's job queue is recovered.
 */
#include "internal/quendaldesktop/job_runners.h"

namespace quendaldesktop {

JobRunners& JobRunners::Get() {
  static auto* table = new JobRunners();  // lives as long as the process
  return *table;
}

void JobRunners::Hold(const std::string& job_id, docs::JobHolder holder) {
  std::lock_guard lock(mu_);
  holders_[job_id] = holder;
}

void JobRunners::Release(const std::string& job_id) {
  std::lock_guard lock(mu_);
  holders_.erase(job_id);
}

void JobRunners::ReleaseClient(const std::string& job_id) {
  std::lock_guard lock(mu_);
  auto it = holders_.find(job_id);
  // A hold of another kind, such as the drain's, stays in place.
  if (it != holders_.end() && it->second == docs::JobHolder::kClient) holders_.erase(it);
}

docs::JobHolder JobRunners::Holder(const std::string& job_id) const {
  std::lock_guard lock(mu_);
  auto it = holders_.find(job_id);
  return it == holders_.end() ? docs::JobHolder::kNone : it->second;
}

docs::JobLiveFn JobRunners::Live() const {
  // Captures this and locks mu_ when called, so it must not outlive the table or run with mu_
  // held.
  return [this](const docs::Job& job) { return Holder(job.id); };
}

void RecoverJobQueue(docs::Session& record, bool prune) {
  JobRunners& runners = JobRunners::Get();
  record.RecoverAbandonedRunning(kJobMaxRun, runners.Live());
  // Runs between the two recoveries, so the second no longer sees client holds on this record's
  // jobs that aren't running.
  for (const auto& job : record.jobs) {
    if (job.status != "running") runners.ReleaseClient(job.id);
  }
  record.RecoverStaleRunning(kJobStaleGrace, runners.Live());
  if (prune) record.PruneFinishedJobs(kJobPruneAge);
}

}  // namespace quendaldesktop
