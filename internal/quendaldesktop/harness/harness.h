// Machine-readable codes for why an autonomous loop stopped and what the
// harness did on the way: the failure code and last tool step of a thread,
// its recent harness decisions, and the activity events that carry them.
// Nothing here keeps state or saves a record; callers save.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/quendaldesktop/agentloop/agentloop.h"
#include "internal/quendaldesktop/docs/session.h"
#include "internal/shared/core/context.h"
#include "internal/shared/core/error.h"

namespace docs {
class Store;
}

namespace harness {

using quendaldesktop::agentloop::StepTrace;

// A thread keeps at most this many decisions, the most recent ones.
inline constexpr size_t MaxDecisions = 20;

inline constexpr std::string_view kToolRepeat = "harness.tool_repeat";
inline constexpr std::string_view kContextOverflow = "harness.context_overflow";
inline constexpr std::string_view kPreflightBlocked = "harness.preflight_blocked";
inline constexpr std::string_view kAuthExpired = "harness.auth_expired";
inline constexpr std::string_view kSubtaskIncomplete = "harness.subtask_incomplete";
inline constexpr std::string_view kClosureReject = "harness.closure_reject";
inline constexpr std::string_view kBudgetExhausted = "harness.budget_exhausted";
inline constexpr std::string_view kExploreOnly = "harness.explore_only";
inline constexpr std::string_view kSplit = "harness.split";
inline constexpr std::string_view kCompact = "harness.compact";
inline constexpr std::string_view kNudge = "harness.nudge";
inline constexpr std::string_view kOnBattery = "loop.on_battery";
// The tests could not be run: the place they run in could not be prepared,
// a pending change could not be applied there, or the command could not
// start.
inline constexpr std::string_view kVerifyError = "harness.verify_error";

// A decision event (kind "plan", status "running", "harnessCode"). Nothing
// without a store or thread id; the store's error is dropped.
void EmitDecision(const core::ContextPtr& ctx, docs::Store* store, const std::string& id,
                  std::string_view code, const std::optional<docs::ToolStep>& last_tool,
                  std::string_view title, std::string_view detail);

// The terminal event of a stopped loop ("failureCode" set). Same guard.
void EmitTerminalFailure(const core::ContextPtr& ctx, docs::Store* store, const std::string& id,
                         std::string_view kind, const std::optional<docs::ToolStep>& last_tool,
                         std::string_view title, std::string_view status, std::string_view detail,
                         std::string_view failure_code);

// The code of a run that ended with an error (or a message), "" when there
// is neither a tool-limit message nor an error.
std::string ClassifyRunFailure(const std::optional<core::Error>& err, std::string_view message);
// The code of a block message.
std::string ClassifyBlockReason(std::string_view message);
// The code of a closure rejection.
std::string ClosureRejectCode(std::string_view hint, int rounds, int limit);

// Appends a decision stamped now; a blank code appends nothing. Keeps the
// last MaxDecisions.
void RecordDecision(docs::Session* record, std::string_view code, std::string_view detail);
// Sets the failure code and, when the steps give one, the last tool step.
void SetFailure(docs::Session* record, std::string_view code, const std::vector<StepTrace>& steps);
// Empties the failure code and the last tool step.
void ClearFailure(docs::Session* record);
// The last step as a stored tool step; none without steps.
std::optional<docs::ToolStep> LastToolFromSteps(const std::vector<StepTrace>& steps);

}  // namespace harness
