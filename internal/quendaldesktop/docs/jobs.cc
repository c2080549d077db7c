// The job queue of one thread record: enqueue, claim, complete, cancel,
// recovery of jobs whose runner went away, and pruning. Nothing here touches
// a file; callers read and save the record under the thread lock. Only jobs
// the program can show it queued (JobProof) are started, claimed, requeued
// or failed: a job that came with the folder stays as it is until the user
// answers the question about it.
#include <algorithm>
#include <optional>

#include "internal/quendaldesktop/docs/session.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/core/timefmt.h"
#include "internal/shared/core/uuid.h"
#include "internal/shared/jsonutil/json.h"

namespace docs {
namespace {

constexpr std::string_view kQueued = "queued";
constexpr std::string_view kRunning = "running";

constexpr auto kDefaultMaxRun = std::chrono::minutes(20);
constexpr auto kDefaultGrace = std::chrono::seconds(3);

std::optional<core::SystemTime> ReadTime(std::string_view text) {
  if (core::TrimSpace(text).empty()) return std::nullopt;
  auto t = core::ParseRFC3339(core::TrimSpace(text));
  if (!t) return std::nullopt;
  return *t;
}

// A time stamp from the same clock as the cut-offs, written like Now().
std::string Stamp(core::SystemTime t) { return core::FormatRFC3339(t, /*utc=*/true); }

Job* FindJob(std::vector<Job>& jobs, std::string_view id) {
  for (auto& j : jobs) {
    if (j.id == id) return &j;
  }
  return nullptr;
}

constexpr std::string_view kJobKind = "job";

// What a job's proof covers: everything that decides what running it does,
// and where it stands. Stamps and errors are left out.
std::string proofContent(const Job& job) {
  jsonutil::Json j = jsonutil::Json::array();
  j.push_back(job.id);
  j.push_back(job.kind);
  j.push_back(job.status);
  j.push_back(job.text);
  j.push_back(job.mode);
  j.push_back(job.step);
  j.push_back(job.agent_id);
  j.push_back(job.images);
  j.push_back(job.user_at);
  j.push_back(job.resume);
  return jsonutil::Marshal(j);
}

}  // namespace

bool JobProof::Ours(std::string_view thread_id, const Job& job) const {
  return proofs_.Holds(kJobKind, thread_id, proofContent(job), job.proof);
}

void JobProof::Prove(std::string_view thread_id, Job& job) const {
  job.proof = proofs_.Make(kJobKind, thread_id, proofContent(job));
}

std::string JobProof::QuestionKey(std::string_view thread_id, const Job& job) {
  return provenance::QuestionKey(kJobKind, thread_id, proofContent(job));
}

bool IsActiveJob(const Job& job) { return job.status == kQueued || job.status == kRunning; }

Job* Session::EnqueueJob(const EnqueueJobInput& input, const JobProof& proof) {
  Job job;
  job.id = core::NewUUID();
  job.kind = core::TrimSpaceCopy(input.kind);
  if (job.kind.empty()) job.kind = "chat";
  job.status = std::string(kQueued);
  job.text = core::TrimSpaceCopy(input.text);
  job.mode = core::TrimSpaceCopy(input.mode);
  job.step = core::TrimSpaceCopy(input.step);
  job.agent_id = core::TrimSpaceCopy(input.agent_id);
  job.images = input.images;  // the job keeps its own copy
  std::string now = Now();
  job.user_at = core::TrimSpaceCopy(input.user_at);
  if (job.user_at.empty()) job.user_at = now;
  job.created_at = now;
  job.resume = input.resume;
  proof.Prove(this->id, job);
  jobs.push_back(std::move(job));
  updated_at = now;
  return &jobs.back();
}

core::Result<Job*> Session::ClaimNextJobWhere(const std::function<bool(const Job&)>& accept,
                                              const JobProof& proof) {
  // A job that came with the folder saying "running" runs nowhere.
  for (const auto& j : jobs) {
    if (j.status == kRunning && proof.Ours(id, j)) return core::Fail(ErrJobBusy);
  }
  for (auto& j : jobs) {
    if (j.status != kQueued) continue;
    if (!proof.Ours(id, j)) {
      provenance::LogInert(
          "the queued job " + core::GoQuote(j.id) + " of the thread " + core::GoQuote(id),
          "is not run");
      continue;
    }
    if (accept) {
      Job copy = j;
      if (!accept(copy)) continue;
    }
    std::string now = Now();
    j.status = std::string(kRunning);
    j.started_at = now;
    proof.Prove(id, j);
    updated_at = now;
    return &j;
  }
  return static_cast<Job*>(nullptr);
}

core::Result<Job*> Session::CompleteJob(std::string_view id, std::string_view status,
                                        std::string_view error_text, const JobProof& proof) {
  Job* job = FindJob(jobs, core::TrimSpace(id));
  if (!job) return core::Fail(ErrJobNotFound);
  if (job->status != kRunning || !proof.Ours(this->id, *job)) {
    return core::Fail(ErrJobNotRunning);
  }
  std::string_view st = core::TrimSpace(status);
  std::string final_status;
  if (st == "done" || st == "error" || st == "cancelled") {
    final_status = std::string(st);
  } else if (st.empty()) {
    final_status = "done";
  } else {
    // An unknown word ("failed", "aborted") comes from a runner that did not
    // succeed; recording it as done would show a failure as success.
    final_status = "error";
  }
  std::string now = Now();
  job->status = final_status;
  job->ended_at = now;
  job->error = core::TrimSpaceCopy(error_text);
  updated_at = now;
  return job;
}

core::Result<Job*> Session::CancelQueuedJob(std::string_view id, const JobProof& proof) {
  Job* job = FindJob(jobs, core::TrimSpace(id));
  if (!job) return core::Fail(ErrJobNotFound);
  const bool from_folder = IsActiveJob(*job) && !proof.Ours(this->id, *job);
  if (job->status != kQueued && !from_folder) return core::Fail(ErrJobNotQueued);
  std::string now = Now();
  job->status = "cancelled";
  job->ended_at = now;
  updated_at = now;
  return job;
}

int Session::CancelAllQueued() {
  std::string now = Now();
  int n = 0;
  for (auto& j : jobs) {
    if (j.status != kQueued) continue;
    j.status = "cancelled";
    j.ended_at = now;
    ++n;
  }
  if (n > 0) updated_at = now;
  return n;
}

int Session::RecoverAbandonedRunning(std::chrono::nanoseconds max_run, const JobLiveFn& live,
                                     const JobProof& proof) {
  if (max_run <= std::chrono::nanoseconds::zero()) max_run = kDefaultMaxRun;
  core::SystemTime now = core::Now();
  auto cutoff = now - std::chrono::duration_cast<core::SystemTime::duration>(max_run);
  int n = 0;
  for (auto& j : jobs) {
    if (j.status != kRunning) continue;
    if (live && live(j) == JobHolder::kDrain) continue;
    if (!proof.Ours(id, j)) continue;
    auto started = ReadTime(j.started_at);
    if (!started || !(*started < cutoff)) continue;
    j.status = "error";
    j.ended_at = Stamp(now);
    j.error = "job timed out (no response from runner)";
    j.started_at.clear();
    ++n;
  }
  if (n > 0) updated_at = Stamp(now);
  return n;
}

void Session::RecoverStaleRunning(std::chrono::nanoseconds grace, const JobLiveFn& live,
                                  const JobProof& proof) {
  if (grace <= std::chrono::nanoseconds::zero()) grace = kDefaultGrace;
  core::SystemTime now = core::Now();
  auto cutoff = now - std::chrono::duration_cast<core::SystemTime::duration>(grace);
  for (auto& j : jobs) {
    if (j.status != kRunning) continue;
    if (live && live(j) != JobHolder::kNone) continue;
    if (!proof.Ours(id, j)) continue;
    auto started = ReadTime(j.started_at);
    if (started && !(*started < cutoff)) continue;
    j.status = std::string(kQueued);
    j.started_at.clear();
    proof.Prove(id, j);
    updated_at = Stamp(now);
  }
}

void Session::PruneFinishedJobs(std::chrono::nanoseconds max_age) {
  if (max_age <= std::chrono::nanoseconds::zero()) return;
  core::SystemTime now = core::Now();
  auto cutoff = now - std::chrono::duration_cast<core::SystemTime::duration>(max_age);
  auto old_end = std::remove_if(jobs.begin(), jobs.end(), [&](const Job& j) {
    if (IsActiveJob(j)) return false;
    auto ended = ReadTime(j.ended_at);
    return ended && *ended < cutoff;
  });
  if (old_end == jobs.end()) return;
  jobs.erase(old_end, jobs.end());
  updated_at = Stamp(now);
}

core::Result<Job*> Session::AdoptJob(std::string_view job_id, std::string_view key,
                                     const JobProof& proof) {
  Job* job = FindJob(jobs, core::TrimSpace(job_id));
  if (!job) return core::Fail(ErrJobNotFound);
  if (!IsActiveJob(*job) || proof.Ours(id, *job) ||
      JobProof::QuestionKey(id, *job) != core::TrimSpace(key)) {
    return core::Fail(ErrJobChanged);
  }
  job->status = std::string(kQueued);
  job->started_at.clear();
  proof.Prove(id, *job);
  updated_at = Now();
  return job;
}

std::vector<Job> Session::JobsFromFolder(const JobProof& proof) const {
  std::vector<Job> out;
  for (const auto& j : jobs) {
    if (IsActiveJob(j) && !proof.Ours(id, j)) out.push_back(j);
  }
  return out;
}

std::vector<FolderJob> FolderJobsOf(const Session& record, const JobProof& proof) {
  std::vector<FolderJob> out;
  for (const auto& job : record.JobsFromFolder(proof)) {
    out.push_back(FolderJob{job.id, JobProof::QuestionKey(record.id, job)});
  }
  return out;
}

std::vector<Job> Session::ActiveJobs() const {
  std::vector<Job> out;
  for (const auto& j : jobs) {
    if (IsActiveJob(j)) out.push_back(j);
  }
  return out;
}

}  // namespace docs
