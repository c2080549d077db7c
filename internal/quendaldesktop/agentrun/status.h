// The live status line of one tool step ("Read src/app.ts", "Verified
// pytest -q"), sent as the chat's "status" event and used by runs for their
// live label and activity.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "internal/quendaldesktop/agentloop/agentloop.h"

namespace agentrun {

using quendaldesktop::agentloop::Args;
using quendaldesktop::agentloop::StepTrace;

struct StatusEvent {
  std::string phase;   // "exploring", "working", "planning" or "thinking"
  std::string verb;    // past tense: "Read", "Grepped", ...
  std::string detail;  // what the step was about, trimmed; may be empty
  std::string label;   // verb and detail, or the verb alone
  bool operator==(const StatusEvent&) const = default;
};
// Keys "phase", "verb", "detail", "label", always present.
nlohmann::ordered_json ToJson(const StatusEvent& e);

// Before the first reply.
StatusEvent ThinkingStatusEvent();
// Between steps.
StatusEvent PlanningStatusEvent();

// The event of a step; only its tool name and arguments are read, so it
// serves before the tool runs as well as after.
StatusEvent StatusEventFor(const StepTrace& step);

// Internals, exposed for the run engine and tests.
StatusEvent phaseEvent(std::string_view phase, std::string_view verb, std::string_view detail);
std::string formatLabel(std::string_view verb, std::string_view detail);
// Trimmed; a path longer than 52 bytes shows only its last element.
std::string displayPath(std::string_view path);
// The first of the texts that is not blank, trimmed; "" when all are.
std::string firstNonEmpty(std::initializer_list<std::string_view> texts);
// The trimmed, non-blank strings of the JSON array argument `key`.
std::vector<std::string> argStringSlice(const Args& args, std::string_view key);
// The command and its arguments joined by blanks.
std::string joinCommand(std::string_view command, const std::vector<std::string>& args);
// Test, lint, type-check and check runs.
bool looksLikeVerificationCommand(std::string_view command, const std::vector<std::string>& args);

}  // namespace agentrun
