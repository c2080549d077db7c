#include "internal/quendaldesktop/jobdrain/job_runners.h"

namespace quendaldesktop::jobdrain {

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
  if (it != holders_.end() && it->second == docs::JobHolder::kClient) holders_.erase(it);
}

docs::JobHolder JobRunners::Holder(const std::string& job_id) const {
  std::lock_guard lock(mu_);
  auto it = holders_.find(job_id);
  return it == holders_.end() ? docs::JobHolder::kNone : it->second;
}

docs::JobLiveFn JobRunners::Live() const {
  return [this](const docs::Job& job) { return Holder(job.id); };
}

void JobRunners::Recover(docs::Session& record, bool prune) {
  record.RecoverAbandonedRunning(kJobMaxRun, Live());
  for (const auto& job : record.jobs) {
    if (job.status != "running") ReleaseClient(job.id);
  }
  record.RecoverStaleRunning(kJobStaleGrace, Live());
  if (prune) record.PruneFinishedJobs(kJobPruneAge);
}

}  // namespace quendaldesktop::jobdrain
