// The budget of an agent profile: its context size and overrides.
#include "internal/quendaldesktop/agents/profile.h"

#include <algorithm>
#include <limits>

#include "internal/quendaldesktop/agentrun/budget.h"
#include "internal/quendaldesktop/agents/agent.h"

namespace agentrun {
namespace {

// Works out the token budget of an agent from its profile and the setup it runs in.
// EffectiveContextTokens settles the window first, because BudgetForContext derives the defaults
// from it. ResolveBudget then lays the profile's own values over those defaults and finally
// tightens them for small local models. Whole numbers from the profile are clamped to the range of
// int rather than wrapped.
int ClampInt(int64_t v) {
  return static_cast<int>(
      std::clamp<int64_t>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

constexpr double kSmallModelFudge = 1.35;
constexpr int kSmallModelTightContext = 8192;
constexpr double kSmallModelSplitRatio = 0.32;
constexpr double kSmallModelWarnRatio = 0.26;

}  // namespace

// A size set in the profile wins and is not capped. Otherwise a local model takes the llama size
// or the default, and the cap can only lower it: 16384 with a cap of 8192 gives 8192, with a cap
// of 32768 it stays 16384.
int EffectiveContextTokens(const agents::Config& profile, const ResolveBudgetInput& in) {
  if (profile.context_tokens > 0) return ClampInt(profile.context_tokens);
  if (!in.local_model) return kRemoteContextTokens;
  int size = in.llama_context_size > 0 ? in.llama_context_size : kLocalContextTokens;
  if (in.max_context_cap > 0 && in.max_context_cap < size) size = in.max_context_cap;
  return size;
}

bool EffectiveContinueOnLimit(const agents::Config& profile, bool local_model) {
  // An explicit false in the profile holds even for a local model; the default applies when
  // nothing is set.
  return profile.continue_on_limit.value_or(local_model);
}

Budget ResolveBudget(const agents::Config& profile, const ResolveBudgetInput& in) {
  const int size = EffectiveContextTokens(profile, in);
  Budget b = BudgetForContext(size, in.local_model);
  b.context_tokens = size;

  // Each override stands alone: setting one ratio derives nothing for the
  // other.
  if (profile.max_steps > 0) b.max_steps = ClampInt(profile.max_steps);
  if (profile.max_observation_chars > 0) {
    b.max_observation_chars = ClampInt(profile.max_observation_chars);
  }
  if (profile.max_history_steps > 0) b.max_history_steps = ClampInt(profile.max_history_steps);
  if (profile.token_estimate_fudge > 0) b.token_estimate_fudge = profile.token_estimate_fudge;
  if (profile.split_ratio > 0) b.split_ratio = profile.split_ratio;
  if (profile.warn_ratio > 0) b.warn_ratio = profile.warn_ratio;
  b.continue_on_limit = EffectiveContinueOnLimit(profile, in.local_model);

  if (in.local_model && agents::SmallLocalModel(profile.model)) {
    // The estimate is raised for a small model but not lowered, and a value set in the profile is
    // left alone.
    if (profile.token_estimate_fudge <= 0 && b.token_estimate_fudge < kSmallModelFudge) {
      b.token_estimate_fudge = kSmallModelFudge;
    }
    // The bound is included: a window of 8192 tokens gets the tighter ratios, one of 8193 does
    // not.
    if (profile.split_ratio <= 0 && size <= kSmallModelTightContext) {
      b.split_ratio = kSmallModelSplitRatio;
      b.warn_ratio = kSmallModelWarnRatio;
    }
  }
  return b;
}

}  // namespace agentrun
