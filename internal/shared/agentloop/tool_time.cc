/*
 * Ends a tool call's context once its time outside holds is used up. Start opens the first period
 * and arm sets a timer for it; Hold books the time used and drops the timer, and the last Release
 * opens a new period with the rest. A timer's callback acts only while its period number is still
 * current. The mutex guards this state but is let go before a timer is created or the call's
 * context is ended.
 */
#include "internal/shared/agentloop/tool_time.h"

#include <algorithm>
#include <any>

namespace agentloop {
namespace {

// The context key under which a call's context carries its clock.
constexpr char kClockKey = 0;

}  // namespace

ToolClock::Call ToolClock::Start(const core::ContextPtr& parent, std::chrono::nanoseconds limit) {
  auto [call, cancel] = core::WithCancel(parent);
  std::shared_ptr<ToolClock> clock(new ToolClock(call, std::move(cancel), limit));
  core::ContextPtr ctx = core::WithValue(call, &kClockKey, clock);
  uint64_t gen;
  {
    std::lock_guard lock(clock->mu_);
    clock->since_ = std::chrono::steady_clock::now();
    gen = ++clock->gen_;
  }
  clock->arm(gen, limit);
  return {std::move(ctx), std::move(clock)};
}

ToolClock::ToolClock(core::ContextPtr call, core::CancelFunc cancel, std::chrono::nanoseconds limit)
    : call_(call), cancel_(std::move(cancel)), left_(limit) {}

bool ToolClock::Expired() const {
  std::lock_guard lock(mu_);
  return expired_;
}

void ToolClock::Stop() {
  core::ContextPtr timer;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    ++gen_;
    timer = std::move(timer_);
  }
  if (cancel_) cancel_();
}

bool ToolClock::Hold() {
  core::ContextPtr timer;  // let go outside the lock
  std::lock_guard lock(mu_);
  // The count goes up even when the clock has expired or stopped, because Release takes one off
  // for each hold; only the first of overlapping holds books time.
  if (holds_++ > 0 || expired_ || stopped_) return !expired_;
  left_ -= std::chrono::steady_clock::now() - since_;
  ++gen_;
  timer = std::move(timer_);
  return true;
}

void ToolClock::Release() {
  uint64_t gen;
  std::chrono::nanoseconds left;
  {
    std::lock_guard lock(mu_);
    if (--holds_ > 0 || expired_ || stopped_) return;
    since_ = std::chrono::steady_clock::now();
    gen = ++gen_;
    left = left_;
  }
  arm(gen, left);
}

void ToolClock::arm(uint64_t gen, std::chrono::nanoseconds left) {
  // A hold taken just after the limit passed but before fire ran leaves a negative rest, which
  // counts as zero here.
  auto [timer, cancel] =
      core::WithTimeout(core::Context::Background(), std::max(left, std::chrono::nanoseconds(0)));
  // A weak reference, so a pending timer does not keep the clock alive after its call.
  std::weak_ptr<ToolClock> self = weak_from_this();
  timer->AfterDone([self, gen] {
    if (auto clock = self.lock()) clock->fire(gen);
  });
  std::lock_guard lock(mu_);
  // A hold or the stop that came meanwhile made this period old: its timer
  // goes with the local.
  if (gen == gen_) std::swap(timer_, timer);
}

void ToolClock::fire(uint64_t gen) {
  {
    std::lock_guard lock(mu_);
    if (gen != gen_ || holds_ > 0 || expired_ || stopped_) return;
    expired_ = true;
  }
  if (auto call = call_.lock()) call->CancelWith(core::Error(core::kDeadlineExceeded));
}

ToolTimeHold::ToolTimeHold(const core::ContextPtr& ctx) {
  const std::any* v = ctx ? ctx->Value(&kClockKey) : nullptr;
  const auto* clock = v ? std::any_cast<std::shared_ptr<ToolClock>>(v) : nullptr;
  if (!clock || !*clock) return;
  clock_ = *clock;
  late_ = !clock_->Hold();
}

ToolTimeHold::~ToolTimeHold() {
  if (clock_) clock_->Release();
}

}  // namespace agentloop
