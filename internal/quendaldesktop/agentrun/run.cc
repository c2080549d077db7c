// The round loop of a run: one subtask per round with freshly built messages,
// a closure verdict after every round, splits of subtasks that do not fit,
// resumable progress, then the tests with their repair passes and the final
// status of the thread.
#include "internal/quendaldesktop/agentrun/run.h"

#include <algorithm>
#include <chrono>

#include "internal/quendaldesktop/agentrun/engine.h"
#include "internal/quendaldesktop/agentrun/status.h"
#include "internal/quendaldesktop/docs/store.h"
#include "internal/quendaldesktop/harness/harness.h"
#include "internal/shared/core/strings.h"

namespace agentrun {
namespace {

constexpr size_t kPlanStepSubtaskBytes = 80;
constexpr size_t kProseRoundBytes = 200;
constexpr double kToolLimitEstimateFactor = 1.1;
constexpr double kPathMissEstimateFactor = 1.15;

void appendLine(std::string& summary, std::string_view line) {
  if (!summary.empty()) summary += "\n";
  summary += line;
}

// A resume turns failed and blocked steps back into running ones.
void prepareSessionForResume(docs::Session& record) {
  record.status = "running";
  for (auto& step : record.steps) {
    if (step.status != "failed" && step.status != "blocked") continue;
    step.status = "running";
    if (step.name == "complete") step.summary = "Resuming loop…";
  }
}

int64_t millisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

}  // namespace

RecordSaver::RecordSaver(std::shared_ptr<docs::Store> store, const docs::Session& record,
                         bool ensure_user_message)
    : store_(std::move(store)),
      stored_messages_(record.messages.size()),
      ensure_user_message_(ensure_user_message) {}

core::Status RecordSaver::operator()(const core::ContextPtr& ctx, docs::Session& record) {
  if (!store_) return core::Fail("no thread store");
  size_t from = std::min(stored_messages_, record.messages.size());
  auto saved =
      docs::UpdateSession(ctx, *store_, record.id, [&](docs::Session& fresh) -> core::Status {
        if (ensure_user_message_) docs::EnsureUserMessage(fresh);
        fresh.messages.insert(fresh.messages.end(), record.messages.begin() + from,
                              record.messages.end());
        fresh.status = record.status;
        fresh.agent_id = record.agent_id;
        fresh.steps = record.steps;
        fresh.artifacts = record.artifacts;
        fresh.test_results = record.test_results;
        fresh.failure_code = record.failure_code;
        fresh.last_tool_step = record.last_tool_step;
        fresh.harness_decisions = record.harness_decisions;
        return {};
      });
  if (!saved) return core::Fail(saved.error());
  record.messages = std::move(saved->messages);
  record.jobs = std::move(saved->jobs);
  record.updated_at = saved->updated_at;
  record.thread_memory = saved->thread_memory;
  record.archived = saved->archived;
  record.archived_at = saved->archived_at;
  stored_messages_ = record.messages.size();
  return {};
}

core::Status Run(const core::ContextPtr& ctx, const std::string& id, const std::string& agent_id,
                 Config cfg) {
  if (!cfg.store || !cfg.resolve || !cfg.tools) return core::Fail("agentrun: incomplete config");
  if (!cfg.set_status) cfg.set_status = [](const std::string&) {};
  const StatusFn& label = cfg.set_status;
  docs::Store* store = cfg.store.get();

  docs::Session rec = TRY(store->GetSession(ctx, id));
  docs::EnsureUserMessage(rec);
  if (!core::TrimSpace(agent_id).empty()) rec.agent_id = core::TrimSpaceCopy(agent_id);
  RecordSaver saver(cfg.store, rec, /*ensure_user_message=*/true);
  SaveFn save = [&saver](const core::ContextPtr& c, docs::Session& r) { return saver(c, r); };

  bool was_failed = rec.status == "failed";
  if (!cfg.shell_prepared) {
    rec.status = "running";
    (void)save(ctx, rec);
  }
  label("Reviewing task…");
  std::optional<savedProgress> saved = loadSavedProgress(ctx, store, id);
  if (!saved && !was_failed) {
    harness::ClearFailure(&rec);
  } else {
    prepareSessionForResume(rec);
    (void)save(ctx, rec);
  }

  auto resolved = cfg.resolve(ctx, rec.agent_id);
  if (!resolved) {
    // Stopped from outside while the agent was made ready: still resumable.
    if (auto done = ctx->Err()) return core::Fail(*done);
    return failSession(ctx, cfg, rec, save, failureOf(resolved.error()));
  }
  std::shared_ptr<agents::Agent> agent = *resolved;
  if (!agent) return failSession(ctx, cfg, rec, save, failureOf(core::Error("no agent")));

  Budget budget = cfg.budget;
  if (budget.context_tokens < 1) {
    int size = cfg.context_tokens ? cfg.context_tokens() : 0;
    if (size < 1) size = kFallbackContextTokens;
    bool local = cfg.is_local ? cfg.is_local() : false;
    budget = BudgetForContext(size, local);
  }
  const int context_size = budget.context_tokens;
  const std::string gist = cfg.repo_gist ? core::TrimSpaceCopy(cfg.repo_gist(ctx)) : "";

  if (auto pf = PreflightLoop(ctx, cfg, &rec, budget, rec.agent_id); pf && pf->blocked) {
    blockSession(ctx, cfg, rec, save, pf->warning, true, harness::kPreflightBlocked, {});
    return {};
  }

  label("Breaking work into subtasks…");
  std::vector<std::string> chunks = loadOrPlanChunks(ctx, cfg, agent.get(), rec);
  (void)save(ctx, rec);

  resumePosition pos = resumePoint(rec, chunks, saved);
  int idx = pos.chunk_idx;
  std::string prior = pos.prior_summary;
  int rounds = pos.round;
  std::string retry = pos.retry_hint;
  int explore_only = 0;
  int path_retries = 0;
  std::string last_reply;

  auto saveProgress = [&](int index, int round, std::string_view note) {
    saveSavedProgressWithRetry(ctx, store, id, index, round, prior, note);
  };
  auto split = [&](const std::vector<StepTrace>& steps, int estimate) {
    return trySplitSubtask(ctx, cfg, agent.get(), rec, chunks, idx, chunks[idx], steps, estimate);
  };
  auto nextSubtask = [&] {
    ++idx;
    retry.clear();
    path_retries = 0;
    explore_only = 0;
  };

  while (idx < static_cast<int>(chunks.size())) {
    if (auto err = ctx->Err()) return core::Fail(*err);
    const int round = rounds + 1;
    if (round > kMaxRounds) break;
    saveProgress(idx, round, retry);

    const int total = static_cast<int>(chunks.size());
    const int n = idx + 1;
    const std::string subtask = chunks[idx];
    label(fmt::format("Subtask {}/{}", n, total));
    docs::MarkStep(rec, "plan", "running",
                   fmt::format("Subtask {}/{} — {}", n, total,
                               truncateSummary(subtask, kPlanStepSubtaskBytes)));

    auto started = std::chrono::steady_clock::now();
    Registry registry = cfg.tools();
    auto messages =
        buildMessages(buildChunkUserTurn(rec.goal, subtask, n, total, prior, retry, context_size),
                      &registry, round, gist, context_size);

    // Splits before the call.
    if (promptOverContextLimit(messages, budget)) {
      label(fmt::format("Subtask {}/{} too large — splitting…", n, total));
      int estimate =
          quendaldesktop::agentloop::AdjustedMessagesTokens(messages, budget.token_estimate_fudge);
      if (auto [next, ok] = split({}, estimate); ok) {
        harness::RecordDecision(&rec, harness::kSplit, "prompt over context limit");
        retry.clear();
        chunks = std::move(next);
        rounds = round;
        continue;
      }
    }
    if (budget.local_model && context_size <= kFallbackContextTokens) {
      int estimate = quendaldesktop::agentloop::EstimateTokens(subtask);
      int limit = quendaldesktop::agentloop::ContextPressureLimit(context_size, kContextReserve,
                                                                  budget.split_ratio);
      if (estimate > limit / 2) {
        label(fmt::format("Subtask {}/{} text large — splitting…", n, total));
        if (auto [next, ok] = split({}, estimate); ok) {
          retry.clear();
          chunks = std::move(next);
          rounds = round;
          continue;
        }
      }
    }

    auto on_step = [&](const StepTrace& step) {
      label(StatusEventFor(step).label);
      emitTool(ctx, store, id, step);
    };
    auto on_pressure = [&](int estimate, int size) {
      if (size <= 0) return;
      int percent = std::min(estimate * 100 / size, 99);
      label(fmt::format("Context ~{}% — compacting…", percent));
      harness::RecordDecision(&rec, harness::kCompact,
                              fmt::format("context ~{}% of {} tokens", percent, size));
    };
    auto outcome = quendaldesktop::agentloop::Run(
        ctx, *agent, messages, &registry, budget.loopOptions(context_size, on_step, on_pressure));
    if (!outcome.status) {
      const core::Error& err = outcome.status.error();
      // Stopped from outside (shutdown): the thread stays "running" with the
      // progress saved at the start of this round.
      if (auto done = ctx->Err()) return core::Fail(*done);
      if (IsContextOverflowErr(err)) {
        label(fmt::format("Context full — splitting subtask {}/{}…", n, total));
        if (auto [next, ok] = split({}, context_size); ok) {
          chunks = std::move(next);
          rounds = round;
          continue;
        }
      }
      saveProgress(idx, round, retry);
      return failSession(ctx, cfg, rec, save, failureOf(err));
    }
    const auto& result = outcome.result;
    const std::string& reply = result.message;
    const auto& steps = result.steps;

    if (result.needs_split || isContextSplitMessage(reply)) {
      label(fmt::format("Context ~{} tokens — splitting subtask…", result.est_tokens));
      if (auto [next, ok] = split(steps, result.est_tokens); ok) {
        retry.clear();
        chunks = std::move(next);
        rounds = round;
        continue;
      }
    }

    // Record the round.
    last_reply = reply;
    const int tool_count = static_cast<int>(steps.size());
    docs::MarkStep(rec, "plan", "complete",
                   fmt::format("Subtask {}/{} — {} tool calls", n, total, tool_count));
    if (tool_count > 0) {
      docs::MarkStep(rec, "build", "complete",
                     fmt::format("Subtask {}/{} — proposed edits", n, total));
    }
    saveRoundDoc(ctx, store, id, round, n, total, tool_count, subtask, reply);
    appendLoopChat(ctx, save, rec, n, total, tool_count, reply, steps, millisSince(started));

    // Closure verdict.
    SubtaskClosureVerdict verdict = EvaluateSubtaskClosure({.subtask = subtask,
                                                            .message = reply,
                                                            .steps = steps,
                                                            .explore_only_rounds = explore_only,
                                                            .remaining_chunks = total - idx});
    explore_only = verdict.explore_rounds;
    noteHarnessClosure(ctx, store, rec, verdict);
    if (!verdict.retry_hint.empty()) retry = verdict.retry_hint;

    // Subtask summary.
    std::string summary = extractMarkerSummary(reply, "CHUNK_DONE:");
    if (!summary.empty() && !verdict.accept) {
      emit(ctx, store, id, "plan", fmt::format("Subtask {}/{} — finish blocked", n, total),
           "running", verdict.retry_hint);
      saveProgress(idx, round, retry);
      rounds = round;
      continue;
    }
    if (!summary.empty()) {
      emitSubtaskDone(ctx, store, id, n, total, summary, reply);
      appendLine(prior, "- " + summary);
      retry.clear();
      explore_only = 0;
    } else if (hitToolLimit(reply)) {
      int estimate = std::max(result.est_tokens, quendaldesktop::agentloop::AdjustedMessagesTokens(
                                                     messages, kToolLimitEstimateFactor));
      if (auto [next, ok] = split(steps, estimate); ok) {
        const std::string detail =
            "Automatically split into smaller subtasks so the loop can keep moving.";
        const std::string title = fmt::format("Subtask {}/{} hit tool limit", n, total);
        harness::RecordDecision(&rec, harness::kSplit, detail);
        harness::EmitDecision(ctx, store, id, harness::kSplit, harness::LastToolFromSteps(steps),
                              title, detail);
        emit(ctx, store, id, "plan", title, "running", detail);
        saveProgress(idx, round, "");
        retry.clear();
        chunks = std::move(next);
        rounds = round;
        continue;
      }
      emit(ctx, store, id, "plan", fmt::format("Subtask {}/{} — tool limit", n, total), "running",
           fmt::format("Used {} tools this round; continuing same subtask with a fresh context "
                       "window",
                       tool_count));
      harness::RecordDecision(&rec, harness::kToolRepeat,
                              fmt::format("tool limit after {} calls", tool_count));
    } else if (std::string_view t = core::TrimSpace(reply); !t.empty() && !looksLikeToolJSON(t)) {
      appendLine(prior,
                 fmt::format("- Subtask {}: {}", n, truncateSummary(reply, kProseRoundBytes)));
    }

    // Outcome of the round.
    if (isDone(reply)) {
      if (verdict.accept) {
        docs::MarkStep(rec, "review", "complete", "Goal marked complete by agent");
        retry.clear();
        rounds = round;
        break;
      }
      emit(ctx, store, id, "plan", fmt::format("Subtask {}/{} — DONE: rejected", n, total),
           "running", verdict.retry_hint);
      saveProgress(idx, round, retry);
      rounds = round;
      continue;
    }
    if (isChunkDone(reply)) {
      if (verdict.accept) {
        saveSavedProgressWithRetry(ctx, store, id, idx + 1, round, prior, "");
        nextSubtask();
      } else {
        emit(ctx, store, id, "plan", fmt::format("Subtask {}/{} — CHUNK_DONE rejected", n, total),
             "running", verdict.retry_hint);
        saveProgress(idx, round, retry);
      }
      rounds = round;
      continue;
    }
    if (shouldAutoCompleteSubtask(subtask, reply, steps, verdict)) {
      std::string auto_summary = autoSubtaskSummary(reply, steps);
      emitSubtaskDone(ctx, store, id, n, total, auto_summary, reply);
      appendLine(prior, "- " + auto_summary);
      saveSavedProgressWithRetry(ctx, store, id, idx + 1, round, prior, "");
      nextSubtask();
      rounds = round;
      continue;
    }
    if (hitToolLimit(reply)) {
      saveProgress(idx, round, retry);
      rounds = round;
      continue;
    }
    if (recoverableSubtaskMiss(reply, steps)) {
      // Path misses do not use up the round.
      if (path_retries >= kMaxPathRetriesPerChunk) {
        saveProgress(idx, round, retry);
        return failSession(ctx, cfg, rec, save, incompleteSubtaskError(n, total, reply, steps));
      }
      label("Re-scouting exact files…");
      int estimate = std::max(result.est_tokens, quendaldesktop::agentloop::AdjustedMessagesTokens(
                                                     messages, kPathMissEstimateFactor));
      if (auto [next, ok] = split(steps, estimate); ok) {
        emit(ctx, store, id, "plan", fmt::format("Subtask {}/{} needed a narrower retry", n, total),
             "running",
             "The agent guessed a file path that was not present, so the app split this work into "
             "smaller subtasks and continued automatically.");
        saveProgress(idx, rounds, "");
        retry.clear();
        path_retries = 0;
        chunks = std::move(next);
        continue;
      }
      retry = recoverableSubtaskNote(n, reply, steps);
      if (std::string scout = autoScoutForSteps(cfg.workspace, steps); !scout.empty()) {
        retry += "\n\n" + scout;
      }
      appendLine(prior, "- " + retry);
      emit(ctx, store, id, "plan",
           fmt::format("Subtask {}/{} retrying with corrected file scope", n, total), "running",
           "The agent hit a missing path while scouting. Retrying this subtask with a directory "
           "listing instead of failing the whole loop.");
      saveProgress(idx, rounds, retry);
      ++path_retries;
      continue;
    }
    saveProgress(idx, round, retry);
    return failSession(ctx, cfg, rec, save, incompleteSubtaskError(n, total, reply, steps));
  }

  // Round limit with subtasks open.
  if (idx < static_cast<int>(chunks.size()) && !isDone(last_reply)) {
    saveProgress(idx, 0, retry);
    blockSession(ctx, cfg, rec, save,
                 fmt::format("Round limit ({}) reached with subtask {}/{} still open — resume to "
                             "continue.",
                             kMaxRounds, idx + 1, chunks.size()),
                 true, harness::kBudgetExhausted, {});
    return {};
  }

  std::string command = cfg.test_command ? core::TrimSpaceCopy(cfg.test_command()) : "";
  if (command.empty() && !cfg.workspace.empty()) command = runner::Discover(cfg.workspace);
  markReviewCompleteIfNeeded(rec);

  bool tests_ran = false;
  runner::Result last;
  if (!command.empty() && cfg.run_tests) {
    label("Running tests…");
    docs::MarkStep(rec, "tests", "running", "Running " + command);
    auto ran = cfg.run_tests(ctx, cfg.workspace, command);
    if (!ran) {
      if (auto done = ctx->Err()) return core::Fail(*done);
      saveProgress(idx, rounds, retry);
      return failSession(ctx, cfg, rec, save, failureOf(ran.error()));
    }
    tests_ran = true;
    last = *ran;
    recordTest(ctx, cfg, rec, last);
    std::string title = std::string("Tests ") + (last.passed ? "PASSED" : "FAILED");
    docs::MarkStep(rec, "tests", "complete", title);
    emit(ctx, store, id, "test", title, mapTestStatus(last.passed), last.command);
  } else {
    docs::MarkStep(rec, "tests", "complete", "No tests configured (skipped)");
  }

  std::string summary = "Autonomous run finished.";
  if (isDone(last_reply)) {
    std::string_view t = core::TrimSpace(last_reply);
    summary = core::TrimSpaceCopy(core::TrimPrefix(t, "DONE:"));
    if (summary.empty()) summary = "Goal complete.";
  }

  if (tests_ran && !last.passed) {
    repairResult repaired = retryFailingTests(ctx, cfg, rec, save, *agent, gist, context_size,
                                              budget, rounds, command, last);
    if (repaired.failure) {
      if (auto done = ctx->Err()) return core::Fail(*done);
      saveProgress(idx, repaired.rounds, retry);
      return failSession(ctx, cfg, rec, save, repaired.failure);
    }
    rounds = repaired.rounds;
    last = repaired.last;
    if (last.passed) summary += " Tests failed at first, then were fixed and passed.";
  }

  if (tests_ran && !last.passed) {
    std::string text = summary + " Tests failed — see tests.md for output.";
    docs::MarkStep(rec, "complete", "failed", text);
    rec.status = "failed";
    clearSavedProgress(ctx, store, id);
    emit(ctx, store, id, "complete", "Autonomous run finished with test failures", "failed", text);
    label("");
    return save(ctx, rec);
  }
  docs::MarkStep(rec, "complete", "complete", summary);
  rec.status = "complete";
  clearSavedProgress(ctx, store, id);
  docs::WriteSummaryDoc(ctx, *store, id, summary, rec.goal);
  emit(ctx, store, id, "complete", "Autonomous run complete", "success", summary, {"summary.md"});
  label("");
  return save(ctx, rec);
}

}  // namespace agentrun
