// Before a loop starts: how much of the context window the first round's
// prompt takes, and whether the goal is planned into subtasks at once, starts
// with a warning, or must not start.
#include "internal/quendaldesktop/agentrun/engine.h"
#include "internal/quendaldesktop/docs/store.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/jsonutil/json.h"

namespace agentrun {

// Measures the first prompt of a run against the context window before the run starts, and reports
// the result as a PreflightResult that ToJson writes out. PreflightLoop builds the messages,
// estimates their tokens and compares them with two lines drawn below the pressure limit. Under
// the lower line it returns without a warning, and from the upper one on it blocks. In between it
// resolves an agent and has prefetchChunks plan the goal, so the subtasks are already stored when
// the run looks for them.
nlohmann::ordered_json ToJson(const PreflightResult& r) {
  return jsonutil::Object()
      .Put("estimatedTokens", r.estimated_tokens)
      .Put("pressureLimit", r.pressure_limit)
      .Put("warnThreshold", r.warn_threshold)
      .Put("usedPercent", r.used_percent)
      .PutOmitEmpty("warning", r.warning)
      .PutOmitEmpty("autoChunked", r.auto_chunked)
      .PutOmitEmpty("chunkCount", r.chunk_count)
      .PutOmitEmpty("blocked", r.blocked)
      .Put("contextTokens", r.context_tokens)
      .PutOmitEmpty("agentId", r.agent_id)
      .PutOmitEmpty("agentName", r.agent_name)
      .Build();
}

// Unlike loadOrPlanChunks, this passes a planning error on instead of falling back to the goal,
// since the caller can still answer with a plain warning.
core::Result<std::vector<std::string>> prefetchChunks(const core::ContextPtr& ctx,
                                                      const Config& cfg, agents::Agent& agent,
                                                      const docs::Session& record,
                                                      const Budget& budget) {
  // Checked before the model is asked, because a plan that cannot be stored would not reach the
  // run.
  if (!cfg.store) return core::Fail("no store");
  if (auto stored = parseChunksDoc(ctx, cfg.store.get(), record.id); !stored.empty()) {
    return stored;
  }
  std::string goal = core::TrimSpaceCopy(record.goal);
  if (isSmallSingleFileGoal(goal)) return std::vector<std::string>{goal};
  std::vector<std::string> list = TRY(planChunks(ctx, agent, goal));
  // A plan of one subtask gives no relief in a small window, so a local model gets a split by rule
  // instead. If the rule finds no two parts, the list stays as it was.
  if (list.size() <= 1 && budget.local_model && budget.context_tokens <= kFallbackContextTokens) {
    if (auto parts = heuristicSplitChunk(goal); parts.size() == 2) list = std::move(parts);
  }
  if (!list.empty()) (void)cfg.store->SaveDoc(ctx, record.id, kChunksDoc, formatChunksDoc(list));
  return list;
}

core::Result<PreflightResult> PreflightLoop(const core::ContextPtr& ctx, const Config& cfg,
                                            const docs::Session* record, const Budget& budget,
                                            std::string_view agent_id) {
  PreflightResult r;
  r.context_tokens = budget.context_tokens;
  r.budget = budget;
  r.agent_id = core::TrimSpaceCopy(agent_id);
  int size = budget.context_tokens;
  // Without a record or a known window there is nothing to measure, so the result keeps its zeros
  // and does not block.
  if (!record || size <= 0) return r;

  std::string gist = cfg.repo_gist ? core::TrimSpaceCopy(cfg.repo_gist(ctx)) : "";
  Registry registry = cfg.tools ? cfg.tools() : Registry{};
  std::string goal = core::TrimSpaceCopy(record->goal);
  // The goal stands in as its own subtask, 1 of 1, because no plan is needed to estimate how full
  // the first round would be.
  auto messages =
      buildMessages(buildChunkUserTurn(goal, goal, 1, 1, "", "", size), &registry, 1, gist, size);
  int estimate =
      quendaldesktop::agentloop::AdjustedMessagesTokens(messages, budget.token_estimate_fudge);
  int limit =
      quendaldesktop::agentloop::ContextPressureLimit(size, kContextReserve, budget.split_ratio);
  // Both lines are rounded down. With a limit of 1001 they are 700 and 950: an estimate of 699
  // passes quietly, 700 to 949 is the middle band, and 950 blocks.
  int warn = static_cast<int>(0.7 * static_cast<double>(limit));
  int block = static_cast<int>(0.95 * static_cast<double>(limit));
  r.estimated_tokens = estimate;
  r.pressure_limit = limit;
  r.warn_threshold = warn;
  // Guards the division. The percentage is a whole number, rounded down, and goes above 100 when
  // the prompt is larger than the limit.
  if (limit > 0) r.used_percent = estimate * 100 / limit;

  if (estimate < warn) return r;
  if (estimate >= block) {
    r.blocked = true;
    r.warning = fmt::format(
        "Goal + workspace context (~{}% of {}-token window) is too large to start safely. Shorten "
        "the goal, clear thread history, or raise context size / use a larger model.",
        r.used_percent, size);
    return r;
  }
  // An agent is resolved in the middle band alone, so a goal that plainly fits or plainly does not
  // costs no model call. Any failure in here leads to the "tight" warning at the end.
  if (cfg.resolve) {
    auto agent = cfg.resolve(ctx, r.agent_id);
    if (agent && *agent) {
      auto chunks = prefetchChunks(ctx, cfg, **agent, *record, budget);
      // A single subtask is no split, so the user is still told that the goal may be tight.
      if (chunks && chunks->size() > 1) {
        r.auto_chunked = true;
        r.chunk_count = static_cast<int>(chunks->size());
        r.warning = fmt::format(
            "Large goal (~{}% of context) — pre-split into {} subtasks before "
            "starting.",
            r.used_percent, r.chunk_count);
        emit(ctx, cfg.store.get(), record->id, "message", "Context preflight", "success",
             r.warning);
        return r;
      }
    }
  }
  r.warning = fmt::format(
      "Goal may be tight for this model (~{}% of {}-token window). The loop will compact and "
      "split as needed.",
      r.used_percent, size);
  return r;
}

}  // namespace agentrun
