// One subtask round: freshly built messages, splits of a subtask that does
// not fit, the agent loop call, the round's records, the closure verdict and
// what the round's reply makes of the subtask.
#include <algorithm>
#include <chrono>

#include "internal/quendaldesktop/agentrun/phases.h"
#include "internal/quendaldesktop/agentrun/status.h"
#include "internal/quendaldesktop/docs/store.h"
#include "internal/quendaldesktop/harness/harness.h"
#include "internal/shared/core/strings.h"

namespace agentrun {
namespace {

using quendaldesktop::agentloop::AdjustedMessagesTokens;

constexpr size_t kPlanStepSubtaskBytes = 80;
constexpr size_t kProseRoundBytes = 200;
// Given to AdjustedMessagesTokens when a round ended badly. The result is compared with the loop's
// own estimate and the larger one sizes the split.
constexpr double kToolLimitEstimateFactor = 1.1;
constexpr double kPathMissEstimateFactor = 1.15;

// Puts the newline before the new line rather than after it, so the summary has no blank first
// line and no trailing break.
void appendLine(std::string& summary, std::string_view line) {
  if (!summary.empty()) summary += "\n";
  summary += line;
}

// The steady clock keeps the duration from jumping or going negative when the system time is
// changed.
int64_t millisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

// Splits the current subtask and puts the new plan in place. Every split
// uses up the round that asked for it, so splits never outlast the round
// limit.
bool splitSubtask(RunState& st, int round, const std::vector<StepTrace>& steps, int estimate) {
  auto [next, ok] = trySplitSubtask(st.ctx, st.cfg, st.agent.get(), st.rec, st.chunks, st.idx,
                                    st.chunks[st.idx], steps, estimate);
  // Nothing has been changed at this point, so the caller can carry on with the undivided subtask.
  if (!ok) return false;
  // st.idx stays where it is and now points at the first part of the divided subtask. Totals read
  // before this line describe the old plan.
  st.chunks = std::move(next);
  // roundsPhase takes st.rounds + 1 as the next number, so this marks the round as spent.
  st.rounds = round;
  return true;
}

// The splits before the agent is called: a prompt over the context limit,
// or a subtask text too large for a small local context.
bool splitBeforeCall(RunState& st, int round, const std::vector<agents::Message>& messages) {
  const int n = st.idx + 1, total = st.total();
  // If no split can be made, control falls through to the second test and may reach the agent call
  // with the large prompt.
  if (promptOverContextLimit(messages, st.budget)) {
    st.label(fmt::format("Subtask {}/{} too large — splitting…", n, total));
    // The agent has not run yet, so there are no steps to guide the split.
    if (splitSubtask(st, round, {},
                     AdjustedMessagesTokens(messages, st.budget.token_estimate_fudge))) {
      harness::RecordDecision(&st.rec, harness::kSplit, "prompt over context limit");
      // The note was about the undivided subtask and would mislead work on its first part.
      st.retry.clear();
      return true;
    }
  }
  if (st.budget.local_model && st.context_size <= kFallbackContextTokens) {
    int estimate = quendaldesktop::agentloop::EstimateTokens(st.chunks[st.idx]);
    int limit = quendaldesktop::agentloop::ContextPressureLimit(st.context_size, kContextReserve,
                                                                st.budget.split_ratio);
    // The subtask text may fill just half of the limit, as it shares the window with the system
    // prompt, the gist and the earlier summaries. With a limit of 3000, an estimate of 1500 passes
    // and 1501 asks for a split.
    if (estimate > limit / 2) {
      st.label(fmt::format("Subtask {}/{} text large — splitting…", n, total));
      if (splitSubtask(st, round, {}, estimate)) {
        st.retry.clear();
        return true;
      }
    }
  }
  return false;
}

// Clears what belongs to one subtask; st.prior stays, since later subtasks build on it. Callers
// save the place with st.idx + 1 before calling this, so the index must not be moved twice.
void nextSubtask(RunState& st) {
  ++st.idx;
  st.retry.clear();
  st.path_retries = 0;
  st.explore_only = 0;
}

// What one agent-loop call of a round gave.
struct RoundCall {
  // Kept after the call so that a failed round can estimate its size again with a larger factor.
  std::vector<agents::Message> messages;
  std::string reply;
  std::vector<StepTrace> steps;
  int est_tokens = 0;
};

// A round that ended on a guessed path: a narrower split, else a retry of
// the same subtask with the real folder listing. Retries without a split do
// not use up the round; there are at most kMaxPathRetriesPerChunk of them.
Ending recoverPathMiss(RunState& st, int round, const RoundCall& call) {
  const int n = st.idx + 1, total = st.total();
  // Checked before the split, so once the retries are used up the run fails even if the subtask
  // could still be divided.
  if (st.path_retries >= kMaxPathRetriesPerChunk) {
    return failRun(st, round, incompleteSubtaskError(n, total, call.reply, call.steps));
  }
  st.label("Re-scouting exact files…");
  int estimate =
      std::max(call.est_tokens, AdjustedMessagesTokens(call.messages, kPathMissEstimateFactor));
  if (splitSubtask(st, round, call.steps, estimate)) {
    emit(st.ctx, st.store(), st.id, "plan",
         fmt::format("Subtask {}/{} needed a narrower retry", n, total), "running",
         "The agent guessed a file path that was not present, so the app split this work into "
         "smaller subtasks and continued automatically.");
    // Saved with an empty note, matching the cleared st.retry below. st.rounds already holds this
    // round, because the split set it.
    st.saveProgress(st.idx, st.rounds, "");
    st.retry.clear();
    // The smaller subtask gets its own full number of retries.
    st.path_retries = 0;
    return std::nullopt;
  }
  st.retry = recoverableSubtaskNote(n, call.reply, call.steps);
  if (std::string scout = autoScoutForSteps(st.cfg.workspace, call.steps); !scout.empty()) {
    // Adds the real listing to the note, which the next prompt shows to the model in place of the
    // path it guessed.
    st.retry += "\n\n" + scout;
  }
  // Also kept in the running summary, so the correction stays visible after st.retry is cleared.
  appendLine(st.prior, "- " + st.retry);
  emit(st.ctx, st.store(), st.id, "plan",
       fmt::format("Subtask {}/{} retrying with corrected file scope", n, total), "running",
       "The agent hit a missing path while scouting. Retrying this subtask with a directory "
       "listing instead of failing the whole loop.");
  // Saves st.rounds, not round: with 4 rounds done, a path miss in round 5 saves 4 and the next
  // pass is round 5 again. path_retries is what bounds this.
  st.saveProgress(st.idx, st.rounds, st.retry);
  ++st.path_retries;
  return std::nullopt;
}

// A round whose reply names the tool-call limit and has no CHUNK_DONE:
// summary: a split (true), else the same subtask goes on in a fresh round.
bool toolLimitSplit(RunState& st, int round, const RoundCall& call) {
  const int n = st.idx + 1, total = st.total();
  int estimate =
      std::max(call.est_tokens, AdjustedMessagesTokens(call.messages, kToolLimitEstimateFactor));
  const int tool_count = static_cast<int>(call.steps.size());
  // Tried before anything is recorded, because the title, the decision and the saved place differ
  // between the two outcomes.
  if (splitSubtask(st, round, call.steps, estimate)) {
    const std::string detail =
        "Automatically split into smaller subtasks so the loop can keep moving.";
    const std::string title = fmt::format("Subtask {}/{} hit tool limit", n, total);
    harness::RecordDecision(&st.rec, harness::kSplit, detail);
    harness::EmitDecision(st.ctx, st.store(), st.id, harness::kSplit,
                          harness::LastToolFromSteps(call.steps), title, detail);
    emit(st.ctx, st.store(), st.id, "plan", title, "running", detail);
    st.saveProgress(st.idx, round, "");
    st.retry.clear();
    return true;
  }
  emit(st.ctx, st.store(), st.id, "plan", fmt::format("Subtask {}/{} — tool limit", n, total),
       "running",
       fmt::format("Used {} tools this round; continuing same subtask with a fresh context window",
                   tool_count));
  harness::RecordDecision(&st.rec, harness::kToolRepeat,
                          fmt::format("tool limit after {} calls", tool_count));
  // The caller goes on to its later checks, where a DONE: marker or automatic completion can still
  // settle the subtask before the round is closed as a plain continuation.
  return false;
}

// What the round's reply and verdict make of the subtask.
Ending judgeRound(RunState& st, int round, const RoundCall& call,
                  const SubtaskClosureVerdict& verdict) {
  // Taken before nextSubtask moves the index, so the events below name the subtask that was worked
  // on. The checks that follow run in order of precedence: CHUNK_DONE: summary, DONE:, bare
  // markers, automatic completion, tool limit, path miss, and failure last.
  const int n = st.idx + 1, total = st.total();
  const std::string& reply = call.reply;
  const std::string subtask = st.chunks[st.idx];

  std::string summary = extractMarkerSummary(reply, "CHUNK_DONE:");
  // A refused finish leaves st.prior alone, so later rounds do not take the work as done. The next
  // round works on the same subtask with the retry note.
  if (!summary.empty() && !verdict.accept) {
    emit(st.ctx, st.store(), st.id, "plan", fmt::format("Subtask {}/{} — finish blocked", n, total),
         "running", verdict.retry_hint);
    st.saveProgress(st.idx, round, st.retry);
    st.rounds = round;
    return std::nullopt;
  }
  // Does not return: a reply may carry both markers, so DONE: is still looked for below, and the
  // index moves in the isChunkDone branch.
  if (!summary.empty()) {
    emitSubtaskDone(st.ctx, st.store(), st.id, n, total, summary, reply);
    appendLine(st.prior, "- " + summary);
    st.retry.clear();
    st.explore_only = 0;
  } else if (hitToolLimit(reply)) {
    // Split: the next round takes the first part.
    if (toolLimitSplit(st, round, call)) return std::nullopt;
  } else if (std::string_view t = core::TrimSpace(reply);
             !t.empty() && !looksLikeToolJSON(t) && (verdict.accept || !isDone(reply))) {
    // A refused DONE: is no finished work for the later rounds to build on.
    appendLine(st.prior,
               fmt::format("- Subtask {}: {}", n, truncateSummary(reply, kProseRoundBytes)));
  }

  // Must come before the isChunkDone test, which is also true for a DONE: line and would merely
  // move on to the next subtask.
  if (isDone(reply)) {
    st.rounds = round;
    if (verdict.accept) {
      docs::MarkStep(st.rec, "review", "complete", "Goal marked complete by agent");
      st.retry.clear();
      // Ends the loop in roundsPhase even when later subtasks are still open.
      st.goal_done = true;
      return std::nullopt;
    }
    // Kept for the message roundsPhase writes at the round limit. subtaskRound clears it at the
    // start of a round, so it speaks of the last round alone.
    st.done_rejected = verdict.retry_hint;
    emit(st.ctx, st.store(), st.id, "plan", fmt::format("Subtask {}/{} — DONE: rejected", n, total),
         "running", verdict.retry_hint);
    st.saveProgress(st.idx, round, st.retry);
    return std::nullopt;
  }
  if (isChunkDone(reply)) {
    st.rounds = round;
    if (verdict.accept) {
      // Saved ahead of the move, with the next index and no note: finishing the second subtask, at
      // index 1, stores 2.
      saveSavedProgressWithRetry(st.ctx, st.store(), st.id, st.idx + 1, round, st.prior, "");
      nextSubtask(st);
    } else {
      emit(st.ctx, st.store(), st.id, "plan",
           fmt::format("Subtask {}/{} — CHUNK_DONE rejected", n, total), "running",
           verdict.retry_hint);
      st.saveProgress(st.idx, round, st.retry);
    }
    return std::nullopt;
  }
  // Reached when the reply has no marker line; the steps and the verdict decide whether the work
  // counts as finished anyway.
  if (shouldAutoCompleteSubtask(subtask, reply, call.steps, verdict)) {
    std::string auto_summary = autoSubtaskSummary(reply, call.steps);
    emitSubtaskDone(st.ctx, st.store(), st.id, n, total, auto_summary, reply);
    appendLine(st.prior, "- " + auto_summary);
    saveSavedProgressWithRetry(st.ctx, st.store(), st.id, st.idx + 1, round, st.prior, "");
    nextSubtask(st);
    st.rounds = round;
    return std::nullopt;
  }
  // No split was possible and nothing finished the subtask, so it goes on in a new round, which
  // this one is counted against.
  if (hitToolLimit(reply)) {
    st.saveProgress(st.idx, round, st.retry);
    st.rounds = round;
    return std::nullopt;
  }
  // The last chance before failure. This path sets st.rounds itself, or leaves it alone on
  // purpose.
  if (recoverableSubtaskMiss(reply, call.steps)) return recoverPathMiss(st, round, call);
  return failRun(st, round, incompleteSubtaskError(n, total, reply, call.steps));
}

}  // namespace

// An empty result tells roundsPhase to go on, whether the subtask was finished, split or must be
// tried again; a status ends the run. Each way of going on must spend a round or count against
// path_retries, or the loop has no bound.
Ending subtaskRound(RunState& st, int round) {
  st.done_rejected.clear();
  // Saves this round as already used while st.rounds is still one lower. A run stopped during
  // round 5 therefore resumes with round 6.
  st.saveProgress(st.idx, round, st.retry);
  const int total = st.total();
  const int n = st.idx + 1;
  const std::string subtask = st.chunks[st.idx];
  st.label(fmt::format("Subtask {}/{}", n, total));
  docs::MarkStep(
      st.rec, "plan", "running",
      fmt::format("Subtask {}/{} — {}", n, total, truncateSummary(subtask, kPlanStepSubtaskBytes)));

  auto started = std::chrono::steady_clock::now();
  Registry registry = st.cfg.tools();
  RoundCall call;
  call.messages = buildMessages(
      buildChunkUserTurn(st.rec.goal, subtask, n, total, st.prior, st.retry, st.context_size),
      &registry, round, st.gist, st.context_size);
  // Comes before the agent call, so a prompt known to be too large costs no model time.
  if (splitBeforeCall(st, round, call.messages)) return std::nullopt;

  auto on_step = [&](const StepTrace& step) {
    st.label(StatusEventFor(step).label);
    emitTool(st.ctx, st.store(), st.id, step);
  };
  auto on_pressure = [&](int estimate, int size) {
    // Guards the division below.
    if (size <= 0) return;
    // 7000 of 8000 tokens shows as 87 percent; an estimate above the window is shown as 99.
    int percent = std::min(estimate * 100 / size, 99);
    st.label(fmt::format("Context ~{}% — compacting…", percent));
    harness::RecordDecision(&st.rec, harness::kCompact,
                            fmt::format("context ~{}% of {} tokens", percent, size));
  };
  auto outcome =
      quendaldesktop::agentloop::Run(st.ctx, *st.agent, call.messages, &registry,
                                     st.budget.loopOptions(st.context_size, on_step, on_pressure));
  if (!outcome.status) {
    const core::Error& err = outcome.status.error();
    // Stopped from outside (shutdown): the thread stays "running" with the
    // progress saved at the start of this round.
    if (auto done = st.ctx->Err()) return core::Status(core::Fail(*done));
    if (IsContextOverflowErr(err)) {
      st.label(fmt::format("Context full — splitting subtask {}/{}…", n, total));
      // The failed call gives no token count, so the full context size serves as the estimate. If
      // the subtask cannot be divided, the run fails below.
      if (splitSubtask(st, round, {}, st.context_size)) return std::nullopt;
    }
    return failRun(st, round, failureOf(err));
  }
  call.reply = outcome.result.message;
  call.steps = outcome.result.steps;
  call.est_tokens = outcome.result.est_tokens;

  // The loop can ask for a split by its flag or in the reply's text. When none can be made, the
  // reply is judged like that of a normal round.
  if (outcome.result.needs_split || isContextSplitMessage(call.reply)) {
    st.label(fmt::format("Context ~{} tokens — splitting subtask…", call.est_tokens));
    if (splitSubtask(st, round, call.steps, call.est_tokens)) {
      st.retry.clear();
      return std::nullopt;
    }
  }

  // The round's records, with the verdict on its markers.
  st.last_reply = call.reply;
  const int tool_count = static_cast<int>(call.steps.size());
  docs::MarkStep(st.rec, "plan", "complete",
                 fmt::format("Subtask {}/{} — {} tool calls", n, total, tool_count));
  if (tool_count > 0) {
    docs::MarkStep(st.rec, "build", "complete",
                   fmt::format("Subtask {}/{} — proposed edits", n, total));
  }
  saveRoundDoc(st.ctx, st.store(), st.id, round, n, total, tool_count, subtask, call.reply);
  // remaining_chunks includes the current subtask: at index 1 of 5 it is 4. explore_only carries
  // over from earlier rounds of this subtask.
  SubtaskClosureVerdict verdict = EvaluateSubtaskClosure({.subtask = subtask,
                                                          .message = call.reply,
                                                          .steps = call.steps,
                                                          .explore_only_rounds = st.explore_only,
                                                          .remaining_chunks = total - st.idx});
  // Set just when the reply claimed to be finished and was refused; an unfinished reply without a
  // marker shows no rejection in the chat.
  std::string_view rejected =
      !verdict.accept && isChunkDone(call.reply) ? std::string_view(verdict.retry_hint) : "";
  appendLoopChat(st.ctx, st.save, st.rec, ChatRound{.n = n, .total = total, .rejected = rejected},
                 tool_count, call.reply, call.steps, millisSince(started));
  st.explore_only = verdict.explore_rounds;
  noteHarnessClosure(st.ctx, st.store(), st.rec, verdict);
  // Must come before judgeRound, which saves st.retry with the place. An empty hint leaves the
  // earlier note standing.
  if (!verdict.retry_hint.empty()) st.retry = verdict.retry_hint;
  return judgeRound(st, round, call, verdict);
}

}  // namespace agentrun
