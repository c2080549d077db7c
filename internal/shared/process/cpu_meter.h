// The CPU time that children cost, as the kernel counts it when they are
// reaped (user plus system time of the child, its threads and the children
// it waited for itself). A meter put on a context counts every child that
// RunCapture runs under that context or one derived from it, so whoever
// owns the context learns what its work cost without each caller in
// between passing figures up.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "internal/shared/core/context.h"

struct rusage;

namespace process {

class CpuMeter {
 public:
  void Add(std::chrono::nanoseconds d) { ns_.fetch_add(d.count(), std::memory_order_relaxed); }
  std::chrono::nanoseconds Total() const {
    return std::chrono::nanoseconds(ns_.load(std::memory_order_relaxed));
  }

 private:
  std::atomic<int64_t> ns_{0};
};

// A context that counts its children's CPU time on `meter` (nested meters:
// the nearest one counts).
core::ContextPtr WithCpuMeter(const core::ContextPtr& parent, std::shared_ptr<CpuMeter> meter);
// The meter of the context, or nullptr.
CpuMeter* CpuMeterOf(const core::ContextPtr& ctx);

// User plus system time of a reaped child.
std::chrono::nanoseconds CpuTimeOf(const struct rusage& ru);

}  // namespace process
