// A run: review the thread, plan its subtasks, work through them in rounds,
// verify the result with the tests in a scratch copy of the workspace, make
// repair passes, and close the thread. Each phase lives in a function of its
// own over the run's state (phases.h).
#include "internal/quendaldesktop/agentrun/run.h"

#include <algorithm>

#include "internal/quendaldesktop/agentrun/phases.h"
#include "internal/quendaldesktop/docs/store.h"
#include "internal/quendaldesktop/harness/harness.h"
#include "internal/shared/core/strings.h"

namespace agentrun {
namespace {

// A resume turns failed and blocked steps back into running ones.
void prepareSessionForResume(docs::Session& record) {
  record.status = "running";
  for (auto& step : record.steps) {
    if (step.status != "failed" && step.status != "blocked") continue;
    step.status = "running";
    // Replaces the text of the earlier failure, which would otherwise stand beside a running
    // status.
    if (step.name == "complete") step.summary = "Resuming loop…";
  }
}

}  // namespace

// Counts the messages the given record holds as already stored. Run adds a missing user message
// before this, so the flag makes the save add it to the stored copy too; otherwise the counted
// message would be missing there.
RecordSaver::RecordSaver(std::shared_ptr<docs::Store> store, const docs::Session& record,
                         bool ensure_user_message)
    : store_(std::move(store)),
      stored_messages_(record.messages.size()),
      ensure_user_message_(ensure_user_message) {}

// Merges the run's record into a freshly read one instead of overwriting it, so messages and jobs
// added by others during the run survive. Messages are appended, while the fields the run owns,
// such as status and steps, replace the stored ones.
core::Status RecordSaver::operator()(const core::ContextPtr& ctx, docs::Session& record) {
  if (!store_) return core::Fail("no thread store");
  // With 4 messages stored and 6 in the record, the last two are appended. The minimum keeps the
  // iterator below in range if the record has become shorter.
  size_t from = std::min(stored_messages_, record.messages.size());
  auto saved =
      docs::UpdateSession(ctx, *store_, record.id, [&](docs::Session& fresh) -> core::Status {
        // Goes before the new messages are appended, so the user's message does not land behind
        // the replies.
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
  // The count is not moved on, so the next save offers the same messages again.
  if (!saved) return core::Fail(saved.error());
  // Takes back the merged list, which may hold messages from others. The count below has to match
  // this list, or the next save would repeat or skip some.
  record.messages = std::move(saved->messages);
  record.jobs = std::move(saved->jobs);
  record.updated_at = saved->updated_at;
  record.thread_memory = saved->thread_memory;
  record.archived = saved->archived;
  record.archived_at = saved->archived_at;
  stored_messages_ = record.messages.size();
  return {};
}

// saver reads cfg and rec, so both must be declared before it in the class. save holds a pointer
// to this object, so a copied or moved RunState would still save through the old one.
RunState::RunState(core::ContextPtr c, std::string thread_id, Config config, docs::Session record)
    : ctx(std::move(c)),
      id(std::move(thread_id)),
      cfg(std::move(config)),
      rec(std::move(record)),
      saver(cfg.store, rec, /*ensure_user_message=*/true),
      save([this](const core::ContextPtr& c2, docs::Session& r) { return saver(c2, r); }) {}

// Once the rounds are over, a save keeps the verify mark and summary and drops the note; otherwise
// a later failure would send the resumed run back into its rounds.
void RunState::saveProgress(int index, int round, std::string_view note) {
  if (verifying) {
    saveVerifyProgress(ctx, store(), id, index, round, prior, summary);
    return;
  }
  saveSavedProgressWithRetry(ctx, store(), id, index, round, prior, note);
}

core::Status failRun(RunState& st, int round, const RunFailure& failure) {
  // Saves the place first, so a failed run can later be resumed from this subtask and round.
  st.saveProgress(st.idx, round, st.retry);
  return failSession(st.ctx, st.cfg, st.rec, st.save, failure);
}

Ending reviewPhase(RunState& st, bool was_failed) {
  st.label("Reviewing task…");
  st.saved = loadSavedProgress(st.ctx, st.store(), st.id);
  // A new run drops an earlier failure; one with a saved place or a failed status has its steps
  // reopened instead.
  if (!st.saved && !was_failed) {
    harness::ClearFailure(&st.rec);
  } else {
    prepareSessionForResume(st.rec);
    (void)st.save(st.ctx, st.rec);
  }

  auto resolved = st.cfg.resolve(st.ctx, st.rec.agent_id);
  if (!resolved) {
    // Stopped from outside while the agent was made ready: still resumable.
    if (auto done = st.ctx->Err()) return core::Status(core::Fail(*done));
    return failSession(st.ctx, st.cfg, st.rec, st.save, failureOf(resolved.error()));
  }
  st.agent = *resolved;
  // Resolving can succeed and still give a null agent, which the later phases would dereference.
  if (!st.agent)
    return failSession(st.ctx, st.cfg, st.rec, st.save, failureOf(core::Error("no agent")));

  st.budget = st.cfg.budget;
  // A configured budget with a positive size is used as it is. Otherwise the size comes from the
  // callback, and from the fallback when that is missing or gives less than 1.
  if (st.budget.context_tokens < 1) {
    int size = st.cfg.context_tokens ? st.cfg.context_tokens() : 0;
    if (size < 1) size = kFallbackContextTokens;
    bool local = st.cfg.is_local ? st.cfg.is_local() : false;
    st.budget = BudgetForContext(size, local);
  }
  st.context_size = st.budget.context_tokens;
  st.gist = st.cfg.repo_gist ? core::TrimSpaceCopy(st.cfg.repo_gist(st.ctx)) : "";

  auto pf = PreflightLoop(st.ctx, st.cfg, &st.rec, st.budget, st.rec.agent_id);
  if (pf && pf->blocked) {
    blockSession(st.ctx, st.cfg, st.rec, st.save, pf->warning, true, harness::kPreflightBlocked,
                 {});
    // Blocked is a regular end: the thread carries the warning and the caller gets success.
    return core::Status{};
  }
  return std::nullopt;
}

void planPhase(RunState& st) {
  st.label("Breaking work into subtasks…");
  st.chunks = loadOrPlanChunks(st.ctx, st.cfg, st.agent.get(), st.rec);
  (void)st.save(st.ctx, st.rec);
  // Needs the finished plan, because the saved index is clamped to its length.
  ResumePosition pos = resumePoint(st.rec, st.chunks, st.saved);
  st.idx = pos.chunk_idx;
  st.prior = pos.prior_summary;
  st.rounds = pos.round;
  st.retry = pos.retry_hint;
  // Overrides the clamped index: resumePoint gives 4 at most for a plan of 5, while 5 leaves no
  // subtask open, so roundsPhase passes straight through.
  if (st.saved && st.saved->verify) {
    // Stopped in its tests: the rounds are not done again.
    st.idx = st.total();
    st.verifying = true;
    st.summary = st.saved->summary;
  }
}

Ending roundsPhase(RunState& st) {
  while (st.subtasksOpen() && !st.goal_done) {
    if (auto err = st.ctx->Err()) return core::Status(core::Fail(*err));
    // st.rounds counts spent rounds and is moved on inside subtaskRound. A path retry leaves it
    // alone, so the same number can come up twice.
    const int round = st.rounds + 1;
    if (round > kMaxRounds) break;
    if (auto end = subtaskRound(st, round)) return end;
  }
  if (st.goal_done || !st.subtasksOpen()) {
    // From here a stopped run resumes at its tests.
    if (!st.verifying) {
      st.verifying = true;
      // Has to be set before the save below, which stores it for a run resumed in its tests.
      st.summary = runSummary(st);
      st.saveProgress(st.idx, st.rounds, "");
    }
    return std::nullopt;
  }

  // The round limit with work left: the goal is not done, whatever the last
  // reply claimed. Resumable, with a full budget of rounds.
  st.saveProgress(st.idx, 0, st.retry);
  std::string message =
      fmt::format("Round limit ({}) reached with subtask {}/{} still open — resume to continue.",
                  kMaxRounds, st.idx + 1, st.total());
  // Tells the user why a goal the agent called finished is still open.
  if (!st.done_rejected.empty()) {
    message += " The agent's DONE: was not accepted: " + st.done_rejected;
  }
  blockSession(st.ctx, st.cfg, st.rec, st.save, message, true, harness::kBudgetExhausted, {});
  return core::Status{};
}

core::Status Run(const core::ContextPtr& ctx, const std::string& id, const std::string& agent_id,
                 Config cfg) {
  // These three are needed throughout; the size, locality and gist callbacks are tested where they
  // are used.
  if (!cfg.store || !cfg.resolve || !cfg.tools) return core::Fail("agentrun: incomplete config");
  if (!cfg.set_status) cfg.set_status = [](const std::string&) {};

  docs::Session rec = TRY(cfg.store->GetSession(ctx, id));
  docs::EnsureUserMessage(rec);
  // A blank agent id keeps the one stored with the thread.
  if (!core::TrimSpace(agent_id).empty()) rec.agent_id = core::TrimSpaceCopy(agent_id);
  RunState st(ctx, id, std::move(cfg), std::move(rec));

  // Read before the status is set to running below, which would hide that the thread had failed.
  bool was_failed = st.rec.status == "failed";
  if (!st.cfg.shell_prepared) {
    st.rec.status = "running";
    (void)st.save(st.ctx, st.rec);
  }
  // A phase that returns a status has already settled the thread or was stopped, so the later
  // phases are skipped. Their order matters: planning needs the agent and the saved place that the
  // review sets.
  if (auto end = reviewPhase(st, was_failed)) return *end;
  planPhase(st);
  if (auto end = roundsPhase(st)) return *end;
  if (auto end = verifyPhase(st)) return *end;
  if (auto end = repairPhase(st)) return *end;
  return closePhase(st);
}

}  // namespace agentrun
