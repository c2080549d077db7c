// The context budget: the limits of one agent-loop run, derived from the
// model's context size, whether the model runs locally, and the overrides
// of its agent profile. Pure arithmetic on small records.
#pragma once

#include <functional>

#include "internal/quendaldesktop/agentloop/agentloop.h"

namespace agents {
struct Config;
}

namespace agentrun {

using quendaldesktop::agentloop::Options;
using quendaldesktop::agentloop::StepTrace;

// Tokens kept free of the prompt in every loop run.
inline constexpr int kContextReserve = 512;
// Context size assumed for a remote profile that names none.
inline constexpr int kRemoteContextTokens = 128000;
// Context size of a local runtime that reports none.
inline constexpr int kLocalContextTokens = 8192;

// The limits of one agent-loop run. Never serialised.
struct Budget {
  int context_tokens = 0;         // the context size the budget was made for
  int max_steps = 0;              // tool steps of one run
  int max_observation_chars = 0;  // of one tool observation fed back
  int max_history_steps = 0;      // latest steps kept whole when compacting
  bool local_model = false;
  double split_ratio = 0;  // share of the usable context at which the run splits
  double warn_ratio = 0;   // share at which the pressure callback is told
  double token_estimate_fudge = 0;
  bool continue_on_limit = false;  // one extension of 8 steps at the limit

  // Fills the zero ratios and fudge for the budget's size and kind of model.
  void applyDerivedRatios();

  // The loop options of one run: the limits above, `context_tokens` when
  // above 0 (else the budget's own), a reserve of 512 and the callbacks
  // (either may be empty).
  Options loopOptions(int context_tokens, std::function<void(const StepTrace&)> on_step,
                      std::function<void(int estimate, int context_tokens)> on_pressure) const;

  bool operator==(const Budget&) const = default;
};

// What the caller knows about the runtime.
struct ResolveBudgetInput {
  int llama_context_size = 0;  // the local runtime's context size; 0 or less: none
  int max_context_cap = 0;     // the user's limit on context size; 0 or less: none
  bool local_model = false;    // the profile is a local one
};

// The default budget for a context size and kind of model.
Budget BudgetForContext(int context_tokens, bool local_model);

// The budget of one profile: its context size, its overrides and the
// tighter ratios of small local models.
Budget ResolveBudget(const agents::Config& profile, const ResolveBudgetInput& in);

// The profile's own context size when above 0 (never capped); else the
// runtime's (8192 when it has none) within the cap for a local profile, and
// 128000 for a remote one.
int EffectiveContextTokens(const agents::Config& profile, const ResolveBudgetInput& in);
// The profile's continueOnLimit when set, else whether the model is local.
bool EffectiveContinueOnLimit(const agents::Config& profile, bool local_model);

}  // namespace agentrun
