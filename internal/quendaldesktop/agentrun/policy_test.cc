// The run's policies as tables: subtask closure, splitting, path-miss
// recovery, outcomes and the preflight check.
#include "internal/quendaldesktop/agentrun/run_fixture_test.h"
#include "internal/quendaldesktop/files/browser.h"

namespace agentrun {
namespace {

using Strings = std::vector<std::string>;
using Steps = std::vector<StepTrace>;

// Checks the rules that decide when a subtask may close, how it is split, which failures can be
// retried and what the user is told. The plain tests feed step traces and replies straight to the
// policy functions. The tests built on RunFixture work on a stored thread with a scripted agent,
// then read back the thread, its documents and its events, and their later steps rely on what
// earlier ones left behind. Many expected texts are compared whole, so new wording in the code
// needs the same change here.
const std::string kNeedsEdit =
    "Read each target file with read_file before propose_change or delete_file.";
const std::string kRealWork =
    "This subtask needs a real change or verification command before you finish. Use "
    "propose_change or run_command, then CHUNK_DONE:.";
const std::string kNudge =
    "You have explored enough for this subtask. Use propose_change, delete_file, or run_command "
    "to implement — do not list or read more files unless you need one specific missing path.";
const std::string kExploreLimit =
    "Explore-only limit reached for this subtask (5 rounds). Stop listing/reading — use "
    "propose_change, delete_file, or run_command now.";
const std::string kVerifyFailed =
    "The verification command failed (non-zero exit). Fix the failure or rerun successfully "
    "before CHUNK_DONE:.";
const std::string kVerifyMissing =
    "Run the verification command (tests/lint) successfully before finishing this subtask.";

// The last number in each verdict is the count of explore-only rounds. A round with just a listing
// raises it (2 to 3 with a nudge, 4 to 5 with a rejection), while a round with an accepted edit
// leaves 7 at 7 and a round without steps leaves it alone.
TEST(EvaluateSubtaskClosure, Table) {
  StepTrace read_a = Step("read_file", {{"path", "a.py"}});
  // The spaces and quotes around the path must be ignored when reads are matched with edits, or
  // the edit of a.py would be rejected as never read.
  StepTrace read_a_quoted = Step("read_file", {{"path", " 'a.py' "}});
  // The third argument of Step is the error text. A failed read satisfies the read-first rule, so
  // a change to a file that does not exist yet can still be proposed after the attempt.
  StepTrace read_a_failed = Step("read_file", {{"path", "a.py"}}, "file not found");
  StepTrace edit_a = Step("propose_change", {{"path", "a.py"}});
  StepTrace edit_b = Step("propose_change", {{"path", "b.py"}});
  // A failed delete is not an edit: it brings no demand to read b.py first, and the round counts
  // as explore-only, from 0 to 1.
  StepTrace delete_b_failed = Step("delete_file", {{"path", "b.py"}}, "cannot propose");
  StepTrace cmd_ok = Step("run_command", {{"command", "pytest"}});
  // Alone, this failed command gets a verification subtask rejected. With cmd_ok after it in the
  // same round the subtask closes, so one earlier failure does not spoil the round.
  StepTrace cmd_failed = Step("run_command", {{"command", "pytest"}}, "exit 1");
  StepTrace list = Step("list_files", {{"path", "."}});

  // The input holds the subtask, the reply, the steps, the explore-only count so far and the
  // number of subtasks left, counting the current one: 3 left gives the text "2 subtask(s)
  // remain", and 1 left lets DONE: through.
  struct Case {
    std::string name;
    SubtaskClosureInput in;
    SubtaskClosureVerdict want;
  } cases[] = {
      {"no steps, needs implementation", {"Add a cache", "ok", {}, 0, 1}, {false, kRealWork, 0}},
      {"no steps, explore subtask", {"list files in src", "ok", {}, 0, 1}, {true, "", 0}},
      {"fifth explore-only round", {"Inspect x", "ok", {list}, 4, 1}, {false, kExploreLimit, 5}},
      {"edit after read keeps the count",
       {"Update a.py", "ok", {read_a, edit_a}, 7, 1},
       {true, "", 7}},
      {"third explore-only round nudges", {"Inspect x", "ok", {list}, 2, 1}, {true, kNudge, 3}},
      {"DONE with subtasks left",
       {"Inspect x", "text\n   DONE: all", {}, 0, 3},
       {false,
        "DONE: is only for the entire goal. Finish this subtask with CHUNK_DONE: first — 2 "
        "subtask(s) remain.",
        0}},
      {"DONE on the last subtask", {"Inspect x", "text\n   DONE: all", {}, 0, 1}, {true, "", 0}},
      {"quoted read matches", {"Update a.py", "ok", {read_a_quoted, edit_a}, 0, 1}, {true, "", 0}},
      {"failed read still counts",
       {"Update a.py", "ok", {read_a_failed, edit_a}, 0, 1},
       {true, "", 0}},
      {"edit never read", {"Update b.py", "ok", {read_a, edit_b}, 0, 1}, {false, kNeedsEdit, 0}},
      {"failed delete is no edit", {"Inspect b.py", "ok", {delete_b_failed}, 0, 1}, {true, "", 1}},
      {"fix with pytest, no command",
       {"Fix the bug and run pytest", "ok", {read_a, edit_a}, 0, 1},
       {false, kVerifyMissing, 0}},
      {"verification only failed",
       {"Verify with pytest", "ok", {cmd_failed}, 0, 1},
       {false, kVerifyFailed, 1}},
      {"one failed, one good command",
       {"Fix the bug and run pytest", "ok", {read_a, edit_a, cmd_failed, cmd_ok}, 0, 1},
       {true, "", 0}},
      {"blank subtask", {"  ", "ok", {}, 0, 1}, {true, "", 0}},
  };
  // All rows share this one line, so the case name is what tells a reader which row failed.
  for (const auto& c : cases) EXPECT_EQ(EvaluateSubtaskClosure(c.in), c.want) << c.name;
  // Substrings count: "address" holds "add".
  EXPECT_TRUE(subtaskNeedsImplementation("Review the address book"));
  // This text holds "add" inside "address" too, yet it needs no implementation: the word
  // "structure" marks it as exploring and outweighs the substring.
  EXPECT_FALSE(subtaskNeedsImplementation("Review structure of the address book"));
}

// Each row gives two parts or none. Five items are cut after 5 / 2 = 2, so the second part takes
// the odd one. The 40-character row is cut after 20 code points; a cut after 20 bytes would fall
// inside the first "é".
TEST(HeuristicSplitChunk, Table) {
  struct Case {
    std::string name, text;
    Strings want;
  } cases[] = {
      {"two sentences",
       "Read the config. Update the parser.",
       {"Read the config", "Update the parser."}},
      {"five items", "a1; b2; c3; d4; e5", {"a1; b2", "c3; d4; e5"}},
      {"em dash", "Scan src — fix tests", {"Scan src", "fix tests"}},
      {"39 characters, no separator", std::string(39, 'x'), {}},
      {"40 characters split by code points",
       std::string(19, 'x') + "éé" + std::string(19, 'y'),
       {std::string(19, 'x') + "é", "é" + std::string(19, 'y')}},
      {"blank", "   ", {}},
  };
  // An empty result means that no split was found, not that the subtask is empty: the 39-character
  // row shows text that is left whole.
  for (const auto& c : cases) EXPECT_EQ(heuristicSplitChunk(c.text), c.want) << c.name;
}

class SplitTest : public RunFixture {};

// Goes from a ready-made split, through the heuristic, to a split by the agent, all on one thread,
// so the last event and the last request must be read before the next call adds more.
TEST_F(SplitTest, SplicesAndSaves) {
  std::string id = NewThread("g");
  Config cfg = MakeConfig();
  Strings plan = {"s1", "s2", "s3", "s4", "s5", "s6", "s7", "s8"};
  // Index 2 counts from zero, so s3 gives way to three parts and 8 subtasks become 10. The event
  // title counts from one and says subtask 3.
  Strings next =
      applySplitChunks(ctx(), cfg, Read(id), plan, 2, 900, {"p1", "p2", "p3"}, "AI split");
  // No subtask is dropped, even past the planned size, and the stored plan
  // reads back whole.
  EXPECT_EQ(next, (Strings{"s1", "s2", "p1", "p2", "p3", "s4", "s5", "s6", "s7", "s8"}));
  EXPECT_EQ(Doc(id, kChunksDoc), formatChunksDoc(next));
  // Saved and parsed again, the list must come back equal, because a resumed run takes its
  // subtasks from this document.
  EXPECT_EQ(parseChunksDoc(ctx(), store_.get(), id), next);
  auto events = Events(id);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].title, "Split subtask 3 (context ~900 tokens)");
  EXPECT_EQ(events[0].detail, "Broke into 3 smaller steps (AI split):\np1\np2\np3");

  // The agent's single line is no split; the heuristic takes over.
  agent_->split_reply = "1. only one";
  // The pair holds the new list and whether a split took place. The agent is asked first even
  // though its reply turns out to be of no use, which is why a request is found below.
  auto [heuristic, ok] = trySplitSubtask(ctx(), cfg, agent_.get(), Read(id), {"Read a. Write b."},
                                         0, "Read a. Write b.", {}, 10);
  EXPECT_TRUE(ok);
  EXPECT_EQ(heuristic, (Strings{"Read a", "Write b."}));
  EXPECT_EQ(Events(id).back().detail,
            "Broke into 2 smaller steps (heuristic split):\nRead a\nWrite b.");
  // Element 1 is the user message. With no steps passed, the section on progress is left out
  // altogether.
  EXPECT_EQ(agent_->requests.back()[1].content,
            "Subtask to split:\nRead a. Write b.\n\nList smaller subtasks:");
  // The scripted reply still has one line. Called directly, splitChunk reports that as an error,
  // the same outcome that trySplitSubtask turned into a heuristic split above.
  auto err = splitChunk(ctx(), *agent_, "x", "");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "split produced 1 subtasks");

  agent_->split_reply = "1. first\n2. second";
  auto [by_agent, ok2] =
      trySplitSubtask(ctx(), cfg, agent_.get(), Read(id), {"big"}, 0, "big",
                      {Step("read_file", {{"path", "a"}}), Step("git_status")}, 5);
  EXPECT_TRUE(ok2);
  EXPECT_EQ(by_agent, (Strings{"first", "second"}));
  // Steps are listed by tool name, with the path in brackets when there is one, so the agent can
  // split what is left rather than work already done.
  EXPECT_EQ(agent_->requests.back()[1].content,
            "Subtask to split:\nbig\n\nProgress on this subtask so far:\n- read_file (a)\n- "
            "git_status\n\nList smaller subtasks:");

  // A default Budget sets no limit, so the prompt cannot be over it. A window of 1024 tokens is
  // too small even for a user turn of one letter.
  Budget none;
  EXPECT_FALSE(promptOverContextLimit(buildMessages("x", nullptr, 1, "", 0), none));
  EXPECT_TRUE(promptOverContextLimit(buildMessages("x", nullptr, 1, "", 1024),
                                     BudgetForContext(1024, false)));
}

// Case is ignored. The words "cannot read" are not enough by themselves: "cannot read x" is a
// miss, "tool says cannot read" is not. A "blocked:" reason wins over the opening words, so such a
// refusal is not retried as a wrong path.
TEST(PathMiss, Recognition) {
  struct Case {
    std::string text;
    bool want;
  } cases[] = {
      {"open x: NO SUCH FILE or directory", true},
      {"", false},
      {"   ", false},
      {"tool says cannot read", false},
      {"cannot read x", true},
      {"path escapes: outside the workspace", true},
      {"permission denied", false},
      // A path refused as a secret exists: no guess.
      {"Cannot read .env: blocked: environment/secret file", false},
      {"Cannot read certs/server.txt: blocked: private key", false},
      {"Cannot propose change to keys/id_rsa: blocked: private key", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isPathMissError(c.text), c.want) << c.text;
  // The reply is "ok" in all three calls, so the answer comes from the error text of the step
  // alone.
  EXPECT_TRUE(recoverableSubtaskMiss("ok", {Step("read_file", {}, "file not found")}));
  EXPECT_FALSE(recoverableSubtaskMiss("ok", {Step("read_file", {}, "timeout")}));
  EXPECT_FALSE(recoverableSubtaskMiss(
      "ok", {Step("read_file", {}, "Cannot read .env: blocked: environment/secret file")}));
}

// Works on a real temporary directory, because the scouting lists what is on disk.
TEST(PathMiss, Scouting) {
  testutil::TempDir dir;
  std::string ws = dir.Mkdir("ws");
  dir.Write("ws/top.txt", "x");
  dir.Mkdir("ws/src/app");
  dir.Write("ws/src/app/main.go", "x");
  // Numbering from 100 gives every name three digits, so sorting by name is also sorting by
  // number. The listing stops after 24 entries, f100 to f123, and shows the rest as an ellipsis.
  for (int i = 0; i < 30; ++i) dir.Write("ws/many/f" + std::to_string(100 + i), "x");

  files::Browser browser(ws);
  // None of the last three folders exists, so the search climbs from still to er to deep and lists
  // src/app, the nearest one that does.
  EXPECT_EQ(scoutDirectoryListing(browser, "src/app/deep/er/still"), "- src/app/:\n  main.go\n");
  std::string many = scoutDirectoryListing(browser, "many");
  EXPECT_TRUE(many.starts_with("- many/:\n  f100\n"));
  EXPECT_TRUE(many.ends_with("  f123\n  …\n"));

  // The first two misses share a folder and must give one listing. top2.txt has no folder and
  // leads to the workspace root, and the permission error is no path miss, so it asks for no
  // listing.
  Steps steps = {Step("read_file", {{"path", "src/app/a.go"}}, "file not found"),
                 Step("read_file", {{"path", "src/app/b.go"}}, "does not exist"),
                 Step("read_file", {{"path", "top2.txt"}}, "no such file"),
                 Step("read_file", {{"path", "x/y.go"}}, "permission denied")};
  std::string scout = autoScoutForSteps(ws, steps);
  EXPECT_EQ(scout.find("Actual files on disk (use these paths — do not guess):\n- src/app/:\n  "
                       "main.go\n- workspace root:\n"),
            0u);
  EXPECT_EQ(scout.find("- src/app/:"), scout.rfind("- src/app/:"));  // listed once
  EXPECT_NE(scout.find("  top.txt"), std::string::npos);
  // With no path miss among the steps, or no workspace, the result is empty, without even the
  // heading.
  EXPECT_EQ(autoScoutForSteps(ws, {Step("read_file", {{"path", "a"}}, "timeout")}), "");
  EXPECT_EQ(autoScoutForSteps("", steps), "");
}

// A failure carries two texts: an exact one with positions and counts, and a friendly one for the
// user. Both change with the number of tool calls made.
TEST(Outcomes, IncompleteSubtaskTexts) {
  Steps three = {Step("list_files"), Step("read_file"), Step("git_status")};
  // The spaces around the reply are trimmed before it is quoted at the end of the message.
  auto f = incompleteSubtaskError(2, 4, "  I stopped  ", three);
  ASSERT_TRUE(AsIncompleteSubtask(f));
  EXPECT_EQ(f.error.message(),
            "subtask 2/4 stopped after 3 tool call(s) without CHUNK_DONE: or DONE:, so the loop "
            "did not advance automatically. Last response: I stopped");
  EXPECT_EQ(friendlyFailure(f),
            "This loop subtask stopped before it clearly finished. Zorvak Tidewell kept the "
            "progress so you can continue from the same place.");
  auto empty = incompleteSubtaskError(1, 1, "", {});
  EXPECT_TRUE(
      empty.error.message().ends_with("Last response: the model returned an empty response"));
  // With no tool calls the count is left out instead of saying "after 0 tool call(s)".
  EXPECT_EQ(empty.error.message().find("after"), std::string::npos);
  EXPECT_EQ(friendlyFailure(empty),
            "This loop subtask stopped before finishing. Zorvak Tidewell kept the progress so you "
            "can continue from the same place.");

  // The marker is recognised in capitals too, and the absence of an error is not an overflow.
  EXPECT_TRUE(IsContextOverflowErr(core::Error("EXCEED_CONTEXT_SIZE")));
  EXPECT_FALSE(IsContextOverflowErr(std::nullopt));
  // An error that is not an incomplete subtask reaches the user with its message unchanged.
  EXPECT_EQ(friendlyFailure(failureOf(core::Error("boom"))), "boom");

  // Just the path of the failed step is named; the successful read before it adds nothing. When no
  // step gives a path, the note falls back to general advice.
  EXPECT_EQ(recoverableSubtaskNote(
                2, "x", {Step("read_file"), Step("read_file", {{"path", "q.go"}}, "nope")}),
            "Subtask 2 retry note: do not assume q.go exists. List or search the real files "
            "first, then continue the current subtask.");
  EXPECT_EQ(recoverableSubtaskNote(2, " ", {}),
            "Subtask 2 retry note: re-scout the exact files before continuing.");
}

// Covers closing a subtask whose reply has no marker. The verdict must be accepting and there must
// be steps, but a failed read, a marker in the reply or a reply that is itself a tool call each
// prevents it. A subtask about tests also needs a command besides the edit.
TEST(Outcomes, AutoComplete) {
  SubtaskClosureVerdict ok{true, "", 0}, rejected{false, "no", 0};
  StepTrace edit = Step("propose_change", {{"path", "t.py"}});
  StepTrace cmd = Step("run_command", {{"command", "pytest"}});
  StepTrace read = Step("read_file", {{"path", "a"}});
  StepTrace read_failed = Step("read_file", {{"path", "a"}}, "timeout");
  // 200 characters are longer than a summary may be, so the row expects the first 160 and an
  // ellipsis.
  std::string long_reply(200, 'r');
  struct Case {
    std::string name, subtask, reply;
    Steps steps;
    SubtaskClosureVerdict verdict;
    bool want;
    std::string summary;
  } cases[] = {
      {"edit on a test subtask without a command", "Add unit tests", "done", {edit}, ok, false, ""},
      {"edit and a command",
       "Add unit tests",
       "done",
       {edit, cmd},
       ok,
       true,
       "Proposed changes to t.py"},
      {"reads and prose", "Look around", long_reply, {read}, ok, true, std::string(160, 'r') + "…"},
      {"failed read", "Look around", "prose", {read_failed}, ok, false, ""},
      {"no steps", "Look around", "prose", {}, ok, false, ""},
      {"rejected verdict", "Look around", "prose", {read}, rejected, false, ""},
      {"marker present", "Look around", "CHUNK_DONE: x", {read}, ok, false, ""},
      {"tool json reply", "Look around", ToolCall("read_file", "a"), {read}, ok, false, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shouldAutoCompleteSubtask(c.subtask, c.reply, c.steps, c.verdict), c.want) << c.name;
    // A summary is compared only where completion is expected, which is why the other rows leave
    // theirs empty.
    if (c.want) EXPECT_EQ(autoSubtaskSummary(c.reply, c.steps), c.summary) << c.name;
  }
  // A proposed change or deletion describes the work better than the reply, so "x" is ignored. The
  // path is named when the step has one.
  EXPECT_EQ(autoSubtaskSummary("x", {Step("delete_file", {{"path", "old.txt"}})}),
            "Proposed deletion of old.txt");
  EXPECT_EQ(autoSubtaskSummary("x", {Step("propose_change")}), "Proposed file changes");
  // A reply that is a raw tool call is not shown as a summary; a general sentence takes its place.
  EXPECT_EQ(autoSubtaskSummary(ToolCall("x", "y"), {}), "Completed successful tool work");
}

class OutcomeTest : public RunFixture {};

// Blocks a thread and then fails the same one, to show what each leaves behind: blocking keeps the
// saved progress, failing clears it.
TEST_F(OutcomeTest, BlockAndFail) {
  Config cfg = MakeConfig();
  std::string id = NewThread("g");
  // Progress must exist before the block, or the two checks of the progress document could not
  // tell keeping from clearing.
  saveSavedProgressWithRetry(ctx(), store_.get(), id, 1, 2, "", "");
  docs::Session s = Read(id);
  // The blank texts are replaced by defaults, in the message as well as in the failure code
  // checked below.
  ASSERT_TRUE(BlockSession(ctx(), cfg, s, "  ", true, " ", {}));
  // Read again from the store, so that the checks see what was saved and not just the record in
  // memory.
  s = Read(id);
  EXPECT_EQ(s.status, "blocked");
  EXPECT_EQ(s.failure_code, "harness.closure_reject");
  EXPECT_EQ(s.messages.back().content, "**Loop blocked** — Loop paused — resume when ready.");
  EXPECT_EQ(FindStep(s, "complete")->summary, "Loop paused — resume when ready.");
  EXPECT_NE(Doc(id, kProgressDoc), "");
  EXPECT_EQ(Events(id).back().kind, "complete");
  // An empty label clears the status shown while the run was working.
  EXPECT_EQ(labels_.back(), "");

  // Writes straight to the store, so the test needs no RecordSaver from a run.
  SaveFn direct = [this](const core::ContextPtr& c, docs::Session& r) {
    return store_->SaveSession(c, r);
  };
  // failSession returns a failed status even when it has done its work, since that status is how
  // the run ends. A missing error becomes "unknown error".
  auto st = failSession(ctx(), cfg, s, direct, std::nullopt);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "unknown error");
  s = Read(id);
  EXPECT_EQ(s.status, "failed");
  // The code set by the earlier block is still there after a failure that came without an error.
  EXPECT_EQ(s.failure_code, "harness.closure_reject");
  EXPECT_EQ(s.messages.back().content, "unknown error");
  EXPECT_EQ(s.messages.back().kind, "error");
  EXPECT_EQ(Doc(id, kProgressDoc), "");
  EXPECT_EQ(Events(id).back().title, "Autonomous run failed");
}

// Takes one goal through the three bands of PreflightLoop by changing the window while the goal
// stays the same.
TEST_F(OutcomeTest, PreflightBands) {
  std::string id = NewThread("Refactor the storage layer");
  Budget base = BudgetForContext(32768, false);
  Config cfg = MakeConfig();
  // An empty registry adds no tools to the prompt, so the estimate agrees with estimateFor, which
  // passes no registry at all.
  cfg.tools = [] { return Registry{}; };
  // Builds the same messages as PreflightLoop: the goal as its own single subtask, in round 1. If
  // the prompt changes there, it must change here too, or the searched windows miss the lines.
  auto estimateFor = [&](const Budget& b) {
    auto msgs =
        buildMessages(buildChunkUserTurn("Refactor the storage layer", "Refactor the storage layer",
                                         1, 1, "", "", b.context_tokens),
                      nullptr, 1, "", b.context_tokens);
    return quendaldesktop::agentloop::AdjustedMessagesTokens(msgs, b.token_estimate_fudge);
  };
  int estimate = estimateFor(base);
  // Context sizes that put the estimate exactly on the warn or block line.
  auto budgetWhere = [&](double share) {
    // Finds the first window whose line, rounded down as in PreflightLoop, equals the estimate.
    // With a limit of 1001 and a share of 0.7 the line is 700. Meeting it exactly tests the edges,
    // where an estimate equal to the warn line already warns and one equal to the block line
    // already blocks.
    for (int size = 600; size < 100000; ++size) {
      Budget b = base;
      b.context_tokens = size;
      int limit =
          quendaldesktop::agentloop::ContextPressureLimit(size, kContextReserve, b.split_ratio);
      if (static_cast<int>(share * static_cast<double>(limit)) == estimate) return b;
    }
    // ADD_FAILURE marks the test as failed without leaving it, so the lambda still has to return a
    // budget.
    ADD_FAILURE() << "no size";
    return base;
  };

  Budget zero = base;
  zero.context_tokens = 0;
  docs::Session record = Read(id);
  auto r = PreflightLoop(ctx(), cfg, &record, zero, "  a1 ").value();
  // With no window nothing is measured. The numbers are written even at zero, while the empty
  // warning, flags and name are left out, and the agent id has been trimmed.
  EXPECT_EQ(
      jsonutil::Marshal(ToJson(r)),
      R"({"estimatedTokens":0,"pressureLimit":0,"warnThreshold":0,"usedPercent":0,"contextTokens":0,"agentId":"a1"})");

  r = PreflightLoop(ctx(), cfg, &record, base, "").value();
  EXPECT_EQ(r.estimated_tokens, estimate);
  EXPECT_EQ(r.warning, "");
  EXPECT_FALSE(r.blocked);

  r = PreflightLoop(ctx(), cfg, &record, budgetWhere(0.95), "").value();
  EXPECT_TRUE(r.blocked);
  EXPECT_TRUE(r.warning.starts_with("Goal + workspace context (~"));

  // On the warn line: the middle band. A model that cannot be resolved
  // gives the "tight" warning and writes nothing.
  Budget warn = budgetWhere(0.7);
  resolve_error_ = core::Error("no agent connected");
  r = PreflightLoop(ctx(), cfg, &record, warn, "").value();
  EXPECT_FALSE(r.blocked);
  EXPECT_TRUE(r.warning.starts_with("Goal may be tight for this model (~")) << r.warning;
  EXPECT_TRUE(Events(id).empty());
  EXPECT_EQ(Doc(id, kChunksDoc), "<missing>");

  // An existing plan of three subtasks: pre-split without a planning call.
  resolve_error_.reset();
  // Three stored subtasks are more than one, which is what makes the preflight report a split
  // instead of the "tight" warning.
  ASSERT_TRUE(store_->SaveDoc(ctx(), id, kChunksDoc, formatChunksDoc({"a", "b", "c"})));
  r = PreflightLoop(ctx(), cfg, &record, warn, "").value();
  EXPECT_TRUE(r.auto_chunked);
  EXPECT_EQ(r.chunk_count, 3);
  EXPECT_EQ(r.warning, fmt::format("Large goal (~{}% of context) — pre-split into 3 subtasks "
                                   "before starting.",
                                   r.used_percent));
  EXPECT_TRUE(agent_->requests.empty());
  EXPECT_EQ(Events(id).back().title, "Context preflight");
}

}  // namespace
}  // namespace agentrun
