/*
 * Carries a CPU meter through a context as a type-erased value and adds up a child's user and
 * system time.
 */
#include "internal/shared/process/cpu_meter.h"

#include <sys/resource.h>

#include <any>

namespace process {
namespace {

// Only its address matters, as the key for both storing and finding the meter.
const char kMeterKey = 0;

std::chrono::nanoseconds ToNanos(const timeval& tv) {
  return std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
}

}  // namespace

core::ContextPtr WithCpuMeter(const core::ContextPtr& parent, std::shared_ptr<CpuMeter> meter) {
  return core::WithValue(parent, &kMeterKey, std::move(meter));
}

CpuMeter* CpuMeterOf(const core::ContextPtr& ctx) {
  if (!ctx) return nullptr;
  const std::any* v = ctx->Value(&kMeterKey);
  if (!v) return nullptr;
  const auto* meter = std::any_cast<std::shared_ptr<CpuMeter>>(v);
  // The raw pointer owns nothing: it is valid only while a shared_ptr holds the meter.
  return meter ? meter->get() : nullptr;
}

std::chrono::nanoseconds CpuTimeOf(const struct rusage& ru) {
  return ToNanos(ru.ru_utime) + ToNanos(ru.ru_stime);
}

}  // namespace process
