// The live runners of running jobs: job id -> holder (a thread's drain task,
// or a client that claimed the job). The recovery pass asks it which running
// jobs still have a runner. One table serves the whole process (every window
// may drain the same workspace's threads); entries change only while the
// job's thread lock is held.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <unordered_map>

#include "internal/quendaldesktop/docs/session.h"

namespace quendaldesktop::jobdrain {

inline constexpr auto kJobMaxRun = std::chrono::minutes(20);
inline constexpr auto kJobStaleGrace = std::chrono::seconds(3);
inline constexpr auto kJobPruneAge = std::chrono::minutes(30);
// How long a client's claim holds a job whose turn it has not begun (the
// page opens the chat stream right after its claim; one that went away in
// between holds the thread no longer than this).
inline constexpr std::chrono::milliseconds kClientTurnStart = std::chrono::seconds(30);

class JobRunners {
 public:
  explicit JobRunners(std::chrono::milliseconds client_turn_start = kClientTurnStart)
      : client_turn_start_(client_turn_start) {}

  // A client's hold starts with its turn not yet begun.
  void Hold(const std::string& job_id, docs::JobHolder holder);
  void Release(const std::string& job_id);
  // Removes the entry only when a client holds the job.
  void ReleaseClient(const std::string& job_id);
  // The client that holds the job begins its turn: true once, while the
  // client's hold lasts; false for a job no client holds (never claimed,
  // ended, taken back) or whose turn another request has begun.
  bool BeginClientTurn(const std::string& job_id);
  docs::JobHolder Holder(const std::string& job_id) const;
  // The live-runner test of the recovery operations: a client's hold whose
  // turn did not begin within the client turn start limit counts as none.
  docs::JobLiveFn Live() const;

  // Recovery of a record read under its thread lock: fail abandoned running
  // jobs (20 minutes), requeue running jobs nobody holds (3 seconds), drop
  // client holds of jobs that no longer run (the requeued ones included),
  // and, when asked, prune finished jobs older than 30 minutes. Jobs that
  // came with the folder (`proof`) are left as they are.
  void Recover(docs::Session& record, bool prune, const docs::JobProof& proof);

  // Tests shorten the client turn start limit.
  void SetClientTurnStart(std::chrono::milliseconds limit);

 private:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    docs::JobHolder holder = docs::JobHolder::kNone;
    Clock::time_point since;
    bool begun = false;  // a client's turn has begun
  };

  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> holders_;
  std::chrono::milliseconds client_turn_start_;
};

}  // namespace quendaldesktop::jobdrain
