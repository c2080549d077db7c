/*
 * Turns a context size and a local flag into the limits and ratios of one agent-loop run, then
 * copies them into the loop's options. LimitsFor picks a row of step limits, applyDerivedRatios
 * fills the ratios still at zero, and loopOptions adds the reserve and the callbacks. The size
 * must be settled before either lookup, since both read it.
 */
#include "internal/quendaldesktop/agentrun/budget.h"

namespace agentrun {
namespace {

struct StepLimits {
  int max_steps;
  int max_observation_chars;
  int max_history_steps;
};

// Bounds are inclusive and tested from small to large, so a remote 8192 gets 4 steps and 8193 gets
// 10. A local size of 0 or less falls in the first local row.
StepLimits LimitsFor(int context_tokens, bool local_model) {
  if (local_model) {
    if (context_tokens <= 16384) return {24, 280, 1};
    return {32, 700, 2};
  }
  if (context_tokens <= 8192) return {4, 700, 2};
  if (context_tokens <= 16384) return {10, 2500, 5};
  if (context_tokens <= 32768) return {16, 4000, 8};
  return {30, 6000, 12};
}

}  // namespace

// Exactly 0 means unset, so a ratio given before the call survives. The local ratios switch at
// 8192 but the step rows at 16384, so a local 8193 gets split 0.65 with 24 steps.
void Budget::applyDerivedRatios() {
  double split = 0.82, warn = 0.68, fudge = 1.0;
  if (local_model) {
    if (context_tokens <= 8192) {
      split = 0.35, warn = 0.28, fudge = 1.35;
    } else {
      split = 0.65, warn = 0.55, fudge = 1.15;
    }
  }
  if (split_ratio == 0) split_ratio = split;
  if (warn_ratio == 0) warn_ratio = warn;
  if (token_estimate_fudge == 0) token_estimate_fudge = fudge;
}

Budget BudgetForContext(int context_tokens, bool local_model) {
  Budget b;
  b.local_model = local_model;
  // A remote model of unknown size is taken as the smallest row; a local one
  // keeps what it was given.
  b.context_tokens = !local_model && context_tokens <= 0 ? 8192 : context_tokens;
  StepLimits l = LimitsFor(b.context_tokens, local_model);
  b.max_steps = l.max_steps;
  b.max_observation_chars = l.max_observation_chars;
  b.max_history_steps = l.max_history_steps;
  b.continue_on_limit = local_model;
  b.applyDerivedRatios();
  return b;
}

Options Budget::loopOptions(int context_size, std::function<void(const StepTrace&)> on_step,
                            std::function<void(int, int)> on_pressure) const {
  Options o;
  o.max_steps = max_steps;
  o.max_observation_chars = max_observation_chars;
  o.max_history_steps = max_history_steps;
  o.continue_on_limit = continue_on_limit;
  o.split_ratio = split_ratio;
  o.warn_ratio = warn_ratio;
  o.token_estimate_fudge = token_estimate_fudge;
  o.context_tokens = context_size > 0 ? context_size : context_tokens;
  o.context_reserve = kContextReserve;
  o.on_context_pressure = std::move(on_pressure);
  o.on_step = std::move(on_step);
  return o;
}

}  // namespace agentrun
