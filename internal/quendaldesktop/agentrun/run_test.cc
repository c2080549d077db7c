// Whole runs against a scripted model: planning, rounds, documents, tests
// with repair passes, blocks, resumes and failures.
#include "internal/quendaldesktop/agentrun/run.h"

#include <unistd.h>

#include "internal/quendaldesktop/agentrun/run_fixture_test.h"
#include "internal/quendaldesktop/testsite/testsite.h"
#include "internal/shared/core/files.h"

namespace agentrun {
namespace {

// Drives whole runs against a scripted agent, a file-backed thread store and scripted test
// results, then reads the thread back from the store to check what the run left: record,
// documents, events and the prompts it sent. A test arranges its script, and where needed a saved
// plan or saved progress, before it calls Run. The script position follows the count of rounds the
// agent has seen, not the run's own round number, so a resumed run plays the next entry; tests
// that loop over cases set that count back to 0.
const std::string kGoal = "Greet the user in a.txt";
// The subtasks the run should parse out of the plan reply in ScriptTwoSubtasks; the two must stay
// in step, since chunks.md is compared with this list.
const std::vector<std::string> kPlan = {"Read a.txt", "Update a.txt with a greeting"};

class RunTest : public RunFixture {
 protected:
  // Replaces the whole script, dropping rounds an earlier case added, but leaves the agent's round
  // count alone. The plan reply opens with a line of prose that must not become a subtask. Round
  // one ends with CHUNK_DONE: because a subtask remains, and round two with DONE: because it
  // closes the goal.
  void ScriptTwoSubtasks() {
    agent_->plan_reply = "Here is the plan:\n1. Read a.txt\n2. Update a.txt with a greeting";
    agent_->rounds = {
        {ToolCall("read_file", "a.txt"), "Looked at it.\nCHUNK_DONE: Read a.txt"},
        {ToolCall("read_file", "a.txt"), ToolCall("propose_change", "a.txt"),
         "DONE: Greeting added to a.txt"},
    };
  }
  // Saves the plan before the run, so the subtasks are fixed by the test and not by the agent's
  // plan reply. The assertion returns only from this helper: after a failed save the calling test
  // is marked failed but goes on.
  void WriteChunks(const std::string& id, const std::vector<std::string>& chunks) {
    ASSERT_TRUE(store_->SaveDoc(ctx(), id, kChunksDoc, formatChunksDoc(chunks)));
  }
};

// The plain path from goal to completion, checked in everything a run writes: documents, messages,
// steps, test results, events and labels.
TEST_F(RunTest, PlansRoundsAndCompletes) {
  std::string id = NewThread(kGoal);
  ScriptTwoSubtasks();
  std::string progress_at_tests;
  // The progress document is emptied by the end of the run, so its content during the tests can
  // only be caught from inside the scripted test runner. ProgressDoc also puts a marker in front
  // of a document whose proof does not hold, which would break the comparison below.
  on_test_ = [&] { progress_at_tests = ProgressDoc(id); };

  ASSERT_TRUE(agentrun::Run(ctx(), id, "", MakeConfig()));

  docs::Session s = Read(id);
  EXPECT_EQ(s.status, "complete");
  EXPECT_EQ(Doc(id, kChunksDoc), formatChunksDoc(kPlan));
  EXPECT_TRUE(
      Doc(id, "round-1.md").starts_with("# Round 1 — Subtask 1/2\n\n## Subtask\n\nRead a.txt"));
  EXPECT_TRUE(Doc(id, "round-2.md").starts_with("# Round 2 — Subtask 2/2\n\n"));
  // The count of 2 is read_file and propose_change; the closing DONE: reply is no tool call.
  EXPECT_NE(Doc(id, "round-2.md").find("## Tool steps\n\n2\n\n## Agent output\n\nDONE: Greeting"),
            std::string::npos);
  // Past the rounds: a restart goes straight to the tests.
  EXPECT_EQ(progress_at_tests,
            R"({"chunkIdx":1,"priorSummary":"- Read a.txt\n- Subtask 2: DONE: Greeting added to )"
            R"(a.txt","round":2,"verify":true,"summary":"Greeting added to a.txt"})"
            "\n");
  // Emptied, not removed: a document that cannot be read would give "<missing>" here.
  EXPECT_EQ(Doc(id, kProgressDoc), "");
  EXPECT_EQ(Doc(id, "summary.md"),
            "# Summary\n\nGreeting added to a.txt\n\nGoal:\n\n" + kGoal + "\n");

  // The goal as the user's message, then one message for each round. The last round closes the
  // goal, so it gets goal_done in place of a second subtask_done.
  ASSERT_EQ(s.messages.size(), 3u);
  EXPECT_EQ(s.messages[0].role, "user");
  EXPECT_EQ(s.messages[1].kind, "subtask_done");
  EXPECT_EQ(s.messages[1].content, "**Subtask 1/2 done** (1 tools) — Read a.txt");
  EXPECT_EQ(s.messages[1].subtask, "1/2");
  ASSERT_EQ(s.messages[1].tool_steps.size(), 1u);
  EXPECT_EQ(s.messages[1].tool_steps[0].path, "a.txt");
  EXPECT_EQ(s.messages[2].kind, "goal_done");
  EXPECT_EQ(s.messages[2].content, "**Goal complete** (2 tools) — Greeting added to a.txt");

  // The plan and build summaries speak of the last round only: "2 tool calls" belongs to subtask
  // 2, not to the three calls of the whole run.
  struct Want {
    std::string step, status, summary;
  } steps[] = {
      {"plan", "complete", "Subtask 2/2 — 2 tool calls"},
      {"build", "complete", "Subtask 2/2 — proposed edits"},
      {"review", "complete", "Goal marked complete by agent"},
      {"tests", "complete", "Tests PASSED"},
      {"complete", "complete", "Greeting added to a.txt"},
  };
  for (const auto& w : steps) {
    const docs::Step* st = FindStep(s, w.step);
    ASSERT_TRUE(st) << w.step;
    EXPECT_EQ(st->status, w.status) << w.step;
    EXPECT_EQ(st->summary, w.summary) << w.step;
  }
  ASSERT_EQ(s.test_results.size(), 1u);
  EXPECT_TRUE(s.test_results[0].passed);
  EXPECT_EQ(s.test_results[0].command, "make test");

  for (const char* title :
       {"Planned subtask 1/2", "Planned subtask 2/2", "Split goal into subtasks",
        "Subtask 1/2 complete", "Tests PASSED", "Autonomous run complete"}) {
    EXPECT_TRUE(HasEvent(id, title)) << title;
  }
  EXPECT_EQ(Events(id).back().files, std::vector<std::string>{"summary.md"});
  ASSERT_FALSE(labels_.empty());
  // An empty label clears the live status, so the last one set must be empty or the thread would
  // go on showing work.
  EXPECT_EQ(labels_.back(), "");
  // Fresh messages every round: the second round sees the first one's
  // summary and a continuation note, not its conversation.
  auto turns = agent_->RoundTurns();
  // RoundTurns picks only requests that end with an "Overall goal:" turn, so the planning call and
  // the calls that follow a tool result are not counted.
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_NE(turns[1].find("Completed earlier subtasks:\n- Read a.txt"), std::string::npos);
}

// One failing test run, one repair round, then a passing run: the thread completes, and the
// summary says that the tests failed first.
TEST_F(RunTest, TestsPassAfterARepairPass) {
  std::string id = NewThread(kGoal);
  ScriptTwoSubtasks();
  agent_->rounds.push_back({ToolCall("propose_change", "a.txt"), "Fixed.\nCHUNK_DONE: fixed it"});
  // The first test run takes false off the queue; true is then the last entry and would repeat for
  // further runs.
  test_results_ = {false, true};

  ASSERT_TRUE(agentrun::Run(ctx(), id, "", MakeConfig()));

  docs::Session s = Read(id);
  EXPECT_EQ(s.status, "complete");
  EXPECT_EQ(Doc(id, "summary.md"),
            "# Summary\n\nGreeting added to a.txt Tests failed at first, then were fixed and "
            "passed.\n\nGoal:\n\n" +
                kGoal + "\n");
  ASSERT_EQ(s.test_results.size(), 2u);
  EXPECT_FALSE(s.test_results[0].passed);
  EXPECT_TRUE(s.test_results[1].passed);
  EXPECT_NE(Doc(id, "tests.md").find("Result: exit 0"), std::string::npos);
  // The 1/2 in this heading is the repair pass out of kMaxTestFixAttempts. The plan's own position
  // was already 2/2 when the tests began. No pending changes are scripted here, hence
  // WhereTestsRan(0).
  EXPECT_TRUE(Doc(id, "round-3.md")
                  .starts_with("# Round 3 — Subtask 1/2\n\n## Subtask\n\nRepair "
                               "failing tests for `make test`\n\n## Last test run\n\n`make test` "
                               "FAILED (exit 1). " +
                               WhereTestsRan(0) + "\n\n"))
      << Doc(id, "round-3.md");
  // The repair message comes last because goal_done is written when the rounds end, before the
  // tests start.
  EXPECT_EQ(s.messages.back().content, "**Repair pass 1/2 done** (1 tools) — fixed it");
  EXPECT_TRUE(HasEvent(id, "Retrying failing tests (1/2)"));
  EXPECT_TRUE(HasEvent(id, "Recovered from failing tests"));
  EXPECT_EQ(FindStep(s, "tests")->summary, "Tests PASSED after retry 1/2");
  auto turns = agent_->RoundTurns();
  ASSERT_EQ(turns.size(), 3u);
  EXPECT_NE(turns[2].find("Repair task (1 of 2):\nFix the failing test command `make test`"),
            std::string::npos);
  EXPECT_NE(turns[2].find("```\nFAIL: test_greeting\n```"), std::string::npos);
}

// Failing tests are an outcome of the run, not an error of it: Run succeeds, the thread ends
// "failed" and its failure code stays empty. Compare
// VerificationThatCannotRunHasItsOwnFailureCode, where the tests could not run and Run returns an
// error.
TEST_F(RunTest, TestsStillFailingEndTheRunFailed) {
  std::string id = NewThread(kGoal);
  ScriptTwoSubtasks();
  agent_->rounds.push_back({"CHUNK_DONE: tried once"});
  agent_->rounds.push_back({"CHUNK_DONE: tried twice"});
  // A single entry repeats, so the first run and both repair passes fail, which makes the three
  // results checked below.
  test_results_ = {false};

  ASSERT_TRUE(agentrun::Run(ctx(), id, "", MakeConfig()));

  docs::Session s = Read(id);
  EXPECT_EQ(s.status, "failed");
  EXPECT_EQ(s.failure_code, "");
  EXPECT_EQ(FindStep(s, "complete")->summary,
            "Greeting added to a.txt Tests failed — see tests.md for output.");
  EXPECT_EQ(s.test_results.size(), 3u);
  EXPECT_EQ(Doc(id, "summary.md"), "<missing>");
  EXPECT_EQ(Doc(id, kProgressDoc), "");
  EXPECT_TRUE(HasEvent(id, "Autonomous run finished with test failures"));
  // The repair passes are named as such and leave no step running.
  EXPECT_EQ(s.messages[s.messages.size() - 2].content,
            "**Repair pass 1/2 done** (0 tools) — tried once");
  EXPECT_EQ(s.messages.back().content, "**Repair pass 2/2 done** (0 tools) — tried twice");
  for (const auto& step : s.steps) EXPECT_NE(step.status, "running") << step.name;
  EXPECT_EQ(FindStep(s, "build")->summary, "Repair pass 2/2 — 0 tool calls");
}

// Repair passes draw on the same round budget as the subtasks, so kMaxRounds can end them before
// kMaxTestFixAttempts does.
TEST_F(RunTest, RepairPassesStopAtTheRoundLimit) {
  std::string id = NewThread(kGoal);
  WriteChunks(id, {"Do the work"});
  // Ten rounds count as used, so the work is round 11 and the first repair is round 12. A second
  // repair would be round 13, beyond the limit, and the third script entry is never played. The
  // tests run once after each of the two rounds.
  WriteOwnProgress(id, {.chunk_idx = 0, .round = 10});
  agent_->rounds = {{"DONE: all done"}, {"CHUNK_DONE: repaired"}, {"CHUNK_DONE: again"}};
  test_results_ = {false};

  ASSERT_TRUE(agentrun::Run(ctx(), id, "", MakeConfig()));

  // Round 11 did the work, round 12 is the only repair pass.
  EXPECT_EQ(Read(id).status, "failed");
  EXPECT_EQ(test_runs_, 2);
  EXPECT_NE(Doc(id, "round-12.md"), "<missing>");
  EXPECT_EQ(Doc(id, "round-13.md"), "<missing>");
}

// A round that ends without a marker leaves its subtask open. The run blocks, which is not an
// error for the caller, and the next Run picks up from the saved place.
TEST_F(RunTest, IncompleteSubtaskBlocksAndResumes) {
  std::string id = NewThread(kGoal);
  ScriptTwoSubtasks();
  // No tool call and no marker: the agent repeats this reply if the loop asks again. The entry
  // added after it is for the resumed run, since the agent goes on counting rounds across both
  // runs.
  agent_->rounds[1] = {"I am not sure how to go on."};
  agent_->rounds.push_back({ToolCall("read_file", "a.txt"), ToolCall("propose_change", "a.txt"),
                            "DONE: Greeting added"});

  ASSERT_TRUE(agentrun::Run(ctx(), id, "", MakeConfig()));

  docs::Session s = Read(id);
  EXPECT_EQ(s.status, "blocked");
  EXPECT_EQ(s.failure_code, "harness.subtask_incomplete");
  EXPECT_EQ(FindStep(s, "complete")->status, "blocked");
  EXPECT_EQ(s.messages.back().kind, "blocked");
  EXPECT_EQ(s.messages.back().content,
            "**Loop blocked** — This loop subtask stopped before it clearly finished. Zorvak "
            "Tidewell kept the progress so you can continue from the same place.");
  auto progress = loadSavedProgress(ctx(), store_.get(), id);
  ASSERT_TRUE(progress);
  // Subtask positions are saved from zero, so 1 is the second subtask. The round is the last one
  // used, so the resume continues with round 3.
  EXPECT_EQ(progress->chunk_idx, 1);
  EXPECT_EQ(progress->round, 2);
  EXPECT_TRUE(progress->retry_hint.starts_with("This subtask needs a real change"));
  ASSERT_FALSE(s.harness_decisions.empty());
  EXPECT_EQ(s.harness_decisions.back().code, "harness.closure_reject");
  EXPECT_EQ(Events(id).back().title, "Loop blocked");
  EXPECT_EQ(Events(id).back().failure_code, "harness.subtask_incomplete");

  // The resume continues at subtask 2 with round 3 and the retry note.
  ASSERT_TRUE(agentrun::Run(ctx(), id, "", MakeConfig()));
  s = Read(id);
  EXPECT_EQ(s.status, "complete");
  // A completed thread carries no failure from its earlier block.
  EXPECT_EQ(s.failure_code, "");
  EXPECT_FALSE(s.last_tool_step);
  EXPECT_NE(Doc(id, "round-3.md"), "<missing>");
  auto turns = agent_->RoundTurns();
  ASSERT_EQ(turns.size(), 3u);
  EXPECT_NE(turns[2].find("Current subtask (2 of 2)"), std::string::npos);
  EXPECT_NE(turns[2].find("Retry note for this subtask:\nThis subtask needs a real change"),
            std::string::npos);
}

// Cancelling is neither a failure nor a block: Run returns the context's error, while the thread
// stays "running" with its progress saved, ready for the next Run.
TEST_F(RunTest, StoppedRunStaysRunningAndResumes) {
  std::string id = NewThread(kGoal);
  ScriptTwoSubtasks();
  auto [run_ctx, cancel] = core::WithCancel(ctx());
  agent_->on_round = [cancel = cancel](int round) {
    // The agent calls this hook before it checks the context, so the first model call of round 2
    // fails as cancelled and the round never gets a reply.
    if (round == 2) cancel();
  };
  auto st = agentrun::Run(run_ctx, id, "", MakeConfig());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(core::kCanceled)) << st.error().message();
  EXPECT_EQ(Read(id).status, "running");
  // Subtask 1 is closed and its summary kept. Round 2 is already counted although it was cut off,
  // and chunkIdx 1 keeps its subtask open.
  EXPECT_EQ(ProgressDoc(id), R"({"chunkIdx":1,"priorSummary":"- Read a.txt","round":2})"
                             "\n");

  agent_->on_round = nullptr;
  agent_->rounds.push_back(agent_->rounds[1]);  // round 2 again, as the script's third round
  ASSERT_TRUE(agentrun::Run(ctx(), id, "", MakeConfig()));
  EXPECT_EQ(Read(id).status, "complete");
  auto turns = agent_->RoundTurns();
  ASSERT_EQ(turns.size(), 3u);
  EXPECT_NE(turns[2].find("Current subtask (2 of 2)"), std::string::npos);
}

// A run stopped in its tests (a killed server) resumes at the tests: the
// rounds, their model calls and their proposals are not made again.
TEST_F(RunTest, StoppedInItsTestsResumesAtTheTests) {
  struct Case {
    std::string name;
    std::deque<bool> results;  // of the test runs after the resume
    std::string status;
    int repair_passes;  // after the resume
  } cases[] = {
      {"passing tests complete", {true}, "complete", 0},
      {"failing tests get their repair passes", {false, false, false}, "failed", 2},
  };
  for (const auto& c : cases) {
    std::string id = NewThread(kGoal);
    ScriptTwoSubtasks();
    agent_->rounds.push_back({"CHUNK_DONE: repaired"});
    agent_->rounds.push_back({"CHUNK_DONE: repaired again"});
    // Makes the new script play from its first entry in each case. The agent's list of requests is
    // not cleared, which is why the turns are counted before the resume and compared as a
    // difference.
    agent_->rounds_started = 0;
    auto [run_ctx, cancel] = core::WithCancel(ctx());
    // The scripted runner checks the context right after this hook, so the test run ends with the
    // cancellation: it takes no scripted result and is not counted in test_runs_.
    on_test_ = [cancel = cancel] { cancel(); };
    auto st = agentrun::Run(run_ctx, id, "", MakeConfig());
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(st.error().Is(core::kCanceled)) << st.error().message();
    EXPECT_EQ(Read(id).status, "running") << c.name;
    const size_t turns = agent_->RoundTurns().size();
    // Counts all messages of the thread, goal_done among them, as that is saved before the tests
    // begin. A resume that passes its tests must therefore add none.
    const size_t proposals = Read(id).messages.size();

    on_test_ = nullptr;
    test_results_ = c.results;
    test_runs_ = 0;
    ASSERT_TRUE(agentrun::Run(ctx(), id, "", MakeConfig())) << c.name;
    docs::Session s = Read(id);
    EXPECT_EQ(s.status, c.status) << c.name;
    // Only repair passes asked the model anything.
    auto after = agent_->RoundTurns();
    ASSERT_EQ(after.size(), turns + static_cast<size_t>(c.repair_passes)) << c.name;
    for (size_t i = turns; i < after.size(); ++i) {
      EXPECT_NE(after[i].find("Repair task ("), std::string::npos) << c.name << ": " << after[i];
    }
    // One run on resuming and one after each repair pass: 1 for the passing case, 1 + 2 = 3 for
    // the failing one.
    EXPECT_EQ(test_runs_, 1 + c.repair_passes) << c.name;
    if (c.status == "complete") {
      EXPECT_EQ(s.messages.size(), proposals) << c.name;
      EXPECT_EQ(Doc(id, "summary.md"),
                "# Summary\n\nGreeting added to a.txt\n\nGoal:\n\n" + kGoal + "\n");
    }
    EXPECT_EQ(Doc(id, kProgressDoc), "") << c.name;
  }
}

// With all twelve rounds already used, the run must block before it asks the agent for a round.
TEST_F(RunTest, RoundLimitBlocksAtOnce) {
  std::string id = NewThread(kGoal);
  WriteChunks(id, kPlan);
  WriteOwnProgress(id, {.chunk_idx = 0, .round = 12});

  ASSERT_TRUE(agentrun::Run(ctx(), id, "", MakeConfig()));

  docs::Session s = Read(id);
  EXPECT_EQ(s.status, "blocked");
  EXPECT_EQ(s.failure_code, "harness.budget_exhausted");
  EXPECT_EQ(s.messages.back().content,
            "**Loop blocked** — Round limit (12) reached with subtask 1/2 still open — resume to "
            "continue.");
  // The saved place keeps the subtask but no longer the used-up round count; with round 12 still
  // in it, the next resume would block at once again.
  EXPECT_EQ(ProgressDoc(id), "{\"chunkIdx\":0}\n");
  EXPECT_EQ(agent_->rounds_started, 0);
}

// A round that fails on a wrong path is tried again under the same round number, up to
// kMaxPathRetriesPerChunk times, with a note that names the bad path and lists real files. After
// that the run blocks.
TEST_F(RunTest, PathMissesRetryWithoutRoundsThenBlock) {
  tmp_.Write("ws/a.txt", "hello\n");
  std::string id = NewThread("Inspect the greeting");
  WriteChunks(id, {"Inspect the greeting"});
  agent_->rounds.assign(
      9, {ToolCall("read_file", "missing/greeting.txt"), "Could not find the greeting file."});

  ASSERT_TRUE(agentrun::Run(ctx(), id, "", MakeConfig()));

  docs::Session s = Read(id);
  EXPECT_EQ(agent_->rounds_started, 9);
  EXPECT_EQ(s.status, "blocked");
  EXPECT_EQ(s.failure_code, "harness.subtask_incomplete");
  ASSERT_TRUE(s.last_tool_step);
  EXPECT_EQ(s.last_tool_step->path, "missing/greeting.txt");
  EXPECT_TRUE(s.messages.back().content.find("stuck on a file path that does not exist") !=
              std::string::npos);
  // Every retry reuses round 1.
  EXPECT_NE(Doc(id, "round-1.md"), "<missing>");
  EXPECT_EQ(Doc(id, "round-2.md"), "<missing>");
  EXPECT_TRUE(HasEvent(id, "Subtask 1/1 retrying with corrected file scope"));
  auto turns = agent_->RoundTurns();
  ASSERT_EQ(turns.size(), 9u);
  EXPECT_NE(turns[1].find("Retry note for this subtask:\nSubtask 1 retry note: do not assume "
                          "missing/greeting.txt exists."),
            std::string::npos);
  EXPECT_NE(turns[1].find("Actual files on disk (use these paths — do not guess):\n- workspace "
                          "root:\n"),
            std::string::npos);
  EXPECT_NE(turns[1].find("  a.txt\n"), std::string::npos);
}

// An agent that cannot be resolved fails the run: the error goes both to the caller and into the
// chat.
TEST_F(RunTest, UnresolvableAgentFailsBeforeAnyRound) {
  std::string id = NewThread(kGoal);
  // Progress is saved beforehand so that the check for an empty document shows the failure clears
  // it, unlike a block, which can keep it.
  WriteOwnProgress(id, {.chunk_idx = 1});
  resolve_error_ = core::Error("no agent connected");

  auto st = agentrun::Run(ctx(), id, "", MakeConfig());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "no agent connected");

  docs::Session s = Read(id);
  EXPECT_EQ(s.status, "failed");
  EXPECT_EQ(s.failure_code, "harness.closure_reject");
  EXPECT_EQ(s.messages.back().kind, "error");
  EXPECT_EQ(s.messages.back().content, "no agent connected");
  EXPECT_EQ(Doc(id, kProgressDoc), "");
  EXPECT_EQ(Events(id).back().title, "Autonomous run failed");
}

// The capitals in the error show that the overflow is recognised whatever the letter case. It ends
// the thread "failed" with a code of its own, and the chat gets advice in place of the raw server
// error.
TEST_F(RunTest, ContextOverflowGivesTheModelForgeHint) {
  std::string id = NewThread(kGoal);
  WriteChunks(id, {"Do it"});
  agent_->round_error = core::Error("HTTP 400: request EXCEEDS THE AVAILABLE CONTEXT SIZE");

  ASSERT_FALSE(agentrun::Run(ctx(), id, "", MakeConfig()));

  docs::Session s = Read(id);
  EXPECT_EQ(s.status, "failed");
  EXPECT_EQ(s.failure_code, "harness.context_overflow");
  EXPECT_TRUE(s.messages.back().content.starts_with(
      "Context window full for your local model (8192 tokens)."));
}

// A context of 1024 tokens, against 32768 in the fixture, is too small for the first prompt. The
// block comes before any round and, like other blocks, is no error for the caller.
TEST_F(RunTest, PreflightBlockStopsTheRun) {
  std::string id = NewThread(kGoal);
  Config cfg = MakeConfig();
  cfg.budget = BudgetForContext(1024, false);

  ASSERT_TRUE(agentrun::Run(ctx(), id, "", cfg));

  docs::Session s = Read(id);
  EXPECT_EQ(s.status, "blocked");
  EXPECT_EQ(s.failure_code, "harness.preflight_blocked");
  EXPECT_NE(s.messages.back().content.find("is too large to start safely"), std::string::npos);
  EXPECT_EQ(agent_->rounds_started, 0);
}

// The config is checked before the thread is touched: the same status, the same update time and no
// events show that nothing was saved.
TEST_F(RunTest, IncompleteConfigTouchesNothing) {
  std::string id = NewThread(kGoal);
  docs::Session before = Read(id);
  Config cfg = MakeConfig();
  cfg.tools = nullptr;
  auto st = agentrun::Run(ctx(), id, "", cfg);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "agentrun: incomplete config");
  EXPECT_EQ(Read(id).status, before.status);
  EXPECT_EQ(Read(id).updated_at, before.updated_at);
  EXPECT_TRUE(Events(id).empty());
}

// Without a command the tests step is still closed as complete, with a summary that says it was
// skipped, and the thread can complete.
TEST_F(RunTest, NoTestCommandSkipsTests) {
  std::string id = NewThread(kGoal);
  ScriptTwoSubtasks();
  test_command_ = "";  // and the workspace has no project files
  ASSERT_TRUE(agentrun::Run(ctx(), id, "", MakeConfig()));
  docs::Session s = Read(id);
  EXPECT_EQ(s.status, "complete");
  EXPECT_EQ(FindStep(s, "tests")->summary, "No tests configured (skipped)");
  EXPECT_EQ(test_runs_, 0);
}

// The run holds its record in memory across rounds, so a plain save would wipe out what others
// stored meanwhile. Its saves must merge with the stored record.
TEST_F(RunTest, SavesKeepChangesOtherWritersMade) {
  std::string id = NewThread(kGoal);
  ScriptTwoSubtasks();
  // A chat message and a queued job arrive while the run works.
  agent_->on_round = [&](int round) {
    // Writes during round 2, after the run has loaded its record and before its later saves, so
    // those saves meet a stored record that is newer than the copy in memory.
    if (round != 2) return;
    ASSERT_TRUE(store_->AppendMessages(ctx(), id,
                                       {docs::Message{.role = "user", .content = "also hi"}}, ""));
    ASSERT_TRUE(docs::UpdateSession(ctx(), *store_, id, [&](docs::Session& s) -> core::Status {
      EXPECT_TRUE(s.EnqueueJob(docs::EnqueueJobInput{.kind = "chat", .text = "later"},
                               store_->JobProofs()));
      return {};
    }));
  };
  ASSERT_TRUE(agentrun::Run(ctx(), id, "", MakeConfig()));
  docs::Session s = Read(id);
  EXPECT_EQ(s.status, "complete");
  ASSERT_EQ(s.jobs.size(), 1u);
  bool kept = false;
  for (const auto& m : s.messages) kept = kept || m.content == "also hi";
  EXPECT_TRUE(kept);
  // Messages the run adds go after the stored ones, so goal_done follows the chat message that
  // arrived during the round.
  EXPECT_EQ(s.messages.back().kind, "goal_done");
}

// The tests see the run's own pending edits (through an overlay of the
// workspace, or in a scratch copy), and the workspace never does.
TEST_F(RunTest, TestsRunWithThePendingChangesApplied) {
  struct Case {
    std::string name;
    std::string pending;  // calc.py as the agent proposed it
    std::string status;
    int test_runs;
  } cases[] = {
      {"a correct fix passes", "def add(a, b):\n    return a + b\n", "complete", 1},
      {"a broken fix fails", "def add(a, b):\n    return a * b\n", "failed", 3},
  };
  // What stays on disk. The check looks for "a + b", which neither this text nor the broken fix
  // contains, so the tests pass only where the correct pending change was really applied.
  const std::string broken = "def add(a, b):\n    return a - b\n";
  // The empty mode leaves the choice to the run, an overlay or a copy where the overlay is
  // refused; "copy" forces the scratch copy, so that path is covered on every machine.
  for (const char* mode : {"", "copy"}) {
    testutil::ScopedEnv force(std::string(testsite::kModeEnv), mode);
    for (const auto& c : cases) {
      std::string name = c.name + std::string(" (") + (*mode ? mode : "default") + ")";
      tmp_.Write("ws/calc.py", broken);
      std::string id = NewThread("Fix add in calc.py");
      WriteChunks(id, {"Fix add in calc.py"});
      agent_->rounds = {{ToolCall("read_file", "calc.py"), ToolCall("propose_change", "calc.py"),
                         "DONE: add fixed"},
                        {"CHUNK_DONE: checked again"},
                        {"CHUNK_DONE: checked once more"}};
      agent_->rounds_started = 0;
      pending_ = {{"calc.py", changes::PendingFileChange{.path = "calc.py",
                                                         .change_type = "modified",
                                                         .before = broken,
                                                         .after = c.pending}}};
      test_runs_ = 0;
      // Cleared for each case because the first site decides below which wording to expect. Sites
      // where the overlay was refused are never recorded, so the first one is where tests really
      // ran.
      test_sites_.clear();
      test_check_ = [](const runner::Site& site) {
        return testsite::ReadAtSite(site, "calc.py").find("a + b") != std::string::npos;
      };

      (void)agentrun::Run(ctx(), id, "", MakeConfig());

      docs::Session s = Read(id);
      EXPECT_EQ(s.status, c.status) << name;
      EXPECT_EQ(test_runs_, c.test_runs) << name;
      EXPECT_EQ(testutil::ReadFileOrEmpty(ws_ + "/calc.py"), broken) << name;
      ASSERT_FALSE(test_sites_.empty()) << name;
      const bool overlay = test_sites_.front().overlay != nullptr;
      if (*mode) EXPECT_FALSE(overlay) << name;
      for (const auto& site : test_sites_) {
        // An overlay site's folder is the workspace itself, which must stay, so its upper layer is
        // the thing to look for; for a copy it is the folder.
        std::string made = site.overlay ? site.overlay->upper : site.folder;
        EXPECT_FALSE(core::PathExists(made)) << name << ": removed afterwards";
      }
      std::string where = overlay ? "Ran in an overlay of the workspace with 1 pending change "
                                    "applied."
                                  : "Ran in a scratch copy of the workspace with 1 pending "
                                    "change applied.";
      EXPECT_NE(Doc(id, "tests.md")
                    .find("Result: exit " + std::to_string(c.status == "complete" ? 0 : 1) + "\n" +
                          where),
                std::string::npos)
          << name << "\n"
          << Doc(id, "tests.md");
      if (c.status == "failed") {
        // The repair turn tells the model its pending edits were part of
        // the run.
        auto turns = agent_->RoundTurns();
        ASSERT_FALSE(turns.empty());
        EXPECT_NE(turns.back().find(where), std::string::npos) << turns.back();
      }
    }
  }
}

// Tests that could not run say so with a code of their own, not as the last
// closure decision: a pending change the keep would refuse (through a link
// out of the workspace), and a command that may not run.
TEST_F(RunTest, VerificationThatCannotRunHasItsOwnFailureCode) {
  tmp_.Write("shared-vendor/lib.h", "int lib;\n");
  // The relative target is resolved from the workspace, so vendor leads to a folder beside it. A
  // change to vendor/lib.h looks local by its path but would be written outside.
  ASSERT_EQ(::symlink("../shared-vendor", (ws_ + "/vendor").c_str()), 0);
  struct Case {
    std::string name;
    std::string path;
    std::function<void()> arrange;
    std::string error;
  } cases[] = {
      {"a change through a link out of the workspace", "vendor/lib.h", nullptr,
       "path escapes the workspace"},
      {"a runner that cannot start the command", "a.txt",
       [this] { runner_error_ = core::Error("command \"rm\" is not allowed"); },
       "command \"rm\" is not allowed"},
  };
  for (const char* mode : {"", "copy"}) {
    testutil::ScopedEnv force(std::string(testsite::kModeEnv), mode);
    for (const auto& c : cases) {
      std::string id = NewThread(kGoal);
      ScriptTwoSubtasks();
      agent_->rounds_started = 0;
      pending_ = {{c.path, changes::PendingFileChange{
                               .path = c.path, .change_type = "modified", .after = "x\n"}}};
      // Drops the error left by the previous case; otherwise the link case of the second mode
      // would fail for the wrong reason.
      runner_error_.reset();
      if (c.arrange) c.arrange();
      auto st = agentrun::Run(ctx(), id, "", MakeConfig());
      ASSERT_FALSE(st) << c.name;
      EXPECT_NE(st.error().message().find(c.error), std::string::npos)
          << c.name << ": " << st.error().message();
      docs::Session s = Read(id);
      EXPECT_EQ(s.status, "failed") << c.name;
      EXPECT_EQ(s.failure_code, "harness.verify_error") << c.name << " (" << mode << ")";
      // The refused change must not have reached the file behind the link in either mode.
      EXPECT_EQ(testutil::ReadFileOrEmpty(tmp_.Sub("shared-vendor/lib.h")), "int lib;\n");
    }
  }
}

// A DONE: the closure policy refuses finishes nothing: at the round limit the
// run blocks as incomplete and says why; the tests never run.
TEST_F(RunTest, RejectedDoneNeverCompletesTheRun) {
  std::string id = NewThread(kGoal);
  WriteChunks(id, {"Read a.txt", "Update a.txt", "Check a.txt"});
  // Every round reads, proposes and claims the whole goal is done while two subtasks are still
  // open, so each claim is refused and the first subtask uses up all twelve rounds.
  agent_->rounds.assign(kMaxRounds, {ToolCall("read_file", "a.txt"),
                                     ToolCall("propose_change", "a.txt"), "DONE: Greeting added"});

  ASSERT_TRUE(agentrun::Run(ctx(), id, "", MakeConfig()));

  docs::Session s = Read(id);
  EXPECT_EQ(agent_->rounds_started, kMaxRounds);
  EXPECT_EQ(s.status, "blocked");
  EXPECT_EQ(s.failure_code, "harness.budget_exhausted");
  EXPECT_EQ(test_runs_, 0);
  EXPECT_EQ(Doc(id, "summary.md"), "<missing>");
  EXPECT_EQ(s.messages.back().content,
            "**Loop blocked** — Round limit (12) reached with subtask 1/3 still open — resume to "
            "continue. The agent's DONE: was not accepted: DONE: is only for the entire goal. "
            "Finish this subtask with CHUNK_DONE: first — 2 subtask(s) remain.");
  for (const auto& m : s.messages) {
    EXPECT_EQ(m.content.find("Goal complete"), std::string::npos) << m.content;
    EXPECT_NE(m.kind, "goal_done");
  }
  // The message of a refused round leaves out the word "done" and gives the reason, so the chat
  // does not show the subtask as closed.
  EXPECT_EQ(s.messages[1].content,
            "**Subtask 1/3** (2 tools) — DONE: not accepted: DONE: is only for the entire goal. "
            "Finish this subtask with CHUNK_DONE: first — 2 subtask(s) remain.");
  // The reason is kept as the retry hint for a resume; the round count is left out, as in
  // RoundLimitBlocksAtOnce.
  EXPECT_EQ(ProgressDoc(id),
            "{\"chunkIdx\":0,\"retryHint\":\"DONE: is only for the entire "
            "goal. Finish this subtask with CHUNK_DONE: first — 2 "
            "subtask(s) remain.\"}\n");
}

// Splits after missing paths use up rounds: the run ends at the round limit
// however often the agent guesses wrong. A split never drops a subtask.
TEST_F(RunTest, PathMissSplitsEndWithinTheRoundLimit) {
  std::string id = NewThread(kGoal);
  WriteChunks(id, {"Inspect the greeting", "Update a.txt", "Check a.txt"});
  // Two parts make a real split, so the plan changes each time. With the default reply of one
  // step, PathMissesRetryWithoutRoundsThenBlock stays at a single subtask.
  agent_->split_reply = "1. Look in docs\n2. Look in src";
  agent_->rounds.assign(
      40, {ToolCall("read_file", "missing/greeting.txt"), "Could not find the greeting file."});
  // Today's fault would loop without end: stop it well past the limit.
  auto [run_ctx, cancel] = core::WithCancel(ctx());
  // Cancels at the 37th round, before the 40 script entries run out. A run that went on splitting
  // would then return an error and fail the assertion instead of hanging the test.
  agent_->on_round = [cancel = cancel](int round) {
    if (round > 3 * kMaxRounds) cancel();
  };

  ASSERT_TRUE(agentrun::Run(run_ctx, id, "", MakeConfig()));

  docs::Session s = Read(id);
  EXPECT_EQ(agent_->rounds_started, kMaxRounds);
  EXPECT_EQ(s.status, "blocked");
  EXPECT_EQ(s.failure_code, "harness.budget_exhausted");
  // Twelve splits of the first subtask: all parts and the later subtasks
  // stay in the plan.
  auto plan = parseChunksDoc(ctx(), store_.get(), id);
  // Each split puts two parts in place of one subtask, a gain of one: 3 + 12 = 15. The plan may
  // thus grow past kMaxChunks here, and the two later subtasks must still stand at its end.
  ASSERT_EQ(plan.size(), 3u + kMaxRounds);
  EXPECT_EQ(plan[plan.size() - 2], "Update a.txt");
  EXPECT_EQ(plan.back(), "Check a.txt");
  EXPECT_NE(Doc(id, "round-12.md"), "<missing>");
}

}  // namespace
}  // namespace agentrun
