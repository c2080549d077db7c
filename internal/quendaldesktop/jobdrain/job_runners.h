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

class JobRunners {
 public:
  void Hold(const std::string& job_id, docs::JobHolder holder);
  void Release(const std::string& job_id);
  // Removes the entry only when a client holds the job.
  void ReleaseClient(const std::string& job_id);
  docs::JobHolder Holder(const std::string& job_id) const;
  // The live-runner test of the recovery operations.
  docs::JobLiveFn Live() const;

  // Recovery of a record read under its thread lock: fail abandoned running
  // jobs (20 minutes), drop client holds of jobs that no longer run, requeue
  // running jobs nobody holds (3 seconds), and, when asked, prune finished
  // jobs older than 30 minutes.
  void Recover(docs::Session& record, bool prune);

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, docs::JobHolder> holders_;
};

}  // namespace quendaldesktop::jobdrain
