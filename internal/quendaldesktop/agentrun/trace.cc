#include "internal/quendaldesktop/agentrun/trace.h"

#include "internal/quendaldesktop/agentrun/status.h"
#include "internal/quendaldesktop/docs/store.h"
#include "internal/shared/agentloop/compact.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/secrets/secrets.h"

namespace agentrun {
namespace {

constexpr size_t kPreviewBytes = 240;
constexpr size_t kActivityErrorBytes = 200;
// The approval gate's refusal as a failed step carries it (a skill whose
// command was turned down).
constexpr std::string_view kRejectedError = "command rejected by user";

// The tools that ask the approval gate and answer a refusal as their
// observation. Others may show any text, a file starting with the same words
// included.
bool answersRefusals(std::string_view tool) {
  tool = core::TrimSpace(tool);
  return tool == "run_command" || tool == "git_pull" || tool == "git_complete_merge" ||
         tool == "git_abort_merge";
}

// Longer than n bytes: the first n bytes and "…".
std::string cutBytes(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  return std::string(s.substr(0, n)) + "…";
}

}  // namespace

std::string ShownText(std::string_view text) { return secrets::MaskOutput(text); }

std::string argPath(const Args& args) { return ::agentloop::stepArgPath(args); }

bool StepRejected(const StepTrace& step) {
  if (!step.error.empty()) return step.error.find(kRejectedError) != std::string::npos;
  return answersRefusals(step.tool) &&
         core::TrimSpace(step.observation).starts_with(core::TrimSpace(kRejectedCommandPrefix));
}

bool StepRefused(const StepTrace& step) {
  return answersRefusals(step.tool) &&
         core::TrimSpace(step.error).starts_with(core::TrimSpace(kRefusedCommandPrefix));
}

std::string toolStepPreview(const StepTrace& step) {
  std::string text = ShownText(core::TrimSpace(step.error.empty() ? step.observation : step.error));
  return cutBytes(text, kPreviewBytes);
}

std::vector<docs::ToolStep> ToolStepsToDocs(const std::vector<StepTrace>& steps) {
  std::vector<docs::ToolStep> out;
  out.reserve(steps.size());
  for (const auto& s : steps) {
    out.push_back(docs::ToolStep{.tool = s.tool,
                                 .path = argPath(s.args),
                                 .ok = s.error.empty(),
                                 .preview = toolStepPreview(s)});
  }
  return out;
}

std::string ToolActivityDetail(const StepTrace& step) {
  if (!step.error.empty()) {
    return cutBytes(ShownText(core::TrimSpace(step.error)), kActivityErrorBytes);
  }
  std::string preview = toolStepPreview(step);
  return preview.empty() ? step.tool : preview;
}

void RecordToolActivity(const core::ContextPtr& ctx, docs::Store* store, const std::string& id,
                        const StepTrace& step) {
  if (!store || core::TrimSpace(id).empty()) return;
  docs::ActivityEvent ev;
  ev.kind = "file";
  const StatusEvent status = StatusEventFor(step);
  ev.detail = ToolActivityDetail(step);
  if (std::string path = argPath(step.args); !path.empty()) ev.files.push_back(std::move(path));
  if (StepRejected(step)) {
    // Nothing ran: "Ran rm -rf src" would tell the user and the model's
    // later prompts the opposite.
    ev.title = formatLabel("Rejected", status.detail);
    ev.status = "rejected";
  } else if (StepRefused(step)) {
    ev.title = formatLabel("Refused", status.detail);
    ev.status = "refused";
  } else {
    ev.title = status.label;
    ev.status = step.error.empty() ? "success" : "failed";
  }
  (void)store->AppendActivityEvent(ctx, id, std::move(ev));
}

}  // namespace agentrun
