// The pieces of a run as tables: the plan reader, saved progress, prompts
// and markers, and the chat summary of a round.
#include "internal/quendaldesktop/agentrun/run_fixture_test.h"
#include "internal/quendaldesktop/agentrun/trace.h"

namespace agentrun {
namespace {

using Strings = std::vector<std::string>;

// Both "1." and "2)" open an item, as do the two bullet signs. A line without a sign is joined to
// the item before it, even across a heading, which is itself dropped: "two", "# Heading", "more"
// becomes "two more". Prose ahead of the first item is ignored, and a ninth item is cut off.
TEST(ParseNumberedList, Table) {
  struct Case {
    std::string name, text;
    Strings want;
  } cases[] = {
      {"nine items keep eight",
       "1. a\n2. b\n3. c\n4. d\n5. e\n6. f\n7. g\n8. h\n9. i",
       {"a", "b", "c", "d", "e", "f", "g", "h"}},
      {"continuation joins with a blank",
       "1. Read the file\n   then summarise it\n2) Edit",
       {"Read the file then summarise it", "Edit"}},
      {"prose before bullets, heading after",
       "Sure, here it is:\n- one\n* two\n# Heading\nmore",
       {"one", "two more"}},
      {"bare numbers are no items", "1.\n2. real", {"real"}},
      {"no items", "just prose\nand more", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseNumberedList(c.text), c.want) << c.name;
}

// The document is the stored form of the plan, so whatever is written has to be read back
// unchanged. The title and the sentence below it count as prose before the first item and must
// never start to look like one.
TEST(ChunksDoc, FormatsAndParsesBack) {
  Strings plan = {"Read a.txt", "Update a.txt — carefully", "Run make test"};
  std::string doc = formatChunksDoc(plan);
  EXPECT_EQ(doc,
            "# Subtasks\n\nThe goal was split into chunks so each loop round stays within local "
            "model context.\n\n1. Read a.txt\n2. Update a.txt — carefully\n3. Run make test\n");
  EXPECT_EQ(parseNumberedList(doc), plan);
}

// A goal needs both one of the verbs and a recognisable file: "Add a logging module" has the verb
// but no file, "Fix the Dockerfile" the file but no verb. The last row is 17 bytes plus 250, so
// 267, and fails on length alone.
TEST(IsSmallSingleFileGoal, Table) {
  struct Case {
    std::string goal;
    bool want;
  } cases[] = {
      {"Add a .gitignore for node_modules", true},
      {"Create a README", true},
      {"update package.json scripts", true},
      {"Fix the Dockerfile", false},  // no create/add/update/make
      {"Add a logging module", false},
      {"   ", false},
      {"Add a .gitignore " + std::string(250, 'x'), false},  // over 260 bytes
  };
  for (const auto& c : cases) EXPECT_EQ(isSmallSingleFileGoal(c.goal), c.want) << c.goal;
}

class PlanTest : public RunFixture {};

// Rows follow the order of preference: a stored plan, then the goal itself when it is a small
// single-file one, then the model. If the reply has no items, the whole goal becomes the only
// subtask and is stored. If the model call fails, the same single subtask is returned but nothing
// is stored, so the next load finds no plan and can ask again.
TEST_F(PlanTest, LoadOrPlanChunks) {
  Config cfg = MakeConfig();
  struct Case {
    std::string name;
    std::string goal;
    std::string stored;  // chunks.md before
    std::string plan_reply;
    bool model_fails;
    Strings want;
    bool asked;
    // Compared literally with the document after the call. A row in which no plan is written
    // expects the text "<missing>".
    std::string doc_after;  // "" = unchanged
    size_t events;
  } cases[] = {
      {"stored plan is reused",
       "Big goal",
       formatChunksDoc({"x", "y"}),
       "1. no",
       false,
       {"x", "y"},
       false,
       formatChunksDoc({"x", "y"}),
       0},
      {"small single-file goal",
       "Add a .gitignore",
       "",
       "1. no",
       false,
       {"Add a .gitignore"},
       false,
       formatChunksDoc({"Add a .gitignore"}),
       0},
      {"planned by the model",
       "Big goal",
       "",
       "1. a\n2. b",
       false,
       {"a", "b"},
       true,
       formatChunksDoc({"a", "b"}),
       3},
      {"reply without items",
       "Big goal",
       "",
       "no list",
       false,
       {"Big goal"},
       true,
       formatChunksDoc({"Big goal"}),
       2},
      {"model error", "Big goal", "", "", true, {"Big goal"}, true, "<missing>", 0},
      {"empty goal", "  ", "", "1. a", false, {""}, false, "<missing>", 0},
  };
  for (const auto& c : cases) {
    std::string id = NewThread("placeholder");
    docs::Session record = Read(id);
    record.goal = c.goal;  // the store refuses a blank goal; the plan must cope
    if (!c.stored.empty()) ASSERT_TRUE(store_->SaveDoc(ctx(), id, kChunksDoc, c.stored));
    // The agent is shared by all rows. Old requests would make the check of asked true for rows
    // that never call the model, and the failing responder of the model error row would carry over
    // into the row after it.
    agent_->requests.clear();
    agent_->plan_reply = c.plan_reply;
    agent_->responder = nullptr;
    if (c.model_fails) {
      agent_->responder = [](const std::vector<agents::Message>&) -> core::Result<std::string> {
        return core::Fail("model down");
      };
    }
    EXPECT_EQ(loadOrPlanChunks(ctx(), cfg, agent_.get(), record), c.want) << c.name;
    EXPECT_EQ(!agent_->requests.empty(), c.asked) << c.name;
    EXPECT_EQ(Doc(id, kChunksDoc), c.doc_after) << c.name;
    EXPECT_EQ(Events(id).size(), c.events) << c.name;
  }
}

// The goal is trimmed before it goes into the user message, and planning takes exactly one call
// with two messages. A blank goal is an error here, while loadOrPlanChunks turns it into a plan
// with one empty subtask.
TEST_F(PlanTest, PlanningCall) {
  agent_->plan_reply = "1. a\n2. b";
  auto plan = planChunks(ctx(), *agent_, "  Big goal ");
  ASSERT_TRUE(plan);
  EXPECT_EQ(*plan, (Strings{"a", "b"}));
  ASSERT_EQ(agent_->requests.size(), 1u);
  const auto& req = agent_->requests.back();
  ASSERT_EQ(req.size(), 2u);
  EXPECT_EQ(req[0].role, "system");
  EXPECT_EQ(req[0].content, kPlanningPrompt);
  EXPECT_EQ(req[1].content, "Goal:\nBig goal\n\nList subtasks:");
  EXPECT_EQ(planChunks(ctx(), *agent_, " ").error().message(), "empty goal");
}

// A place is resumed only when three things hold: its proof fits its content, the proof was made
// for this thread and this folder, and it is the last place the run saved. The rows share one
// thread, so what earlier rows saved still counts in later ones. A new row has to be placed with
// that in mind.
TEST_F(PlanTest, SavedProgressRoundTrips) {
  std::string id = NewThread("g");
  const std::string other = NewThread("h");
  // Builds the document text for a place with the proofs of this folder, without saving it as a
  // run would. Rows use it to put back a document whose proof is valid but which the run did not
  // save last.
  auto own = [&](const savedProgress& p, const std::string& thread) {
    return encodeOwnProgress(p, store_->FolderProofs(), thread);
  };
  // Proofs made with a different key and for a different folder, so a document encoded with them
  // must be refused even though thread and place are right.
  const provenance::Proofs elsewhere(provenance::Key::Ephemeral(), provenance::Folder{9, 9});
  struct Case {
    std::string name;
    // Saved as the run saves its places, one after the other (none: only
    // the document below is written).
    std::vector<savedProgress> saved;
    // Then the document as the folder has it (none: as the run left it).
    std::optional<std::string> doc;
    std::optional<savedProgress> want;
  } cases[] = {
      {"only the index", {{.chunk_idx = 2}}, std::nullopt, savedProgress{2, "", 0, ""}},
      {"negative index",
       {{.chunk_idx = -3, .round = 4}},
       std::nullopt,
       savedProgress{0, "", 4, ""}},
      {"white space", {}, "  \n ", std::nullopt},
      {"broken json", {}, "{\"chunkIdx\":", std::nullopt},
      {"missing", {}, "", std::nullopt},
      // A saved place the program did not save for this thread of this
      // folder came with the folder: it is no place to resume from.
      {"no proof", {}, R"({"chunkIdx":2})", std::nullopt},
      {"a proof of another thread", {}, own({.chunk_idx = 2}, other), std::nullopt},
      {"a proof of another folder",
       {},
       encodeOwnProgress({.chunk_idx = 2}, elsewhere, id),
       std::nullopt},
      {"another place than proved",
       {{.chunk_idx = 1, .round = 2}},
       core::ReplaceAll(own({.chunk_idx = 1, .round = 2}, id), "\"round\":2",
                        "\"round\":2,\"verify\":true"),
       std::nullopt},
      // An older copy of a place the run saved (a checkout, a restored
      // backup): the run has moved on from it, so it is no place to resume
      // from, nor is one proved only before the ledger kept places.
      {"an older place of the run",
       {{.chunk_idx = 1}, {.chunk_idx = 3}},
       own({.chunk_idx = 1}, id),
       std::nullopt},
      {"a proved place the run did not save last", {}, own({.chunk_idx = 1}, id), std::nullopt},
  };
  for (const auto& c : cases) {
    // The places are saved first and the document is overwritten afterwards. That order creates
    // the mismatch the rows need: the run's last place is one thing, the document in the folder
    // another. In the row that saves index 1 and then 3, the document goes back to 1 and is
    // refused.
    for (const auto& p : c.saved) saveOwnProgress(ctx(), store_.get(), id, p);
    if (c.doc) ASSERT_TRUE(store_->SaveDoc(ctx(), id, kProgressDoc, *c.doc));
    EXPECT_EQ(loadSavedProgress(ctx(), store_.get(), id), c.want) << c.name;
    // HasSavedProgress must agree with loadSavedProgress in every row; otherwise a resume could be
    // offered for a place that cannot be loaded.
    EXPECT_EQ(HasSavedProgress(ctx(), store_.get(), id), c.want.has_value()) << c.name;
  }
  // A run that ended leaves no place: a copy of its last one put back is
  // none either.
  saveOwnProgress(ctx(), store_.get(), id, {.chunk_idx = 2});
  // Taken before the clear, so the text put back below is exactly what the run wrote. It loads
  // before the clear and no longer does afterwards, although not one byte of it has changed.
  const std::string last = Doc(id, kProgressDoc);
  ASSERT_TRUE(loadSavedProgress(ctx(), store_.get(), id));
  clearSavedProgress(ctx(), store_.get(), id);
  ASSERT_TRUE(store_->SaveDoc(ctx(), id, kProgressDoc, last));
  EXPECT_FALSE(HasSavedProgress(ctx(), store_.get(), id));
  // Saving after a clear makes a place valid again. The arguments are index 1 and round 3; summary
  // and note lose their outer blanks, but the line break inside the summary stays. The next check
  // compares whole documents, so encoding the same place twice must give the same text.
  saveSavedProgressWithRetry(ctx(), store_.get(), id, 1, 3, " - a\n- b ", "  note  ");
  EXPECT_EQ(Doc(id, kProgressDoc), own({1, "- a\n- b", 3, "note"}, id));
  EXPECT_EQ(ProgressDoc(id),
            R"({"chunkIdx":1,"priorSummary":"- a\n- b","round":3,"retryHint":"note"})"
            "\n");
  EXPECT_EQ(loadSavedProgress(ctx(), store_.get(), id), (savedProgress{1, "- a\n- b", 3, "note"}));
  clearSavedProgress(ctx(), store_.get(), id);
  EXPECT_EQ(Doc(id, kProgressDoc), "");
}

// Sources are tried in order: the saved place, the chat, a running plan step, and finally the
// start. Positions count from 0 while the texts count from 1. Saved index 7 in a plan of three is
// pulled back to 2, the last subtask, instead of running past the end.
TEST(ResumePoint, Table) {
  auto msg = [](std::string kind, std::string content) {
    docs::Message m;
    m.role = "assistant";
    m.kind = std::move(kind);
    m.content = std::move(content);
    return m;
  };
  Strings three = {"a", "b", "c"};
  docs::Session from_chat;
  // The finished subtasks are 2 and 3 of 5, so the work goes on with subtask 4, which is index 3.
  // The middle message names subtask 4 as done but has another kind; if it were counted, the
  // result would be index 4. Only the first line after a marker enters the summary, so "more" is
  // lost.
  from_chat.messages = {
      msg("subtask_done", "**Subtask 2/5 done** (3 tools) — wrote it"),
      msg("progress", "**Subtask 4/5 done** ignored kind"),
      msg("subtask_done", "CHUNK_DONE: Subtask 3/5 tests added\nmore"),
  };
  docs::Session from_step;
  // A step that is still running was not finished, so "Subtask 4/6" resumes at index 3, the same
  // subtask, and not at the one after it.
  from_step.steps = {docs::Step{.name = "plan", .status = "running", .summary = "Subtask 4/6 — x"}};

  struct Case {
    std::string name;
    docs::Session record;
    Strings chunks;
    std::optional<savedProgress> saved;
    ResumePosition want;
  } cases[] = {
      {"saved index past the plan",
       {},
       three,
       savedProgress{7, "- x", 5, " hint "},
       {2, "- x", 5, "hint"}},
      {"chat reports subtasks 2 and 3 of 5",
       from_chat,
       Strings(5, "s"),
       std::nullopt,
       {3, "- 2/5 done** (3 tools) — wrote it\n- Subtask 3/5 tests added", 0, ""}},
      {"running plan step of subtask 4", from_step, Strings(6, "s"), std::nullopt, {3, "", 0, ""}},
      {"nothing known", {}, three, std::nullopt, {0, "", 0, ""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resumePoint(c.record, c.chunks, c.saved), c.want) << c.name;
  }
}

// The gist is sent only in round 1; from round 2 on the continuation message takes its place. Its
// length depends on the context size: 1200 characters at 8192, 3500 at 32768, and 3500 too when
// the size is given as 0. The turn text is always the last message.
TEST(BuildMessages, GistContinuationAndTools) {
  std::string gist(5000, 'g');
  Registry tools = SmallTools();
  // An empty registry, which switches the system message to its section about having no tools. The
  // rows keep pointers to both registries, so these must be declared before the table and outlive
  // it.
  Registry none;
  struct Case {
    std::string name;
    int round;
    std::string gist;
    int context;
    const Registry* registry;
    Strings roles;
    size_t gist_chars;  // 0: no gist message
  } cases[] = {
      {"round 1, blank gist", 1, "  ", 8192, &tools, {"system", "user"}, 0},
      {"round 2", 2, gist, 8192, &tools, {"system", "system", "user"}, 0},
      {"round 1 small context", 1, gist, 8192, &tools, {"system", "system", "user"}, 1200},
      {"round 1 large context", 1, gist, 32768, &tools, {"system", "system", "user"}, 3500},
      {"context 0 takes the large cut", 1, gist, 0, &none, {"system", "system", "user"}, 3500},
  };
  for (const auto& c : cases) {
    auto msgs = buildMessages("TURN", c.registry, c.round, c.gist, c.context);
    Strings roles;
    for (const auto& m : msgs) roles.push_back(m.role);
    EXPECT_EQ(roles, c.roles) << c.name;
    EXPECT_EQ(msgs.back().content, "TURN") << c.name;
    EXPECT_TRUE(
        msgs[0].content.starts_with("You are an AI agent in Zorvak Tidewell (local "
                                    "desktop)"))
        << c.name;
    // Checks the whole message, so the cut mark has to follow directly after the last kept
    // character of the 5000.
    if (c.gist_chars > 0) {
      EXPECT_EQ(msgs[1].content, std::string(kRepoGistHeader) + std::string(c.gist_chars, 'g') +
                                     std::string(kCutMark))
          << c.name;
    }
    if (c.round >= 2) EXPECT_EQ(msgs[1].content, kContinuationMessage) << c.name;
    bool no_tools = msgs[0].content.find("# No workspace tools available") != std::string::npos;
    EXPECT_EQ(no_tools, c.registry == &none) << c.name;
  }
}

// With a context of 8192 the 700 characters of earlier summaries are cut to 600 plus an ellipsis;
// with a context of 0 all 700 stay. A blank summary or note drops its heading as well, so the
// prompt has no empty sections.
TEST(BuildChunkUserTurn, PriorSummaryCutAndRetryNote) {
  std::string prior(700, 'p');
  std::string turn = buildChunkUserTurn(" Goal ", " Sub ", 2, 5, prior, " note ", 8192);
  EXPECT_EQ(turn,
            "Overall goal:\nGoal\n\nCurrent subtask (2 of 5):\nSub\n\nCompleted earlier "
            "subtasks:\n" +
                std::string(600, 'p') + "…\n\nRetry note for this subtask:\nnote\n\n" +
                std::string(kChunkClosing));
  EXPECT_NE(buildChunkUserTurn("G", "S", 1, 1, prior, "", 0).find(prior), std::string::npos);
  EXPECT_EQ(buildChunkUserTurn("G", "S", 1, 1, "  ", "", 0),
            "Overall goal:\nG\n\nCurrent subtask (1 of 1):\nS\n\n" + std::string(kChunkClosing));
}

TEST(Markers, Table) {
  struct Case {
    std::string reply;
    bool done, chunk_done, tool_limit, tool_json;
    std::string chunk_summary, done_summary;
  } cases[] = {
      {"Worked on it.\nAll fine.\n  DONE: shipped", true, true, false, false, "", "shipped"},
      {"I am done with this.", false, false, false, false, "", ""},
      {"CHUNK_DONE:", false, true, false, false, "", ""},
      {"x\nCHUNK_DONE: first\nCHUNK_DONE: second", false, true, false, false, "first", ""},
      {"I reached the Tool-Call Limit", false, false, true, false, "", ""},
      {"```json\n{\"tool\": \"read_file\"}\n```", false, false, false, true, "", ""},
      {"```json\n{\"path\": \"a\"}\n```", false, false, false, false, "", ""},
      {"{\"tool\":\"x\"}", false, false, false, true, "", ""},
      {"call {\"tool\": 1} later \"tool\":", false, false, false, true, "", ""},
      {"   ", false, false, false, false, "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isDone(c.reply), c.done) << c.reply;
    EXPECT_EQ(isChunkDone(c.reply), c.chunk_done) << c.reply;
    EXPECT_EQ(hitToolLimit(c.reply), c.tool_limit) << c.reply;
    EXPECT_EQ(looksLikeToolJSON(c.reply), c.tool_json) << c.reply;
    EXPECT_EQ(extractMarkerSummary(c.reply, "CHUNK_DONE:"), c.chunk_summary) << c.reply;
    EXPECT_EQ(extractMarkerSummary(c.reply, "DONE:"), c.done_summary) << c.reply;
  }
  EXPECT_EQ(truncateSummary("  short  ", 10), "short");
  // The limit covers the kept text and not the ellipsis. In the next line "é" takes bytes 2 and 3,
  // so a cut at 2 would split it and falls back to the single "a".
  EXPECT_EQ(truncateSummary("abcdef", 3), "abc…");
  EXPECT_EQ(truncateSummary("aé", 2), "a…");  // never half a character
}

TEST(ChatSummary, Table) {
  // Four entries are shown and the rest is counted from all six steps: the repeated read of
  // src/a.go and the final propose_change make "+2 more". The blank query adds no detail after
  // "searched workspace".
  std::vector<StepTrace> six = {Step("read_file", {{"path", "src/a.go"}}),
                                Step("read_file", {{"path", "src/a.go"}}),
                                Step("search_workspace", {{"query", "  "}}),
                                Step("list_files"),
                                Step("run_command"),
                                Step("propose_change", {{"path", "b.go"}})};
  EXPECT_EQ(formatToolSteps(six),
            "read file · src/a.go; searched workspace; listed files; ran command; +2 more");
  EXPECT_EQ(formatToolSteps({}), "");
  EXPECT_EQ(stripToolJSON("Before\n{\"tool\":\"x\"}\nAfter"), "Before\n\nAfter");
  EXPECT_EQ(stripToolJSON("{\"tool\":\"x\"}"), "");
  // Arguments are tried in turn, and one that is blank or not a string is passed over: the blank
  // path gives way to query, the number 3 to cwd.
  EXPECT_EQ(argPath(Step("x", {{"path", " "}, {"query", "needle"}}).args), "needle");
  EXPECT_EQ(argPath(Step("x", {{"path", 3}, {"cwd", "web"}}).args), "web");

  std::string prose(300, 'w');
  // DONE has to be tested before CHUNK_DONE, because a goal that is done counts as a finished
  // subtask too. A reply that is only a tool call is described like a step, though the count stays
  // at 0 tools; if it cannot be parsed, the text says "still working". Prose of 300 characters is
  // cut to 180.
  struct Case {
    std::string name, reply;
    std::vector<StepTrace> steps;
    std::string want, kind;
  } cases[] = {
      {"goal done",
       "x\nDONE: all good",
       {Step("read_file")},
       "**Goal complete** (1 tools) — all good",
       "goal_done"},
      {"subtask done",
       "CHUNK_DONE: part one",
       {},
       "**Subtask 2/3 done** (0 tools) — part one",
       "subtask_done"},
      {"tool limit",
       "reached the tool call limit",
       {},
       "**Subtask 2/3** — continuing same subtask "
       "(0 tools so far)",
       "continuing"},
      {"steps listed",
       "working",
       {Step("list_files")},
       "**Subtask 2/3** (1 tools) — listed files",
       "progress"},
      {"bare tool call",
       ToolCall("read_file", "a.txt"),
       {},
       "**Subtask 2/3** (0 tools) — read file · a.txt",
       "progress"},
      {"unreadable tool call",
       "{\"tool\": oops",
       {},
       "**Subtask 2/3** — still working (0 tools)",
       "progress"},
      {"long prose",
       prose,
       {},
       "**Subtask 2/3** (0 tools) — " + std::string(180, 'w') + "…",
       "progress"},
      {"empty", "", {}, "**Subtask 2/3** (0 tools)", "progress"},
  };
  for (const auto& c : cases) {
    int count = static_cast<int>(c.steps.size());
    // Every row is subtask 2 of 3, which is where the numbers in the expected texts come from. The
    // kind is worked out from the reply alone, so it must match the summary without knowing the
    // steps.
    EXPECT_EQ(chatSummary(2, 3, count, c.reply, c.steps), c.want) << c.name;
    EXPECT_EQ(loopMessageKind(c.reply), c.kind) << c.name;
  }
}

// The numbers passed are round 3, subtask 1 of 2 and 4 tool steps. The subtask text is written as
// it is, so its own line break leaves one more blank line, while the reply is trimmed.
TEST_F(PlanTest, RoundDocAndSubtaskEvent) {
  std::string id = NewThread("g");
  saveRoundDoc(ctx(), store_.get(), id, 3, 1, 2, 4, "Sub text\n", "  reply  ");
  EXPECT_EQ(Doc(id, "round-3.md"),
            "# Round 3 — Subtask 1/2\n\n## Subtask\n\nSub text\n\n\n## Tool steps\n\n4\n\n## "
            "Agent output\n\nreply\n");
  // When summary and reply are equal the text appears once in the event. Otherwise the reply
  // follows the summary after a blank line, here cut from 600 characters to 500.
  emitSubtaskDone(ctx(), store_.get(), id, 1, 2, "same", "same");
  emitSubtaskDone(ctx(), store_.get(), id, 1, 2, "sum", std::string(600, 'r'));
  auto events = Events(id);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].title, "Subtask 1/2 complete");
  EXPECT_EQ(events[0].detail, "same");
  EXPECT_EQ(events[1].detail, "sum\n\n" + std::string(500, 'r') + "…");
}

}  // namespace
}  // namespace agentrun
