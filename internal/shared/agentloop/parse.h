// Finding a tool call in a free-form model reply, and the text heuristics
// that decide whether a reply that is not a call deserves a nudge.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/shared/agentloop/types.h"

namespace agentloop {

// One parsed tool call.
struct Action {
  std::string tool;  // as the model wrote it, trimmed; aliases not resolved
  Args args;         // empty when the call gave none
};

// The first tool call in the reply: a top-level JSON object naming the tool
// with "tool", "name", "action" or "tool_name", its arguments under "args",
// "arguments", "input" or "parameters". Never fails: anything else is no call.
std::optional<Action> ParseAction(std::string_view reply);

// Drops every line that starts with three backticks, when there are any.
std::string stripCodeFences(std::string_view text);
// The top-level {...} objects of the fence-stripped text, in order.
std::vector<std::string> jsonObjectCandidates(std::string_view reply);
std::optional<Action> decodeAction(std::string_view candidate);

// Sorts object keys at every level and holds every number as a double, the
// form a decoded JSON map has.
jsonutil::Json canonicalJson(const jsonutil::Json& v);

// The reply narrates what the model intends to do.
bool looksLikeDeferral(std::string_view reply);
// The reply holds tool-call keys but did not parse as a call.
bool looksLikeToolCallAttempt(std::string_view reply);
// The reply plans next steps in prose.
bool looksLikeProceduralPlan(std::string_view reply);
// The user's text asks about the workspace.
bool LooksLikeWorkspaceQuestion(std::string_view text);

}  // namespace agentloop
