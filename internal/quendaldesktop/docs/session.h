// The thread record (`session.json`) and its parts, with the in-memory helpers
// that runs, the job runner and the routes apply to a record before saving it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/quendaldesktop/provenance/ledger.h"
#include "internal/quendaldesktop/provenance/provenance.h"
#include "internal/shared/core/error.h"

namespace jsonutil {
using Json = nlohmann::ordered_json;  // as in jsonutil/json.h, without the full parser
}  // namespace jsonutil

namespace docs {

struct ToolStep {
  std::string tool;
  std::string path;
  bool ok = false;
  std::string preview;
  std::string command;  // the command line of a run_command step
  std::string output;   // what a failed step printed, beside its error
  bool operator==(const ToolStep&) const = default;
};

struct Message {
  std::string role;
  std::string content;
  std::vector<std::string> images;
  std::string at;
  int64_t duration_ms = 0;
  int tool_count = 0;
  std::string subtask;
  std::string kind;
  std::vector<ToolStep> tool_steps;
  std::string error;  // why a chat turn ended without its answer
  bool operator==(const Message&) const = default;
};

struct Step {
  std::string name;
  std::string status;
  std::string summary;
  std::string started_at;
  std::string ended_at;
};

struct Artifact {
  std::string name;
  std::string description;
  std::string at;
};

struct TestResult {
  std::string command;
  int exit_code = 0;
  std::string stdout_text;
  std::string stderr_text;
  bool passed = false;
  std::string at;
};

struct HarnessDecision {
  std::string at;
  std::string code;
  std::string detail;
};

// One element of a thread's job queue. The queue's operations live with the
// job queue; the record only carries the fields.
struct Job {
  std::string id;
  std::string kind;
  std::string status;
  std::string text;
  std::string mode;
  std::string step;
  std::string agent_id;
  std::vector<std::string> images;
  std::string user_at;
  std::string created_at;
  std::string started_at;
  std::string ended_at;
  std::string error;
  bool resume = false;
  // This program's proof that it queued the job, as it now stands, in this
  // thread of this folder (JobProof); a job without one came with the
  // folder.
  std::string proof;
};

// Job queue errors; callers compare with Is(), not with the texts.
inline const core::ErrorKind ErrJobBusy{"a job is already running for this session"};
inline const core::ErrorKind ErrJobNotFound{"job not found"};
inline const core::ErrorKind ErrJobNotQueued{"job is not queued"};
inline const core::ErrorKind ErrJobNotRunning{"job is not running"};
// The job a question about a job that came with the folder named is not
// what the record holds now (or is no longer one to ask about).
inline const core::ErrorKind ErrJobChanged{"the job changed since the question was asked"};

struct Session;

// Tells the jobs this program queued from those that came with the folder,
// and the jobs as they stand now from older copies of them. A job is the
// program's own only while its proof holds (a MAC over everything that
// decides what running it does, the thread's goal too when the job has no
// text of its own) and the ledger of the application's folder holds it in
// that very state (provenance::Ledger): a checkout, pull or restored backup
// of the thread's record never starts again what already ran. The queue's
// operations start, claim, requeue and fail only the program's own jobs and
// move the ledger before the record that shows the move is saved; a job
// that is not its own is left as it is, counts for nothing in the queue and
// waits for the user's answer to a question that names it (AdoptJob). Made
// by the thread store for its folder.
class JobProof {
 public:
  // Whose a job is, as far as the program can tell.
  enum class Origin {
    kOurs,       // the program's, as it stands now
    kElsewhere,  // the program's, being moved by another window right now
    kOlder,      // an older copy of a job of the program's: it moved on, or ended
    kEarlier,    // an earlier version's proof, which tells nothing of what ran since
    kFolder,     // no proof of the program's holds
  };

  // Proves nothing: every job is one that came with the folder.
  JobProof() = default;
  // The proofs of a folder, with a ledger of its own in this process.
  explicit JobProof(provenance::Proofs proofs);
  JobProof(provenance::Proofs proofs, std::shared_ptr<provenance::Ledger> ledger)
      : proofs_(std::move(proofs)), ledger_(std::move(ledger)) {}

  // `ended`, when given, receives how the ledger says the job ended.
  Origin Of(const Session& record, const Job& job, std::string* ended = nullptr) const;
  bool Ours(const Session& record, const Job& job) const {
    return Of(record, job) == Origin::kOurs;
  }
  // A running job of ours that another process (window) runs: that one
  // ends it or gives it back.
  bool RunsElsewhere(const Session& record, const Job& job) const;
  // Proves the job of `record` as it now stands, moving the ledger from the
  // state `from` (its proof before, "" for a new job). False when the job no
  // longer stands there (nothing changed).
  core::Result<bool> Advance(const Session& record, Job& job, std::string_view from) const;
  // Proves the job as it now stands whatever it stood as before: the user's
  // word on it.
  core::Status Prove(const Session& record, Job& job) const;
  // The job of `record` as it stands (`job`, running) ends with `outcome`.
  core::Result<bool> End(const Session& record, const Job& job, std::string_view outcome) const;
  // The job ran to its end in this process, whatever the record says of
  // it now (an older copy may have been put back meanwhile).
  void EndedHere(std::string_view thread_id, std::string_view job_id,
                 std::string_view outcome) const;
  // The record holding these jobs was saved.
  void Saved(const Session& record) const;
  // The key of the question about the job as it now stands.
  static std::string QuestionKey(const Session& record, const Job& job);

 private:
  provenance::Proofs proofs_;
  std::shared_ptr<provenance::Ledger> ledger_;
};

// Who runs a running job in this process: the thread's drain task, a client
// that claimed it, or nobody (its runner went away).
enum class JobHolder { kNone, kDrain, kClient };
using JobLiveFn = std::function<JobHolder(const Job&)>;

// What EnqueueJob is given; texts are trimmed there.
struct EnqueueJobInput {
  std::string kind;
  std::string text;
  std::string mode;
  std::string step;
  std::string agent_id;
  std::vector<std::string> images;
  std::string user_at;
  bool resume = false;
};

// "queued" and "running" jobs are active; every other status is finished.
bool IsActiveJob(const Job& job);

struct Session {
  std::string id;
  std::string created_at;
  std::string updated_at;
  std::string goal;
  std::string agent_id;
  std::string status;
  bool archived = false;
  std::string archived_at;
  std::string thread_memory;
  std::vector<Step> steps;
  std::vector<Message> messages;
  std::vector<Artifact> artifacts;
  std::vector<TestResult> test_results;
  std::vector<Job> jobs;
  std::string failure_code;
  std::optional<ToolStep> last_tool_step;
  std::vector<HarnessDecision> harness_decisions;

  // The job queue, in memory only (jobs.cc). Callers hold the thread lock
  // from the read of the record to its save. A returned job points into
  // `jobs` and stays valid until the list changes.
  // Operations that start or move a job on take the store's JobProof: they
  // act only on the program's own jobs and prove what they change.
  // Fails (nothing queued) when the ledger cannot be written.
  core::Result<Job*> EnqueueJob(const EnqueueJobInput& input, const JobProof& proof);
  // The first queued job of ours that `accept` (may be empty) lets through,
  // now running; nullptr when none. ErrJobBusy while a job of ours runs.
  core::Result<Job*> ClaimNextJobWhere(const std::function<bool(const Job&)>& accept,
                                       const JobProof& proof);
  // Ends a running job of ours (ErrJobNotRunning for any other).
  core::Result<Job*> CompleteJob(std::string_view id, std::string_view status,
                                 std::string_view error_text, const JobProof& proof);
  // Cancels a queued job, or an active one that came with the folder (the
  // user's word, which starts nothing).
  core::Result<Job*> CancelQueuedJob(std::string_view id, const JobProof& proof);
  int CancelAllQueued(const JobProof& proof);
  // Fails running jobs of ours that started more than max_run ago, unless
  // the drain task holds them or another window runs them. Gives the
  // number failed.
  int RecoverAbandonedRunning(std::chrono::nanoseconds max_run, const JobLiveFn& live,
                              const JobProof& proof);
  // Requeues running jobs of ours nobody holds (here or in another window)
  // that started more than `grace` ago (or whose start is unreadable).
  void RecoverStaleRunning(std::chrono::nanoseconds grace, const JobLiveFn& live,
                           const JobProof& proof);
  // The user's answer to the question about an active job that came with
  // the folder: the job becomes ours and queued, as the question named it
  // (`key`, JobProof::QuestionKey). ErrJobChanged when the record no longer
  // holds that job as asked about, or it is ours already.
  core::Result<Job*> AdoptJob(std::string_view id, std::string_view key, const JobProof& proof);
  // The program changes the thread's goal: its own active jobs without
  // text run the new one, and are proven for it. False when one could not
  // be (it is left for the user's word).
  bool ReproveForGoal(std::string_view new_goal, const JobProof& proof);
  // The active jobs that are not the program's own as they stand (came
  // with the folder, or older copies), in list order.
  std::vector<Job> JobsFromFolder(const JobProof& proof) const;
  // Drops finished jobs that ended more than max_age ago.
  void PruneFinishedJobs(std::chrono::nanoseconds max_age);
  // Copies of the queued and running jobs, in list order.
  std::vector<Job> ActiveJobs() const;
};

// An active job that came with the folder, as the page asks about it: its
// id, the key of the question that names it, and whence it may come:
// "folder" (nothing shows the program queued it: it came with the folder,
// or a version that proved nothing did), "earlier" (an earlier version
// queued it, which cannot show whether it ran since) or "ran" (an older
// copy of a job of the program's that moved on or ended since; `ended`
// says how, when it did).
struct FolderJob {
  std::string id;
  std::string confirm_key;
  std::string origin;
  std::string ended;
};
std::vector<FolderJob> FolderJobsOf(const Session& record, const JobProof& proof);

// One entry of a thread folder listing.
struct FileInfo {
  std::string name;
  int64_t size = 0;
};

// One element of `activity.json`.
struct ActivityEvent {
  std::string id;
  std::string session_id;
  std::string timestamp;
  std::string kind;
  std::string title;
  std::string detail;
  std::vector<std::string> files;
  std::string status;
  std::string failure_code;
  std::string harness_code;
  std::optional<ToolStep> last_tool_step;
};

jsonutil::Json ToJson(const ToolStep& v);
core::Status FromJson(const jsonutil::Json& j, ToolStep& v);
jsonutil::Json ToJson(const Message& v);
core::Status FromJson(const jsonutil::Json& j, Message& v);
jsonutil::Json ToJson(const Step& v);
core::Status FromJson(const jsonutil::Json& j, Step& v);
jsonutil::Json ToJson(const Artifact& v);
core::Status FromJson(const jsonutil::Json& j, Artifact& v);
jsonutil::Json ToJson(const TestResult& v);
core::Status FromJson(const jsonutil::Json& j, TestResult& v);
jsonutil::Json ToJson(const HarnessDecision& v);
core::Status FromJson(const jsonutil::Json& j, HarnessDecision& v);
jsonutil::Json ToJson(const Job& v);
core::Status FromJson(const jsonutil::Json& j, Job& v);
jsonutil::Json ToJson(const Session& v);
core::Status FromJson(const jsonutil::Json& j, Session& v);
jsonutil::Json ToJson(const FolderJob& v);
jsonutil::Json ToJson(const FileInfo& v);
core::Status FromJson(const jsonutil::Json& j, FileInfo& v);
jsonutil::Json ToJson(const ActivityEvent& v);
core::Status FromJson(const jsonutil::Json& j, ActivityEvent& v);

// The current time as the thread store writes it: UTC, whole seconds, "Z".
std::string Now();

// When the goal is set and no message has the role "user" exactly, puts the
// trimmed goal first as a user message dated at the thread's creation.
void EnsureUserMessage(Session& record);

// Sets the status and summary of the first step named `name`, stamping its
// start (when running) or end; appends a new step with both stamps otherwise.
void MarkStep(Session& record, std::string_view name, std::string_view status,
              std::string_view summary);

// "complete", "failed" and "blocked" end a thread's run.
bool IsTerminal(std::string_view status);

}  // namespace docs
