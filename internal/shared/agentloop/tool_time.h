// The time-out of one tool call. It counts the tool's own work: a wait for
// the user (the question before a command runs) holds the clock, so the
// call's context does not end while the user thinks, and the time left runs
// on once the wait is over.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "internal/shared/core/context.h"

namespace agentloop {

class ToolClock : public std::enable_shared_from_this<ToolClock> {
 public:
  // The context of a call under `parent` and its clock, running: the context
  // ends with kDeadlineExceeded once `limit` of time not held has passed.
  struct Call {
    core::ContextPtr ctx;
    std::shared_ptr<ToolClock> clock;
  };
  static Call Start(const core::ContextPtr& parent, std::chrono::nanoseconds limit);

  ToolClock(const ToolClock&) = delete;
  ToolClock& operator=(const ToolClock&) = delete;

  // The call's time ran out (its context ended by this clock).
  bool Expired() const;
  // The call returned: the clock stops for good and the call's context ends.
  void Stop();

  // See ToolTimeHold. Hold is false when the time had already run out.
  bool Hold();
  void Release();

 private:
  ToolClock(core::ContextPtr call, core::CancelFunc cancel, std::chrono::nanoseconds limit);
  // Schedules the end of the running period `gen`; not under mu_ (a period
  // already over ends the call at once).
  void arm(uint64_t gen, std::chrono::nanoseconds left);
  void fire(uint64_t gen);

  const std::weak_ptr<core::Context> call_;
  const core::CancelFunc cancel_;

  mutable std::mutex mu_;
  std::chrono::nanoseconds left_;                // time left when the period began
  std::chrono::steady_clock::time_point since_;  // start of the running period
  int holds_ = 0;
  // Numbers the running periods: the end of one that a hold or the stop
  // overtook does nothing.
  uint64_t gen_ = 0;
  bool expired_ = false;
  bool stopped_ = false;
  core::ContextPtr timer_;  // ends when the running period's time is spent
};

// Holds the clock of the tool call that runs in ctx for as long as it lives
// (nothing when ctx runs no tool call). Holds may overlap, also from several
// threads; the clock runs again when the last one ends.
class ToolTimeHold {
 public:
  explicit ToolTimeHold(const core::ContextPtr& ctx);
  ~ToolTimeHold();
  ToolTimeHold(const ToolTimeHold&) = delete;
  ToolTimeHold& operator=(const ToolTimeHold&) = delete;

  // The call's time had run out before the hold came: its context ends.
  bool Late() const { return late_; }

 private:
  std::shared_ptr<ToolClock> clock_;
  bool late_ = false;
};

}  // namespace agentloop
