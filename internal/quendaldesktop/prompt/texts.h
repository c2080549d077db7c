// The fixed texts of the system prompt.
#pragma once

#include <string>
#include <string_view>

namespace prompt {

// The runtime base prompt that opens every chat system prompt (and the
// manual loop steps' system messages).
extern const std::string_view kBasePrompt;
// In place of the mode text when the turn reviews one change.
extern const std::string_view kChangeReviewMode;
// In place of the tool instructions when the turn has no tools.
extern const std::string_view kNoToolsText;

// The mode name trimmed and lower-cased.
std::string normalizeMode(std::string_view mode);
// The text of a chat mode: ask, plan, build, review, test, loop, coach,
// sourcetree; every other name ("", "agent" included) gets the agent text.
std::string_view ModeInstructions(std::string_view mode);

}  // namespace prompt
