// How rounds and runs end: closure verdicts on the record, subtasks advanced
// after successful work, the incomplete-subtask error, and the two terminal
// transitions, failed and blocked.
#include "internal/quendaldesktop/agentrun/engine.h"
#include "internal/quendaldesktop/agentrun/trace.h"
#include "internal/quendaldesktop/docs/store.h"
#include "internal/quendaldesktop/harness/harness.h"
#include "internal/shared/core/strings.h"

namespace agentrun {
namespace {

// Byte limit for the model reply stored in an incomplete-subtask failure. truncateSummary adds its
// ellipsis after the cut, so the stored text can end up a few bytes longer than 240.
constexpr size_t kIncompleteMessageBytes = 240;
constexpr size_t kAutoSummaryBytes = 160;

const std::string_view kOverflowFriendly =
    "Context window full for your local model (8192 tokens). Increase context size in Settings → "
    "Model Forge, or Retry loop — the app uses smaller subtasks and shorter tool output "
    "automatically.";

// The tools that count as edits. autoSubtaskSummary words everything here that is not
// propose_change as a deletion, so a third edit tool needs its own wording there.
bool isEditTool(std::string_view tool) { return tool == "propose_change" || tool == "delete_file"; }

// Success means an error that is exactly empty, while hasFailedStep trims first. A step whose
// error is only white space therefore counts as neither successful nor failed.
bool hasSuccessfulEditStep(const std::vector<StepTrace>& steps) {
  for (const auto& s : steps) {
    if (s.error.empty() && isEditTool(s.tool)) return true;
  }
  return false;
}
bool hasSuccessfulCommandStep(const std::vector<StepTrace>& steps) {
  for (const auto& s : steps) {
    if (s.error.empty() && s.tool == "run_command") return true;
  }
  return false;
}
bool hasFailedStep(const std::vector<StepTrace>& steps) {
  for (const auto& s : steps) {
    if (!core::TrimSpace(s.error).empty()) return true;
  }
  return false;
}

}  // namespace

// With chunk_idx 2, total 5 and three steps the text starts "subtask 2/5 stopped after 3 tool
// call(s) without CHUNK_DONE: or DONE:". With no steps the "after" part drops out, and a blank
// message is replaced by a phrase saying the response was empty.
std::string incompleteSubtaskFailure::Error() const {
  std::string after = steps.empty() ? "" : fmt::format(" after {} tool call(s)", steps.size());
  std::string last =
      core::TrimSpace(message).empty() ? "the model returned an empty response" : message;
  return fmt::format(
      "subtask {}/{} stopped{} without CHUNK_DONE: or DONE:, so the loop did not advance "
      "automatically. Last response: {}",
      chunk_idx, total, after, last);
}

// The path miss is tested first because it has the more specific advice. The message was already
// cut to 240 bytes, so a miss phrase beyond the cut goes unnoticed there, but the step errors are
// searched in full.
std::string incompleteSubtaskFailure::Friendly() const {
  if (recoverableSubtaskMiss(message, steps)) {
    return "This loop subtask got stuck on a file path that does not exist. Zorvak Tidewell kept "
           "the progress it made, but this part still needs a narrower retry.";
  }
  if (!core::TrimSpace(message).empty()) {
    return "This loop subtask stopped before it clearly finished. Zorvak Tidewell kept the "
           "progress so you can continue from the same place.";
  }
  return "This loop subtask stopped before finishing. Zorvak Tidewell kept the progress so you "
         "can continue from the same place.";
}

// Leaves the incomplete part empty, which sends failSession down the failed path instead of the
// blocked one.
RunFailure failureOf(core::Error err) { return RunFailure{std::move(err), std::nullopt}; }

// The pointer aims into f and is valid only as long as f is; failSession keeps its own copy of the
// failure for this reason.
const incompleteSubtaskFailure* AsIncompleteSubtask(const RunFailure& f) {
  return f.incomplete ? &*f.incomplete : nullptr;
}

RunFailure incompleteSubtaskError(int n, int total, std::string_view reply,
                                  const std::vector<StepTrace>& steps) {
  incompleteSubtaskFailure inc{.chunk_idx = n,
                               .total = total,
                               .message = truncateSummary(reply, kIncompleteMessageBytes),
                               .steps = steps};
  // The error text has to be built before inc is moved into the result, as Error() reads its
  // message and steps.
  core::Error err(inc.Error());
  return RunFailure{std::move(err), std::move(inc)};
}

// Compares lowercased text with three spellings of the same condition, so the case of the error
// does not matter. No error at all is no overflow.
bool IsContextOverflowErr(const std::optional<core::Error>& err) {
  if (!err) return false;
  std::string lower = core::ToLowerASCII(err->message());
  return lower.find("exceed_context_size") != std::string::npos ||
         lower.find("exceeds the available context size") != std::string::npos ||
         lower.find("context size has been exceeded") != std::string::npos;
}

// The incomplete subtask goes first because its error text quotes the model's last response, which
// could itself contain an overflow phrase. An error that fits neither case is shown with its own
// message.
std::string friendlyFailure(const RunFailure& f) {
  if (const auto* inc = AsIncompleteSubtask(f)) return inc->Friendly();
  if (IsContextOverflowErr(f.error)) return std::string(kOverflowFriendly);
  return f.error.message();
}

// Changes only the record in memory; the caller saves it. Blank text gets a fallback sentence, so
// the chat never shows an empty error message.
void appendFailureMessage(docs::Session& record, std::string_view text) {
  std::string content = core::TrimSpaceCopy(text);
  if (content.empty()) content = "The agent run stopped unexpectedly. Check Activity for details.";
  docs::Message m;
  m.role = "assistant";
  m.content = std::move(content);
  m.at = nowLocal();
  m.kind = "error";
  record.messages.push_back(std::move(m));
}

void appendBlockedMessage(docs::Session& record, std::string_view text) {
  std::string content = core::TrimSpaceCopy(text);
  if (content.empty()) content = "Loop paused — resume when ready.";
  docs::Message m;
  m.role = "assistant";
  m.content = "**Loop blocked** — " + content;
  m.at = nowLocal();
  m.kind = "blocked";
  record.messages.push_back(std::move(m));
}

void settleRunningSteps(docs::Session& record, std::string_view status) {
  // Walks a copy of the steps because MarkStep gets the record itself and may alter record.steps
  // during the loop. The "complete" step is left out, since both callers mark it right afterwards
  // with the final text. Each settled step keeps its own summary.
  for (const auto& step : std::vector<docs::Step>(record.steps)) {
    if (step.status == "running" && step.name != "complete") {
      docs::MarkStep(record, step.name, status, step.summary);
    }
  }
}

// Ends a run so that it can be resumed later. The record gets its failure code, status, steps and
// chat message before save is called, so the saved session holds the whole outcome. The result of
// save is dropped: the session in memory stays blocked even when writing it fails.
void blockSession(const core::ContextPtr& ctx, const Config& cfg, docs::Session& record,
                  const SaveFn& save, std::string_view message, bool keep_progress,
                  std::string_view failure_code, const std::vector<StepTrace>& steps) {
  std::string msg = core::TrimSpaceCopy(message);
  if (msg.empty()) msg = "Loop paused — resume when ready.";
  std::string code = core::TrimSpaceCopy(failure_code);
  // Runs after the default message is filled in, so the classification always has text to work on.
  // A code given by the caller wins over the classification.
  if (code.empty()) code = harness::ClassifyBlockReason(msg);
  harness::SetFailure(&record, code, steps);
  record.status = "blocked";
  settleRunningSteps(record, "blocked");
  docs::MarkStep(record, "complete", "blocked", msg);
  appendBlockedMessage(record, msg);
  harness::EmitTerminalFailure(ctx, cfg.store.get(), record.id, "complete", record.last_tool_step,
                               "Loop blocked", "blocked", msg, code);
  // The saved place is what a later run resumes from. With keep_progress false it is removed, and
  // a resume has to rely on what the record itself tells.
  if (!keep_progress) clearSavedProgress(ctx, cfg.store.get(), record.id);
  if (save) (void)save(ctx, record);
  if (cfg.set_status) cfg.set_status("");
}

// Entry for callers without a save function of their own. The returned status is always OK,
// because blockSession does not pass on the result of saving.
core::Status BlockSession(const core::ContextPtr& ctx, const Config& cfg, docs::Session& record,
                          std::string_view message, bool keep_progress,
                          std::string_view failure_code, const std::vector<StepTrace>& steps) {
  SaveFn direct;
  if (cfg.store) {
    // The lambda holds its own copy of the store pointer instead of a reference to cfg. Without a
    // store, direct stays empty and blockSession skips the save.
    direct = [store = cfg.store](const core::ContextPtr& c, docs::Session& r) {
      return store->SaveSession(c, r);
    };
  }
  blockSession(ctx, cfg, record, direct, message, keep_progress, failure_code, steps);
  return {};
}

// Picks between two endings. An incomplete subtask becomes a blocked session with its progress
// kept, and the function returns OK. Anything else becomes a failed session with its progress
// cleared, and the original error comes back. A caller that needs to know about the blocked case
// must look at record.status, not at the returned status.
core::Status failSession(const core::ContextPtr& ctx, const Config& cfg, docs::Session& record,
                         const SaveFn& save, const std::optional<RunFailure>& failure) {
  RunFailure f = failure ? *failure : failureOf(core::Error("unknown error"));
  if (const auto* inc = AsIncompleteSubtask(f)) {
    harness::SetFailure(&record, harness::kSubtaskIncomplete, inc->steps);
    blockSession(ctx, cfg, record, save, inc->Friendly(), true, harness::kSubtaskIncomplete,
                 inc->steps);
    return {};
  }
  std::string text = friendlyFailure(f);
  // The code is chosen in three stages: the one carried by the failure, then the classification of
  // error and friendly text, then kClosureReject, so the record does not end up with an empty
  // code.
  std::string code = f.code.empty() ? harness::ClassifyRunFailure(f.error, text) : f.code;
  if (code.empty()) code = harness::kClosureReject;
  harness::SetFailure(&record, code, {});
  record.status = "failed";
  settleRunningSteps(record, "failed");
  docs::MarkStep(record, "complete", "failed", text);
  appendFailureMessage(record, text);
  harness::EmitTerminalFailure(ctx, cfg.store.get(), record.id, "error", record.last_tool_step,
                               "Autonomous run failed", "failed", text, code);
  // Unlike a blocked session, a failed one gives up its saved place, so the next run does not pick
  // up in the middle of the plan.
  clearSavedProgress(ctx, cfg.store.get(), record.id);
  // A failed save is ignored so that the caller receives the error that ended the run.
  if (save) (void)save(ctx, record);
  if (cfg.set_status) cfg.set_status("");
  return core::Fail(f.error);
}

// A rejected verdict is recorded under a code derived from the hint and from the explore rounds
// measured against their limit. An accepted verdict leaves a trace only if it carries a hint,
// which is then recorded as a nudge. An accepted verdict with a blank hint changes nothing.
void noteHarnessClosure(const core::ContextPtr& ctx, docs::Store* store, docs::Session& record,
                        const SubtaskClosureVerdict& verdict) {
  if (!verdict.accept) {
    std::string code = harness::ClosureRejectCode(verdict.retry_hint, verdict.explore_rounds,
                                                  kMaxExploreOnlyRoundsPerSubtask);
    harness::RecordDecision(&record, code, verdict.retry_hint);
    harness::EmitDecision(ctx, store, record.id, code, std::nullopt, "Harness policy",
                          verdict.retry_hint);
    return;
  }
  if (core::TrimSpace(verdict.retry_hint).empty()) return;
  harness::RecordDecision(&record, harness::kNudge, verdict.retry_hint);
  harness::EmitDecision(ctx, store, record.id, harness::kNudge, std::nullopt, "Harness nudge",
                        verdict.retry_hint);
}

// Decides whether a round that ended without a marker may still count as a finished subtask.
// Replies with DONE or CHUNK_DONE return false because the marker already says how the round
// ended. A round without tool steps, or with a rejected verdict, never qualifies.
bool shouldAutoCompleteSubtask(std::string_view subtask, std::string_view reply,
                               const std::vector<StepTrace>& steps,
                               const SubtaskClosureVerdict& verdict) {
  if (isDone(reply) || isChunkDone(reply) || hitToolLimit(reply) || steps.empty() ||
      !verdict.accept) {
    return false;
  }
  // After a successful edit, failed steps no longer matter: a wrong read followed by a good
  // propose_change still completes. If the subtask needs verification, a run_command without error
  // must be among the steps too; the edit alone is not enough.
  if (hasSuccessfulEditStep(steps)) {
    if (!subtaskNeedsVerify(subtask)) return true;
    return hasSuccessfulCommandStep(steps);
  }
  // Without an edit the rule is stricter. One failed step or a path miss prevents completion, and
  // the reply must be real prose, not a tool call written out as text.
  if (recoverableSubtaskMiss(reply, steps) || hasFailedStep(steps)) return false;
  std::string_view t = core::TrimSpace(reply);
  return !t.empty() && !looksLikeToolJSON(t);
}

// Names only the first successful edit that has a path: edits to a.go and then b.go give "Proposed
// changes to a.go". Without an edit the reply itself is used, cut to 160 bytes, unless it is blank
// or a tool call.
std::string autoSubtaskSummary(std::string_view reply, const std::vector<StepTrace>& steps) {
  if (hasSuccessfulEditStep(steps)) {
    for (const auto& s : steps) {
      if (!s.error.empty() || !isEditTool(s.tool)) continue;
      std::string path = argPath(s.args);
      if (path.empty()) continue;
      return (s.tool == "propose_change" ? "Proposed changes to " : "Proposed deletion of ") + path;
    }
    return "Proposed file changes";
  }
  std::string_view t = core::TrimSpace(reply);
  if (t.empty() || looksLikeToolJSON(t)) return "Completed successful tool work";
  return truncateSummary(reply, kAutoSummaryBytes);
}

// The first failed step with a usable path is named in the note, so the model is told which path
// to stop assuming. If there is none, the reply only selects the wording; its text is not quoted.
std::string recoverableSubtaskNote(int n, std::string_view reply,
                                   const std::vector<StepTrace>& steps) {
  for (const auto& s : steps) {
    std::string path = argPath(s.args);
    if (path.empty() || core::TrimSpace(s.error).empty()) continue;
    return fmt::format(
        "Subtask {} retry note: do not assume {} exists. List or search the real files first, "
        "then continue the current subtask.",
        n, path);
  }
  if (!core::TrimSpace(reply).empty()) {
    return fmt::format(
        "Subtask {} retry note: a guessed file path was missing. Re-scout the exact files before "
        "continuing.",
        n);
  }
  return fmt::format("Subtask {} retry note: re-scout the exact files before continuing.", n);
}

}  // namespace agentrun
