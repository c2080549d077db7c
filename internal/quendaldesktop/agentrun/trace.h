// Tool steps as a thread keeps them: the stored steps of a message and the
// activity event written after each step of a chat turn.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/quendaldesktop/agentloop/agentloop.h"
#include "internal/quendaldesktop/docs/session.h"
#include "internal/shared/core/context.h"

namespace docs {
class Store;
}

namespace agentrun {

using quendaldesktop::agentloop::Args;
using quendaldesktop::agentloop::StepTrace;

// A text a step shows the user or a thread keeps (previews, command lines,
// outputs, errors, labels): secret forms, named values and the secrets the
// program holds masked by secrets::Mask, before any cut. The model still
// gets the observation as the tool gave it.
std::string ShownText(std::string_view text);

// The first of "path", "query", "cwd" that is a non-blank string, as given.
std::string argPath(const Args& args);

// What a command tool tells the model when the user turned the command
// down, followed by the command line.
inline constexpr std::string_view kRejectedCommandPrefix = "User rejected command: ";

// The user (or the approval gate) turned the step's command down: the tool
// answered with the rejection instead of running anything.
bool StepRejected(const StepTrace& step);

// What a command tool fails with when the program refused the command
// before anything started (a whole command line as the program's name, a
// working folder out of the workspace, a question nobody answered, an
// environment the git guard would not make), followed by why.
inline constexpr std::string_view kRefusedCommandPrefix = "command refused, nothing ran: ";

// The program refused the step's command: nothing ran.
bool StepRefused(const StepTrace& step);

// One stored step per trace, in order.
std::vector<docs::ToolStep> ToolStepsToDocs(const std::vector<StepTrace>& steps);
// The trimmed error, or else the trimmed observation, shown (ShownText) and
// cut to 240 bytes.
std::string toolStepPreview(const StepTrace& step);
// The detail of a step's activity event: the error shown and cut to 200
// bytes, else the preview, else the tool name.
std::string ToolActivityDetail(const StepTrace& step);

// Appends the step's activity event to the thread: "success", "failed",
// "rejected" or "refused", the last two with a title that says so for a
// command the user turned down or the program refused.
// Does nothing without a store or thread id; a store failure is dropped so
// the turn goes on.
void RecordToolActivity(const core::ContextPtr& ctx, docs::Store* store, const std::string& id,
                        const StepTrace& step);

}  // namespace agentrun
