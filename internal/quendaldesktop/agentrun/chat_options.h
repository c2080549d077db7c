// The agent-loop options of one chat turn.
#pragma once

#include "internal/quendaldesktop/agentrun/budget.h"

namespace agentrun {

// The profile's budget for `context_tokens` (no cap), with the fixed
// observation and history limits of local models. A chat turn never checks
// context pressure (ContextTokens 0); a local model may continue past its
// step limit. No callbacks: the chat sets its own.
Options ChatOptions(int context_tokens, bool local_model, const agents::Config& profile);

}  // namespace agentrun
