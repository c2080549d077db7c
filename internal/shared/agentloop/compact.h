// Shrinking a loop conversation: compaction of older tool exchanges into a
// one-line-per-step summary, the harder shrink used to retry after a context
// overflow, and the step summary and truncation both use. All functions are
// pure: they return new lists and never change their inputs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/shared/agentloop/types.h"

namespace agentloop {

inline constexpr int kDefaultTruncateChars = 6000;
inline constexpr std::string_view kTruncationMark = "\n…(truncated)…";

// A user message written by the loop to feed back a tool result.
bool isObservationMessage(const Message& m);

// Replaces all but the newest `keep_last` tool exchanges by one system
// message that lists their steps; unchanged when there is nothing to drop.
std::vector<Message> compactConversation(const std::vector<Message>& conv,
                                         const std::vector<StepTrace>& steps, int keep_last);

// The leading system messages (or the first message), a summary of all
// steps, and the last message, each but the first cut to `max_chars`.
std::vector<Message> shrinkForRetry(const std::vector<Message>& conv,
                                    const std::vector<StepTrace>& steps, int max_chars);

// "- tool" per step, with " (error: ...)" for failed ones;
// "(no tools were run)" without steps.
std::string summarizeSteps(const std::vector<StepTrace>& steps);

// The first non-blank text argument of "path", "query", "cwd", untrimmed.
std::string stepArgPath(const Args& args);

// The text cut to `max_chars` code points plus the truncation mark, when
// longer.
std::string clamp(std::string_view text, int max_chars);

}  // namespace agentloop
