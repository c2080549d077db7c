// When a chat turn runs the agent loop again: the user asked for changes
// and the model only explored, or asked about the workspace and the model
// answered without looking. The rules, the nudge texts and the round
// limits. Every function is total.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/quendaldesktop/agentloop/agentloop.h"

namespace agentrun {

using quendaldesktop::agentloop::StepTrace;

// Loop rounds of one chat turn when the user asked for implementation.
inline constexpr int AgentChatContinueRounds = 4;
// Loop rounds of one chat turn when a workspace question needs exploring.
inline constexpr int AskExploreContinueRounds = 3;

// The text asks for changes or consents to them.
bool IsImplementationalGoal(std::string_view text);
// The text is a question about the workspace that reading should answer.
bool NeedsExploreBeforeAnswer(std::string_view text);

// Modes that should read before answering: "", ask, plan, test, agent,
// build, review (any letter case, surrounding space ignored).
bool ModeWantsExploreBeforeAnswer(std::string_view mode);
// Modes whose answers should be edits: "", agent, build.
bool AgentModeWantsEdits(std::string_view mode);

// Steps ran and every successful one used an explore tool (names as the
// model wrote them); also true when every step failed.
bool StepsAreExploreOnly(const std::vector<StepTrace>& steps);
// One "- tool path [failed]" line per step, or "(no tools ran yet)".
std::string SummarizeStepsForContinue(const std::vector<StepTrace>& steps);

// The user messages that start another round; `pass` is the number of the
// coming round (0 or less reads as 1).
std::string AskExploreBeforeAnswerNudge(int pass, const std::vector<StepTrace>& steps,
                                        std::string_view question);
std::string AgentExploreNudge(int pass, const std::vector<StepTrace>& steps);
std::string AgentContinueNudge(int pass, const std::vector<StepTrace>& steps);

}  // namespace agentrun
