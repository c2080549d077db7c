// The job queue of one thread record: enqueue, claim, complete, cancel,
// recovery of jobs whose runner went away, and pruning. Nothing here touches
// a file; callers read and save the record under the thread lock. Only jobs
// the program can show it queued (JobProof) are started, claimed, requeued
// or failed: a job that came with the folder stays as it is until the user
// answers the question about it.
#include <algorithm>
#include <optional>

#include "internal/quendaldesktop/docs/session.h"
#include "internal/shared/core/log.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/core/timefmt.h"
#include "internal/shared/core/uuid.h"
#include "internal/shared/jsonutil/json.h"

namespace docs {
namespace {

// These two words are what IsActiveJob goes by. A job with any other status counts as finished, so
// it is never claimed and may be pruned.
constexpr std::string_view kQueued = "queued";
constexpr std::string_view kRunning = "running";

// Both defaults stand in when a caller passes a limit of zero or less.
constexpr auto kDefaultMaxRun = std::chrono::minutes(20);
constexpr auto kDefaultGrace = std::chrono::seconds(3);

// Blank and unreadable text both give nullopt, and each caller decides what that means:
// RecoverAbandonedRunning leaves the job running, RecoverStaleRunning queues it again,
// PruneFinishedJobs keeps it.
std::optional<core::SystemTime> ReadTime(std::string_view text) {
  if (core::TrimSpace(text).empty()) return std::nullopt;
  auto t = core::ParseRFC3339(core::TrimSpace(text));
  if (!t) return std::nullopt;
  return *t;
}

// A time stamp from the same clock as the cut-offs, written like Now().
std::string Stamp(core::SystemTime t) { return core::FormatRFC3339(t, /*utc=*/true); }

// With duplicate ids the first match wins. The pointer leads into the vector, so adding or erasing
// jobs can make it invalid.
Job* FindJob(std::vector<Job>& jobs, std::string_view id) {
  for (auto& j : jobs) {
    if (j.id == id) return &j;
  }
  return nullptr;
}

// Proofs, ledger entries and question keys are all made under this word; with another one, those
// already stored would no longer match.
constexpr std::string_view kJobKind = "job";

// What an earlier version's proof of a job covered.
jsonutil::Json earlierContent(const Job& job) {
  // The order and number of these entries are part of what was proven. Moving, adding or dropping
  // one changes the marshalled text, and the proofs already stored in records stop holding.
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
  return j;
}

// What a job's proof covers: everything that decides what running it does,
// and where it stands. A job without text runs the thread's goal, so the
// goal is part of it then. Stamps and errors are left out.
std::string proofContent(const Session& record, const Job& job) {
  jsonutil::Json j = earlierContent(job);
  // The marker is added even when the goal is left blank, so this content differs from the earlier
  // form for every job. Of relies on that to tell the two kinds of proof apart.
  j.push_back("goal");
  j.push_back(core::TrimSpace(job.text).empty() ? core::TrimSpaceCopy(record.goal) : "");
  return jsonutil::Marshal(j);
}

// The ledger's name of a job: its thread and its id.
std::string ledgerId(std::string_view thread_id, std::string_view job_id) {
  // Thread "t" and job "1" give "t/1", so equal job ids in two threads keep separate entries.
  return std::string(thread_id) + "/" + std::string(job_id);
}

}  // namespace

JobProof::JobProof(provenance::Proofs proofs)
    : proofs_(std::move(proofs)), ledger_(provenance::Ledger::Fresh()) {}

// Decides in two steps: the proof must first match the job's content as it stands now, then the
// ledger says whether that proof is still the latest one. An edit to the text or status alone
// therefore gives kFolder, while an untouched but outdated copy gives kOlder. `ended` is written
// only when the ledger is asked.
JobProof::Origin JobProof::Of(const Session& record, const Job& job, std::string* ended) const {
  if (!proofs_.Holds(kJobKind, record.id, proofContent(record, job), job.proof)) {
    if (proofs_.Holds(kJobKind, record.id, jsonutil::Marshal(earlierContent(job)), job.proof)) {
      return Origin::kEarlier;
    }
    return Origin::kFolder;
  }
  // Without a ledger a matching proof cannot show whether the job has run since, so it is treated
  // as an old copy and not claimed.
  if (!ledger_) return Origin::kOlder;
  using provenance::Ledger;
  const auto look = ledger_->Stand(kJobKind, ledgerId(record.id, job.id), job.proof);
  if (ended) *ended = look.ended;
  switch (look.standing) {
    case Ledger::Standing::kCurrent:
      return Origin::kOurs;
    case Ledger::Standing::kElsewhere:
      return Origin::kElsewhere;
    default:
      // Moved on, ended, or no longer (or never) held by the ledger.
      return Origin::kOlder;
  }
}

// Reads a different field of the ledger's answer than Of does, which is why the recovery methods
// test this in addition to Ours.
bool JobProof::RunsElsewhere(const Session& record, const Job& job) const {
  if (!ledger_ || job.status != "running") return false;
  if (!proofs_.Holds(kJobKind, record.id, proofContent(record, job), job.proof)) return false;
  const auto look = ledger_->Stand(kJobKind, ledgerId(record.id, job.id), job.proof);
  return look.elsewhere;
}

// The caller changes the job first and passes the proof it had before as `from`, because the new
// proof covers the new status. The job gets that proof only once the ledger has taken the move.
// False means the move was not made; an error means the ledger failed.
core::Result<bool> JobProof::Advance(const Session& record, Job& job, std::string_view from) const {
  if (proofs_.empty() || !ledger_) return false;
  const std::string next = proofs_.Make(kJobKind, record.id, proofContent(record, job));
  if (!TRY(ledger_->Move(kJobKind, ledgerId(record.id, job.id), from, next))) return false;
  job.proof = next;
  return true;
}

core::Status JobProof::Prove(const Session& record, Job& job) const {
  if (proofs_.empty() || !ledger_) return core::Fail("nothing here can prove a job");
  const std::string next = proofs_.Make(kJobKind, record.id, proofContent(record, job));
  // Set names no earlier proof, unlike the Move in Advance. An adopted job may have no proof, or
  // one the ledger has moved past, so there is nothing to move from.
  TRY(ledger_->Set(kJobKind, ledgerId(record.id, job.id), next));
  job.proof = next;
  return {};
}

// Only the ledger changes here. Callers write the final status into the record themselves, after
// this has returned true.
core::Result<bool> JobProof::End(const Session& record, const Job& job,
                                 std::string_view outcome) const {
  if (!ledger_) return false;
  return ledger_->Move(kJobKind, ledgerId(record.id, job.id), job.proof, "", outcome);
}

// Works from the ids alone, without a record or a proof. A failure is logged and not returned, so
// a caller cannot tell from here that the end was not written.
void JobProof::EndedHere(std::string_view thread_id, std::string_view job_id,
                         std::string_view outcome) const {
  if (!ledger_) return;
  if (auto st = ledger_->EndMine(kJobKind, ledgerId(thread_id, job_id), outcome); !st) {
    core::Logf("quendal: the end of the job {} of the thread {} is not in {}: {}",
               core::GoQuote(job_id), core::GoQuote(thread_id), ledger_->path(),
               st.error().message());
  }
}

void JobProof::Saved(const Session& record) const {
  if (!ledger_) return;
  for (const auto& j : record.jobs) {
    // Finished jobs are reported as well, since completing or cancelling a job leaves its proof in
    // place.
    if (!j.proof.empty()) ledger_->Saved(kJobKind, ledgerId(record.id, j.id), j.proof);
  }
}

// Built from the same content as the proof, so the key changes with the text, the status or, for a
// job without text, the thread's goal. AdoptJob uses this to refuse an answer about a job that has
// changed.
std::string JobProof::QuestionKey(const Session& record, const Job& job) {
  return provenance::QuestionKey(kJobKind, record.id, proofContent(record, job));
}

bool IsActiveJob(const Job& job) { return job.status == kQueued || job.status == kRunning; }

core::Result<Job*> Session::EnqueueJob(const EnqueueJobInput& input, const JobProof& proof) {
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
  // Must be settled before the proof is made, which covers user_at but not created_at.
  if (job.user_at.empty()) job.user_at = now;
  job.created_at = now;
  job.resume = input.resume;
  // Proving comes before the job joins the queue, so a failure leaves the record untouched. The
  // empty `from` says that there is no earlier proof.
  if (!TRY(proof.Advance(*this, job, ""))) return core::Fail("the job could not be proven");
  jobs.push_back(std::move(job));
  updated_at = now;
  return &jobs.back();
}

namespace {

// Moves the job `j` of `record` on as `change` says, only when the ledger
// takes the move; the job stays as it was otherwise. A ledger that cannot
// be written is logged.
bool MoveOn(Session& record, Job& j, const JobProof& proof,
            const std::function<void(Job&)>& change) {
  // The change is tried on a copy. Made in place, a refused move would leave a new status beside a
  // proof of the old one, and the job would then look as if it came with the folder.
  Job next = j;
  change(next);
  auto moved = proof.Advance(record, next, j.proof);
  if (!moved) {
    core::Logf("quendal: the job {} of the thread {} stays as it is: {}", core::GoQuote(j.id),
               core::GoQuote(record.id), moved.error().message());
    return false;
  }
  if (!*moved) return false;
  j = std::move(next);
  return true;
}

}  // namespace

// A null pointer inside a successful result means that nothing can be claimed now; ErrJobBusy
// means one of the program's jobs is running. The pointer leads into `jobs`.
core::Result<Job*> Session::ClaimNextJobWhere(const std::function<bool(const Job&)>& accept,
                                              const JobProof& proof) {
  // A job that came with the folder saying "running" runs nowhere; one of
  // ours runs here or in another window.
  for (const auto& j : jobs) {
    if (j.status != kRunning) continue;
    const auto origin = proof.Of(*this, j);
    if (origin == JobProof::Origin::kOurs || origin == JobProof::Origin::kElsewhere) {
      return core::Fail(ErrJobBusy);
    }
  }
  for (auto& j : jobs) {
    if (j.status != kQueued) continue;
    const auto origin = proof.Of(*this, j);
    if (origin != JobProof::Origin::kOurs) {
      const std::string what =
          "the queued job " + core::GoQuote(j.id) + " of the thread " + core::GoQuote(id);
      // A queued job that stands elsewhere is passed over without a log line.
      if (origin == JobProof::Origin::kOlder) {
        provenance::LogOlderCopy(what, "is not run again");
      } else if (origin != JobProof::Origin::kElsewhere) {
        provenance::LogInert(what, "is not run");
      }
      continue;
    }
    if (accept) {
      Job copy = j;
      if (!accept(copy)) continue;
    }
    std::string now = Now();
    Job next = j;
    next.status = std::string(kRunning);
    next.started_at = now;
    auto claimed = proof.Advance(*this, next, j.proof);
    // A ledger failure ends the search, while a lost race only moves on to the next queued job. In
    // both cases the job in the record is unchanged.
    if (!claimed) return std::unexpected(claimed.error());
    // Another window claimed it a moment ago.
    if (!*claimed) continue;
    j = std::move(next);
    updated_at = now;
    return &j;
  }
  return static_cast<Job*>(nullptr);
}

core::Result<Job*> Session::CompleteJob(std::string_view id, std::string_view status,
                                        std::string_view error_text, const JobProof& proof) {
  Job* job = FindJob(jobs, core::TrimSpace(id));
  if (!job) return core::Fail(ErrJobNotFound);
  if (job->status != kRunning || !proof.Ours(*this, *job)) {
    return core::Fail(ErrJobNotRunning);
  }
  std::string_view st = core::TrimSpace(status);
  std::string final_status;
  // The match is exact after trimming: " done " is done, blank is done, but "Done" is recorded as
  // error.
  if (st == "done" || st == "error" || st == "cancelled") {
    final_status = std::string(st);
  } else if (st.empty()) {
    final_status = "done";
  } else {
    // An unknown word ("failed", "aborted") comes from a runner that did not
    // succeed; recording it as done would show a failure as success.
    final_status = "error";
  }
  // The ledger first: an older copy of the record never runs it again.
  if (!TRY(proof.End(*this, *job, final_status))) return core::Fail(ErrJobNotRunning);
  std::string now = Now();
  job->status = final_status;
  job->ended_at = now;
  // Written even when empty, so completing a job clears the error text of an earlier run.
  job->error = core::TrimSpaceCopy(error_text);
  updated_at = now;
  return job;
}

core::Result<Job*> Session::CancelQueuedJob(std::string_view id, const JobProof& proof) {
  Job* job = FindJob(jobs, core::TrimSpace(id));
  if (!job) return core::Fail(ErrJobNotFound);
  // A finished job is given kOurs without asking the ledger. That makes from_folder false, and the
  // status check below then refuses to cancel it.
  const auto origin = IsActiveJob(*job) ? proof.Of(*this, *job) : JobProof::Origin::kOurs;
  const bool from_folder =
      origin != JobProof::Origin::kOurs && origin != JobProof::Origin::kElsewhere;
  if (job->status != kQueued && !from_folder) return core::Fail(ErrJobNotQueued);
  // A job from the folder has no current ledger entry to end, so only the record changes. That
  // also lets the user cancel one that says "running".
  if (!from_folder && !TRY(proof.End(*this, *job, "cancelled"))) {
    return core::Fail(ErrJobNotQueued);
  }
  std::string now = Now();
  job->status = "cancelled";
  job->ended_at = now;
  updated_at = now;
  return job;
}

int Session::CancelAllQueued(const JobProof& proof) {
  // One stamp serves all cancelled jobs and updated_at, so they compare equal.
  std::string now = Now();
  int n = 0;
  for (auto& j : jobs) {
    if (j.status != kQueued) continue;
    if (proof.Ours(*this, j)) {
      auto ended = proof.End(*this, j, "cancelled");
      // A job whose end the ledger did not take stays queued and is not counted.
      if (!ended || !*ended) continue;
    }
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
    // Only a drain holder protects a job from the time limit; one held by a client can still time
    // out.
    if (live && live(j) == JobHolder::kDrain) continue;
    if (!proof.Ours(*this, j) || proof.RunsElsewhere(*this, j)) continue;
    auto started = ReadTime(j.started_at);
    // With a limit of 20 minutes, a job started 21 minutes ago fails and one started 19 minutes
    // ago goes on. Without a readable start its age is unknown, so it is left alone here.
    if (!started || !(*started < cutoff)) continue;
    auto ended = proof.End(*this, j, "error");
    if (!ended || !*ended) continue;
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
    // Any holder protects the job here, unlike in RecoverAbandonedRunning. Without a `live`
    // function every job counts as unheld.
    if (live && live(j) != JobHolder::kNone) continue;
    // Another window runs it: that one ends it or gives it back.
    if (!proof.Ours(*this, j) || proof.RunsElsewhere(*this, j)) continue;
    auto started = ReadTime(j.started_at);
    // A missing or unreadable start counts as stale. With a grace of 3 seconds, a job started 10
    // seconds ago is queued again and one started a second ago is left.
    if (started && !(*started < cutoff)) continue;
    // The job keeps its place in the vector, so it is claimed again before the jobs queued after
    // it.
    if (MoveOn(*this, j, proof, [](Job& next) {
          next.status = std::string(kQueued);
          next.started_at.clear();
        })) {
      updated_at = Stamp(now);
    }
  }
}

void Session::PruneFinishedJobs(std::chrono::nanoseconds max_age) {
  // Zero or less turns pruning off; the recovery methods take a default instead.
  if (max_age <= std::chrono::nanoseconds::zero()) return;
  core::SystemTime now = core::Now();
  auto cutoff = now - std::chrono::duration_cast<core::SystemTime::duration>(max_age);
  auto old_end = std::remove_if(jobs.begin(), jobs.end(), [&](const Job& j) {
    if (IsActiveJob(j)) return false;
    auto ended = ReadTime(j.ended_at);
    // A finished job without a readable end is kept, since its age cannot be told. At a limit of
    // 30 minutes, one that ended 31 minutes ago goes and one that ended 29 minutes ago stays.
    return ended && *ended < cutoff;
  });
  if (old_end == jobs.end()) return;
  // Job pointers handed out earlier may be invalid after this; the order of the remaining jobs is
  // kept.
  jobs.erase(old_end, jobs.end());
  updated_at = Stamp(now);
}

core::Result<Job*> Session::AdoptJob(std::string_view job_id, std::string_view key,
                                     const JobProof& proof) {
  Job* job = FindJob(jobs, core::TrimSpace(job_id));
  if (!job) return core::Fail(ErrJobNotFound);
  const auto origin = IsActiveJob(*job) ? proof.Of(*this, *job) : JobProof::Origin::kOurs;
  // The key is computed afresh from the job as it stands now. Finished jobs count as kOurs above,
  // so they are refused too.
  if (origin == JobProof::Origin::kOurs || origin == JobProof::Origin::kElsewhere ||
      JobProof::QuestionKey(*this, *job) != core::TrimSpace(key)) {
    return core::Fail(ErrJobChanged);
  }
  // Proven on a copy, so that a ledger error leaves the job as it was.
  Job next = *job;
  next.status = std::string(kQueued);
  next.started_at.clear();
  TRY(proof.Prove(*this, next));
  *job = std::move(next);
  updated_at = Now();
  return job;
}

bool Session::ReproveForGoal(std::string_view new_goal, const JobProof& proof) {
  std::vector<size_t> own;
  for (size_t i = 0; i < jobs.size(); ++i) {
    const Job& j = jobs[i];
    // Ownership has to be settled before the goal changes: the proofs of jobs without text cover
    // the old goal and no longer match once the new one is set.
    if (IsActiveJob(j) && core::TrimSpace(j.text).empty() && proof.Ours(*this, j)) own.push_back(i);
  }
  goal = std::string(new_goal);
  bool all = true;
  for (size_t i : own) {
    Job& j = jobs[i];
    // The job itself does not change; the empty change only has its proof made again for the new
    // goal. When this fails the goal stays changed, and false tells the caller that some job kept
    // its old proof.
    if (!MoveOn(*this, j, proof, [](Job&) {})) all = false;
  }
  return all;
}

std::vector<Job> Session::JobsFromFolder(const JobProof& proof) const {
  std::vector<Job> out;
  for (const auto& j : jobs) {
    if (!IsActiveJob(j)) continue;
    const auto origin = proof.Of(*this, j);
    // Jobs that stand elsewhere are the program's own, so the user is not asked about them.
    if (origin != JobProof::Origin::kOurs && origin != JobProof::Origin::kElsewhere) {
      out.push_back(j);
    }
  }
  return out;
}

std::vector<FolderJob> FolderJobsOf(const Session& record, const JobProof& proof) {
  std::vector<FolderJob> out;
  for (const auto& job : record.JobsFromFolder(proof)) {
    std::string ended;
    // Asked again because JobsFromFolder returns only the jobs, not their origin or outcome. An
    // old copy of a job that was completed gives "ran" with ended "done".
    const auto origin = proof.Of(record, job, &ended);
    FolderJob f{job.id, JobProof::QuestionKey(record, job)};
    f.origin = origin == JobProof::Origin::kOlder     ? "ran"
               : origin == JobProof::Origin::kEarlier ? "earlier"
                                                      : "folder";
    f.ended = std::move(ended);
    out.push_back(std::move(f));
  }
  return out;
}

// Returns copies of all queued and running jobs, whatever their origin; changing them does not
// touch the record.
std::vector<Job> Session::ActiveJobs() const {
  std::vector<Job> out;
  for (const auto& j : jobs) {
    if (IsActiveJob(j)) out.push_back(j);
  }
  return out;
}

}  // namespace docs
