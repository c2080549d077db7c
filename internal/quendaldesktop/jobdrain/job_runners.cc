/*
 * Keeps a mutex-guarded table of who runs each job and uses it to recover a thread's jobs. Hold
 * writes an entry, BeginClientTurn marks a client's entry as begun, and the function from Live
 * reads both to judge holders for Recover.
 */
#include "internal/quendaldesktop/jobdrain/job_runners.h"

namespace quendaldesktop::jobdrain {

void JobRunners::Hold(const std::string& job_id, docs::JobHolder holder) {
  std::lock_guard lock(mu_);
  // Replaces any earlier entry, so a repeated hold restarts the clock and clears begun.
  holders_[job_id] = Entry{holder, Clock::now(), false};
}

void JobRunners::Release(const std::string& job_id) {
  std::lock_guard lock(mu_);
  holders_.erase(job_id);
}

void JobRunners::ReleaseClient(const std::string& job_id) {
  std::lock_guard lock(mu_);
  auto it = holders_.find(job_id);
  if (it != holders_.end() && it->second.holder == docs::JobHolder::kClient) holders_.erase(it);
}

bool JobRunners::BeginClientTurn(const std::string& job_id) {
  std::lock_guard lock(mu_);
  auto it = holders_.find(job_id);
  if (it == holders_.end() || it->second.holder != docs::JobHolder::kClient || it->second.begun) {
    return false;
  }
  it->second.begun = true;
  return true;
}

docs::JobHolder JobRunners::Holder(const std::string& job_id) const {
  std::lock_guard lock(mu_);
  auto it = holders_.find(job_id);
  return it == holders_.end() ? docs::JobHolder::kNone : it->second.holder;
}

docs::JobLiveFn JobRunners::Live() const {
  // Captures this, so the function must not outlive the table; it locks mu_ itself, so callers
  // must not hold it.
  return [this](const docs::Job& job) {
    std::lock_guard lock(mu_);
    auto it = holders_.find(job.id);
    if (it == holders_.end()) return docs::JobHolder::kNone;
    const Entry& e = it->second;
    // With a 30 s limit, an unbegun claim counts at 29 s but not at 30 s; a begun one never
    // expires here.
    if (e.holder == docs::JobHolder::kClient && !e.begun &&
        Clock::now() - e.since >= client_turn_start_) {
      // The client went away between its claim and its turn.
      return docs::JobHolder::kNone;
    }
    return e.holder;
  };
}

void JobRunners::Recover(docs::Session& record, bool prune, const docs::JobProof& proof) {
  record.RecoverAbandonedRunning(kJobMaxRun, Live(), proof);
  record.RecoverStaleRunning(kJobStaleGrace, Live(), proof);
  // Must follow both recoveries, to see the statuses they leave.
  for (const auto& job : record.jobs) {
    if (job.status != "running") ReleaseClient(job.id);
  }
  if (prune) record.PruneFinishedJobs(kJobPruneAge);
}

void JobRunners::SetClientTurnStart(std::chrono::milliseconds limit) {
  std::lock_guard lock(mu_);
  client_turn_start_ = limit;
}

}  // namespace quendaldesktop::jobdrain
