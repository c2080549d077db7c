// The commit message a model proposes for the changes of a repository: the
// prompt, the call and the clean-up of the reply.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/shared/core/context.h"

namespace agents {
class Agent;
}

namespace quendaldesktop::chatturns {

inline constexpr size_t kCommitPromptPathBytes = 4000;
inline constexpr size_t kCommitPromptStatBytes = 2000;

// The one user message: fixed rules, then the changed paths (one a line) and
// the diff stat, each cut at its byte limit with a line feed and "…".
std::string commitMessagePrompt(const std::vector<std::string>& paths, std::string_view stat);

// The reply trimmed of white space, then of leading and trailing backquotes
// and double quotes; "" means no suggestion.
std::string cleanCommitSuggestion(std::string_view reply);

// Asks the agent; "" on any failure.
std::string suggestCommitWith(const core::ContextPtr& ctx, agents::Agent& agent,
                              const std::vector<std::string>& paths, std::string_view stat);

}  // namespace quendaldesktop::chatturns
