/*
 * Pins the codes as literal strings, so a changed constant or phrase fails here. The classifiers
 * run on tables and single calls, the record functions on a session in memory, and the emitters on
 * a file store in a temporary directory whose events are read back.
 */
#include "internal/quendaldesktop/harness/harness.h"

#include <gtest/gtest.h>

#include "internal/quendaldesktop/docs/store.h"
#include "internal/shared/core/timefmt.h"
#include "internal/shared/jsonutil/json.h"
#include "internal/shared/testutil/testutil.h"

namespace harness {
namespace {

// Builds a step from a JSON object, copying its arguments key by key; leaving out the error makes
// a step that counts as successful.
StepTrace Step(std::string tool, jsonutil::Json args, std::string error = "") {
  StepTrace s;
  s.tool = std::move(tool);
  for (auto it = args.begin(); it != args.end(); ++it) s.args[it.key()] = it.value();
  s.error = std::move(error);
  return s;
}

TEST(ClassifyRunFailure, Table) {
  struct Case {
    // No value means no error at all, which takes the early return in ClassifyRunFailure; a text
    // becomes a real error.
    std::optional<std::string> err;
    std::string message;
    std::string want;
  } cases[] = {
      {std::nullopt, "I reached the Tool-Call Limit before finishing", "harness.tool_repeat"},
      {std::nullopt, "anything else", ""},
      {"boom", "the tool call limit was hit", "harness.tool_repeat"},
      {"HTTP 400: EXCEED_CONTEXT_SIZE", "", "harness.context_overflow"},
      {"other", "Context window full for your local model", "harness.context_overflow"},
      // Preflight comes before authentication.
      {"context preflight said no; missing api key", "", "harness.preflight_blocked"},
      {"Goal is too large to start safely", "", "harness.preflight_blocked"},
      {"provider: PAK expired", "", "harness.auth_expired"},
      {"subtask 1/2 stopped without CHUNK_DONE: or DONE:", "", "harness.subtask_incomplete"},
      // The incomplete-subtask test is case-sensitive.
      {"subtask stopped Without CHUNK_DONE", "", "harness.closure_reject"},
      {"the context window moved", "", "harness.preflight_blocked"},
      {"connection refused", "", "harness.closure_reject"},
  };
  for (const auto& c : cases) {
    std::optional<core::Error> err;
    if (c.err) err = core::Error(*c.err);
    // The failure output shows "-" for a row without an error, so the failing row can be found.
    EXPECT_EQ(ClassifyRunFailure(err, c.message), c.want)
        << c.err.value_or("-") << " / " << c.message;
  }
}

TEST(ClassifyBlockReasonAndClosureCode, Table) {
  // The capitals show that the match ignores case.
  EXPECT_EQ(ClassifyBlockReason("ROUND LIMIT (12) reached with subtask 3/5 still open — resume "
                                "to continue."),
            "harness.budget_exhausted");
  EXPECT_EQ(ClassifyBlockReason("Explore-only limit reached"), "harness.explore_only");
  // Neither phrase occurs here, so the fallback code is expected.
  EXPECT_EQ(ClassifyBlockReason("Loop paused — resume when ready."), "harness.closure_reject");

  // The same hint on both sides of the limit: 4 of 5 is below it, 5 of 5 reaches it.
  EXPECT_EQ(ClosureRejectCode("Read first", 4, 5), "harness.closure_reject");
  EXPECT_EQ(ClosureRejectCode("Read first", 5, 5), "harness.explore_only");
  // Zero rounds rule out the count, so the hint alone must decide.
  EXPECT_EQ(ClosureRejectCode("Explore-only limit reached for this subtask", 0, 5),
            "harness.explore_only");
}

TEST(RecordDecision, KeepsTheLastTwentyAndSkipsBlankCodes) {
  docs::Session s;
  RecordDecision(&s, "   ", "nothing");
  EXPECT_TRUE(s.harness_decisions.empty());
  // Passes by returning without touching the null record.
  RecordDecision(nullptr, "harness.split", "no record");
  // One more than MaxDecisions, so d1 falls out and d2 becomes the front. The blanks around each
  // detail check that it is stored trimmed.
  for (int i = 1; i <= 21; ++i) RecordDecision(&s, "harness.split", " d" + std::to_string(i) + " ");
  ASSERT_EQ(s.harness_decisions.size(), 20u);
  EXPECT_EQ(s.harness_decisions.front().detail, "d2");
  EXPECT_EQ(s.harness_decisions.back().detail, "d21");
  EXPECT_TRUE(core::ParseRFC3339(s.harness_decisions.back().at));
}

TEST(SetFailure, LastToolStepFromSteps) {
  docs::Session s;
  // There is no "path" here, so the path has to come from the second key, "file".
  SetFailure(&s, "  harness.split ", {Step("read_file", {{"file", " 'src/a.go' "}}, "  ")});
  EXPECT_EQ(s.failure_code, "harness.split");
  ASSERT_TRUE(s.last_tool_step);
  // An error of blanks counts as success; quotes are trimmed from the path.
  EXPECT_EQ(s.last_tool_step->tool, "read_file");
  EXPECT_EQ(s.last_tool_step->path, "src/a.go");
  EXPECT_TRUE(s.last_tool_step->ok);

  // No steps keep the earlier last tool step.
  SetFailure(&s, "harness.closure_reject", {});
  // The new code replaces the old one even though the steps are empty.
  EXPECT_EQ(s.failure_code, "harness.closure_reject");
  ASSERT_TRUE(s.last_tool_step);
  EXPECT_EQ(s.last_tool_step->path, "src/a.go");

  // Just the second step counts. Its "path" is blank and it has no "file", so the search goes on
  // to "filename" and finds b.txt.
  auto last = LastToolFromSteps(
      {Step("list_files", {{"path", "x"}}),
       Step(" propose_change ", {{"path", "  "}, {"filename", "b.txt"}}, "cannot propose")});
  ASSERT_TRUE(last);
  EXPECT_EQ(last->tool, "propose_change");
  EXPECT_EQ(last->path, "b.txt");
  EXPECT_FALSE(last->ok);
  EXPECT_FALSE(LastToolFromSteps({}));

  // Both fields are still set at this point, so the checks below show that each is emptied.
  ClearFailure(&s);
  EXPECT_EQ(s.failure_code, "");
  EXPECT_FALSE(s.last_tool_step);
}

TEST(Emit, EventsCarryTheirCodes) {
  // Declared before the store, so it is destroyed after it.
  testutil::TempDir dir;
  docs::FileStore store(dir.Sub("sessions"));
  auto ctx = core::Context::Background();
  auto thread = store.CreateSession(ctx, "goal").value();

  // One call lacks the thread id and the other the store; each must leave the thread's event list
  // empty.
  EmitDecision(ctx, &store, "", "harness.split", std::nullopt, "t", "d");
  EmitDecision(ctx, nullptr, thread.id, "harness.split", std::nullopt, "t", "d");
  EXPECT_TRUE(store.ListActivityEvents(ctx, thread.id).value().empty());

  docs::ToolStep tool{.tool = "read_file", .path = "a", .ok = false, .preview = ""};
  EmitDecision(ctx, &store, thread.id, "harness.split", tool, "Split", "why");
  EmitTerminalFailure(ctx, &store, thread.id, "complete", std::nullopt, "Loop blocked", "blocked",
                      "msg", "harness.budget_exhausted");
  auto events = store.ListActivityEvents(ctx, thread.id).value();
  // Exactly the two valid calls are stored, in the order they were made.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, "plan");
  EXPECT_EQ(events[0].status, "running");
  EXPECT_EQ(events[0].harness_code, "harness.split");
  ASSERT_TRUE(events[0].last_tool_step);
  EXPECT_EQ(events[0].last_tool_step->tool, "read_file");
  EXPECT_EQ(events[1].kind, "complete");
  EXPECT_EQ(events[1].status, "blocked");
  EXPECT_EQ(events[1].failure_code, "harness.budget_exhausted");
  // A terminal event carries its code in failure_code alone.
  EXPECT_EQ(events[1].harness_code, "");
  EXPECT_FALSE(events[1].last_tool_step);
}

}  // namespace
}  // namespace harness
