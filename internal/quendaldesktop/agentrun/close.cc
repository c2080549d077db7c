// The end of a run that got through its rounds: "complete" when the goal is
// done and the tests passed or were skipped, "failed" when the tests still
// fail after the repair passes.
#include "internal/quendaldesktop/agentrun/phases.h"
#include "internal/quendaldesktop/docs/store.h"
#include "internal/quendaldesktop/harness/harness.h"
#include "internal/shared/core/strings.h"

namespace agentrun {

std::string runSummary(const RunState& st) {
  if (!st.goal_done) return "Autonomous run finished.";
  std::string_view t = core::TrimSpace(st.last_reply);
  std::string summary = core::TrimSpaceCopy(core::TrimPrefix(t, "DONE:"));
  return summary.empty() ? "Goal complete." : summary;
}

core::Status closePhase(RunState& st) {
  std::string summary = st.summary.empty() ? runSummary(st) : st.summary;
  if (st.tested && !st.tested->passed) {
    std::string text = summary + " Tests failed — see tests.md for output.";
    settleRunningSteps(st.rec, "failed");
    docs::MarkStep(st.rec, "complete", "failed", text);
    st.rec.status = "failed";
    clearSavedProgress(st.ctx, st.store(), st.id);
    emit(st.ctx, st.store(), st.id, "complete", "Autonomous run finished with test failures",
         "failed", text);
    st.label("");
    return st.save(st.ctx, st.rec);
  }
  if (st.tested && st.tests_failed_first) {
    summary += " Tests failed at first, then were fixed and passed.";
  }
  settleRunningSteps(st.rec, "complete");
  docs::MarkStep(st.rec, "complete", "complete", summary);
  st.rec.status = "complete";
  // A completed thread carries no failure from an earlier block.
  harness::ClearFailure(&st.rec);
  clearSavedProgress(st.ctx, st.store(), st.id);
  docs::WriteSummaryDoc(st.ctx, *st.store(), st.id, summary, st.rec.goal);
  emit(st.ctx, st.store(), st.id, "complete", "Autonomous run complete", "success", summary,
       {"summary.md"});
  st.label("");
  return st.save(st.ctx, st.rec);
}

}  // namespace agentrun
