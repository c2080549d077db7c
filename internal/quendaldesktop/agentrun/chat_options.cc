/*
 * Resolves the profile's budget, tightens it for a local model and converts it to loop options;
 * the overrides must come before loopOptions, which works from the budget.
 */
#include "internal/quendaldesktop/agentrun/chat_options.h"

namespace agentrun {

Options ChatOptions(int context_tokens, bool local_model, const agents::Config& profile) {
  Budget b = ResolveBudget(profile, ResolveBudgetInput{.llama_context_size = context_tokens,
                                                       .max_context_cap = 0,
                                                       .local_model = local_model});
  if (local_model) {
    // Small windows fill fast with observations: these hold whatever the
    // profile says.
    if (context_tokens > 8192) {
      // A window of exactly 8192 tokens takes the other branch. Here max_steps stays as resolved;
      // there it becomes 18.
      b.max_observation_chars = 2800;
      b.max_history_steps = 3;
    } else {
      b.max_observation_chars = 1400;
      b.max_history_steps = 2;
      b.max_steps = 18;
    }
  }
  Options o = b.loopOptions(0, nullptr, nullptr);
  o.continue_on_limit = local_model;
  o.context_tokens = 0;
  return o;
}

}  // namespace agentrun
