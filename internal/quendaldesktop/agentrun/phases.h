// The phases of a run over the state it holds on its task: review (the
// thread, the agent, the budget, the preflight), plan, the subtask rounds,
// verify (the tests with the pending changes), repair and close. Each phase either
// lets the run go on or ends it with the status Run returns.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/quendaldesktop/agentrun/engine.h"

namespace agentrun {

// Everything one run holds; nothing of it is shared.
struct RunState {
  RunState(core::ContextPtr ctx, std::string id, Config cfg, docs::Session record);
  RunState(const RunState&) = delete;
  RunState& operator=(const RunState&) = delete;

  core::ContextPtr ctx;
  const std::string id;
  const Config cfg;  // set_status always set
  docs::Session rec;
  RecordSaver saver;
  const SaveFn save;  // through `saver`

  std::shared_ptr<agents::Agent> agent;
  Budget budget;
  int context_size = 0;
  std::string gist;
  std::optional<savedProgress> saved;

  // The rounds.
  std::vector<std::string> chunks;
  int idx = 0;
  std::string prior;
  int rounds = 0;
  std::string retry;
  int explore_only = 0;
  int path_retries = 0;
  std::string last_reply;
  bool goal_done = false;     // the agent's DONE: was accepted
  std::string done_rejected;  // why the last round's DONE: was not accepted
  // Past the rounds: the tests and repair passes, and the run's summary.
  bool verifying = false;
  std::string summary;

  // The tests.
  std::string command;
  std::optional<runner::Result> tested;  // the latest test result
  std::string test_note;                 // where it ran
  bool tests_failed_first = false;

  docs::Store* store() const { return cfg.store.get(); }
  int total() const { return static_cast<int>(chunks.size()); }
  bool subtasksOpen() const { return idx < total(); }
  void label(const std::string& text) const { cfg.set_status(text); }
  // Saves where the run stands; past the rounds, that the tests are next.
  void saveProgress(int index, int round, std::string_view note);
};

// The run's summary: the text of the agent's accepted DONE: line.
std::string runSummary(const RunState& st);

// The run goes on (no value) or ends with this status.
using Ending = std::optional<core::Status>;

Ending reviewPhase(RunState& st, bool was_failed);
void planPhase(RunState& st);
// One subtask round (numbered `round`); sets goal_done when the goal is done.
Ending subtaskRound(RunState& st, int round);
// The rounds until the subtasks are done, the goal is, or the round limit.
Ending roundsPhase(RunState& st);
Ending verifyPhase(RunState& st);
Ending repairPhase(RunState& st);
core::Status closePhase(RunState& st);

// Runs the test command where it sees the thread's pending changes.
core::Result<PendingTestRun> runTestsForRun(RunState& st);
// Saves progress and fails the run (an incomplete subtask blocks it).
core::Status failRun(RunState& st, int round, const RunFailure& failure);

}  // namespace agentrun
