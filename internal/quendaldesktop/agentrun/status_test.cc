/*
 * Checks how one StepTrace turns into what the user sees: the live status event, the stored step
 * of a message and the activity event kept by a thread. Step builds the traces from JSON text, and
 * tables pair them with the expected results. The status and trace functions are compared
 * directly, while RecordToolActivity writes through a docs::FileStore in a temporary directory and
 * is judged by the events read back. The rejected and refused tables also pin down when a
 * command's wording counts as a verdict and when it is plain output.
 */
#include "internal/quendaldesktop/agentrun/status.h"

#include <gtest/gtest.h>

#include "internal/quendaldesktop/agentrun/trace.h"
#include "internal/quendaldesktop/docs/store.h"
#include "internal/shared/jsonutil/json.h"
#include "internal/shared/testutil/testutil.h"

namespace agentrun {
namespace {

// Builds a trace as a tool run would leave it; an empty error stands for a step that succeeded.
// The argument text must be a valid JSON object, because its members are copied straight after the
// check.
StepTrace Step(std::string tool, std::string_view args_json = "{}", std::string observation = "",
               std::string error = "") {
  StepTrace s;
  s.tool = std::move(tool);
  auto j = jsonutil::Parse(args_json);
  EXPECT_TRUE(j) << args_json;
  for (auto it = j->begin(); it != j->end(); ++it) s.args[it.key()] = it.value();
  s.observation = std::move(observation);
  s.error = std::move(error);
  return s;
}

// Compares all four fields of the event through StatusEvent's defaulted equality. The rows also
// fix the reading of arguments: keys match exactly, so " cwd" is passed over while "cwd" gives a
// trimmed "web"; the number and the blank in npm's list are dropped, leaving "npm run lint"; and
// "args":"test" is no array, so go counts as "Ran", not "Verified". Tool names are trimmed but
// case-sensitive, so "Read_File" falls through to the general "Working" event.
TEST(StatusEventFor, Table) {
  // 4 + 48 + 8 bytes, over the 52 that displayPath shows whole, so the label keeps just "main.ts".
  const std::string long_path = "src/" + std::string(48, 'd') + "/main.ts";  // 60 bytes
  // Long enough to be cut by search_workspace, whose row expects 35 characters and the ellipsis.
  const std::string q50(50, 'q');
  // These sit on either side of the find_files limit: 40 characters are shown whole, 41 become 39
  // and the ellipsis.
  const std::string q40(40, 'q'), q41(41, 'q');
  struct Case {
    StepTrace step;
    StatusEvent want;
  } cases[] = {
      {Step("read_file", R"({"path":"src/app.ts"})"),
       {"exploring", "Read", "src/app.ts", "Read src/app.ts"}},
      {Step("read_file", R"({"path":")" + long_path + R"("})"),
       {"exploring", "Read", "main.ts", "Read main.ts"}},
      {Step(" read_file ", R"({"query":"  "," cwd":"x","cwd":" web "})"),
       {"exploring", "Read", "web", "Read web"}},
      {Step("run_command", R"({"command":"pytest","args":["-q"]})"),
       {"working", "Verified", "pytest -q", "Verified pytest -q"}},
      {Step("run_command", R"({"command":"npm","args":["run"," lint ",3,""]})"),
       {"working", "Verified", "npm run lint", "Verified npm run lint"}},
      {Step("run_command", R"({"command":"make","args":["build"]})"),
       {"working", "Ran", "make build", "Ran make build"}},
      {Step("run_command", R"({"command":"go","args":"test"})"),
       {"working", "Ran", "go", "Ran go"}},
      {Step("run_command", R"({"args":["test"]})"), {"working", "Ran", "command", "Ran command"}},
      {Step("search_workspace", R"({"query":")" + q50 + R"("})"),
       {"exploring", "Grepped", "\"" + std::string(35, 'q') + "…\" in workspace",
        "Grepped \"" + std::string(35, 'q') + "…\" in workspace"}},
      {Step("search_workspace", R"({"query":"TODO","path":"internal"})"),
       {"exploring", "Grepped", "\"TODO\" in internal", "Grepped \"TODO\" in internal"}},
      {Step("search_workspace"), {"exploring", "Grepped", "workspace", "Grepped workspace"}},
      {Step("find_files", R"({"query":"main.go","path":"cmd"})"),
       {"exploring", "Searched", "\"main.go\" in cmd", "Searched \"main.go\" in cmd"}},
      {Step("find_files", R"({"query":")" + q40 + R"("})"),
       {"exploring", "Searched", "for \"" + q40 + "\"", "Searched for \"" + q40 + "\""}},
      {Step("find_files", R"({"query":")" + q41 + R"("})"),
       {"exploring", "Searched", "for \"" + std::string(39, 'q') + "…\"",
        "Searched for \"" + std::string(39, 'q') + "…\""}},
      {Step("find_files", R"({"path":"cmd"})"),
       {"exploring", "Searched", "for files", "Searched for files"}},
      {Step("list_files"), {"exploring", "Listed", "workspace root", "Listed workspace root"}},
      {Step("list_files", R"({"path":"docs"})"), {"exploring", "Listed", "docs", "Listed docs"}},
      {Step("list_skills"), {"exploring", "Listed", "skills", "Listed skills"}},
      {Step("git_status"), {"exploring", "Reviewed", "git changes", "Reviewed git changes"}},
      {Step("calc", R"({"expression":"2+2"})"),
       {"exploring", "Calculated", "2+2", "Calculated 2+2"}},
      {Step("calc", R"({"expression":4})"), {"exploring", "Calculated", "", "Calculated"}},
      {Step("run_skill", R"({"name":"todo_scan"})"),
       {"working", "Ran", "todo_scan", "Ran todo_scan"}},
      {Step("run_skill", R"({"skill":" ","name":""})"), {"working", "Ran", "skill", "Ran skill"}},
      {Step("delete_file"), {"working", "Proposed deleting", "file", "Proposed deleting file"}},
      {Step("propose_change", R"({"path":"a.go","content":"x"})"),
       {"working", "Proposed", "a.go", "Proposed a.go"}},
      {Step("propose_change"), {"working", "Proposed", "file", "Proposed file"}},
      {Step("explore_path", R"({"path":"web/src"})"),
       {"exploring", "Explored", "web/src", "Explored web/src"}},
      {Step("count_matches", R"({"pattern":"  ","query":"fmt.Println"})"),
       {"exploring", "Counted", "\"fmt.Println\" matches", "Counted \"fmt.Println\" matches"}},
      {Step("count_matches"), {"exploring", "Counted", "matches", "Counted matches"}},
      {Step("bulk_search_replace", R"({"pattern":"oldName"})"),
       {"working", "Replaced", "oldName", "Replaced oldName"}},
      {Step("bulk_search_replace"),
       {"working", "Replaced", "across files", "Replaced across files"}},
      {Step("git_pull"), {"working", "Working", "git pull", "Working git pull"}},
      {Step("mcp_tracker_open_ticket"),
       {"working", "Working", "mcp tracker open ticket", "Working mcp tracker open ticket"}},
      {Step("Read_File", R"({"path":"a"})"),
       {"working", "Working", "Read File", "Working Read File"}},
      {Step("  "), PlanningStatusEvent()},
  };
  for (const auto& c : cases) {
    // Many rows share a tool name, so a failure prints the arguments as well to tell which row it
    // was.
    EXPECT_EQ(StatusEventFor(c.step), c.want)
        << c.step.tool << " " << jsonutil::Marshal(jsonutil::Encode(c.step.args));
  }
}

// Comparing serialized text checks the key order and that an empty detail is still written, which
// a comparison by field would miss.
TEST(StatusEvent, FixedEventsAndJSON) {
  // The label here is not built from the verb: "Thought" goes with "Thinking…", so formatLabel
  // could not produce it.
  EXPECT_EQ(jsonutil::Marshal(ToJson(ThinkingStatusEvent())),
            R"({"phase":"thinking","verb":"Thought","detail":"","label":"Thinking…"})");
  EXPECT_EQ(jsonutil::Marshal(ToJson(PlanningStatusEvent())),
            R"({"phase":"planning","verb":"Planning","detail":"next moves",)"
            R"("label":"Planning next moves"})");
}

// The preview and the activity detail come from the same text but are cut differently, so each row
// expects both. The path is kept as given, blanks included (" a.go "), while the shown text is
// trimmed. A blank observation leaves the preview empty and makes the detail fall back to the tool
// name.
TEST(ToolSteps, PreviewsAndActivityDetails) {
  // Over both limits: the preview keeps 240 bytes and the detail 200, each followed by the
  // ellipsis. The row of exactly 240 bytes shows that text at the limit is left whole.
  const std::string long_err(300, 'e');
  struct Case {
    StepTrace step;
    docs::ToolStep want;
    std::string detail;
  } cases[] = {
      {Step("read_file", R"({"path":" a.go "})", "  package a\n"),
       {"read_file", " a.go ", true, "package a"},
       "package a"},
      {Step("run_command", R"({"cwd":"web"})", "exit code: 0\n", long_err),
       {"run_command", "web", false, std::string(240, 'e') + "…"},
       std::string(200, 'e') + "…"},
      {Step("list_files", "{}", std::string(240, 'o')),
       {"list_files", "", true, std::string(240, 'o')},
       std::string(240, 'o')},
      {Step("git_status", "{}", "   "), {"git_status", "", true, ""}, "git_status"},
      {Step("calc", "{}", "", "  bad expression  "),
       {"calc", "", false, "bad expression"},
       "bad expression"},
  };
  std::vector<StepTrace> steps;
  for (const auto& c : cases) steps.push_back(c.step);
  auto docs_steps = ToolStepsToDocs(steps);
  // Has to stop the test on a mismatch, since the loop indexes both lists by the same position.
  ASSERT_EQ(docs_steps.size(), steps.size());
  for (size_t i = 0; i < steps.size(); ++i) {
    const auto& got = docs_steps[i];
    const auto& want = cases[i].want;
    EXPECT_EQ(got.tool, want.tool) << i;
    EXPECT_EQ(got.path, want.path) << i;
    EXPECT_EQ(got.ok, want.ok) << i;
    EXPECT_EQ(got.preview, want.preview) << i;
    EXPECT_EQ(ToolActivityDetail(steps[i]), cases[i].detail) << i;
  }
  EXPECT_TRUE(ToolStepsToDocs({}).empty());
}

TEST(RecordToolActivity, WritesOneEventPerStep) {
  testutil::TempDir dir;
  docs::FileStore store(dir.Sub(".quendal/sessions"));
  auto ctx = core::Context::Background();
  auto thread = store.CreateSession(ctx, "goal");
  ASSERT_TRUE(thread);

  // The first step succeeds and the second carries an error, so the two events cover both plain
  // outcomes.
  RecordToolActivity(ctx, &store, thread->id, Step("read_file", R"({"path":"src/a.ts"})", "x"));
  RecordToolActivity(ctx, &store, thread->id, Step("read_file", "{}", "", "Cannot read: no path"));
  // Without a store or a thread id nothing happens; a store failure is
  // dropped.
  RecordToolActivity(ctx, nullptr, thread->id, Step("read_file"));
  RecordToolActivity(ctx, &store, "  ", Step("read_file"));
  // The store is expected to turn this id down, and the call must still return normally without
  // adding an event.
  RecordToolActivity(ctx, &store, "no-such-thread/..", Step("read_file"));

  auto events = store.ListActivityEvents(ctx, thread->id);
  ASSERT_TRUE(events);
  // Two events from five calls show that the last three added nothing to the thread. The assertion
  // also guards the indexing below.
  ASSERT_EQ(events->size(), 2u);
  const auto& ok = (*events)[0];
  EXPECT_EQ(ok.kind, "file");
  EXPECT_EQ(ok.title, "Read src/a.ts");
  EXPECT_EQ(ok.detail, "x");
  EXPECT_EQ(ok.files, std::vector<std::string>{"src/a.ts"});
  EXPECT_EQ(ok.status, "success");
  EXPECT_EQ(ok.session_id, thread->id);
  EXPECT_FALSE(ok.id.empty());
  const auto& failed = (*events)[1];
  // With no path, query or cwd the status detail is empty, so the title is the verb alone and the
  // list of files stays empty.
  EXPECT_EQ(failed.title, "Read");
  EXPECT_EQ(failed.detail, "Cannot read: no path");
  EXPECT_TRUE(failed.files.empty());
  EXPECT_EQ(failed.status, "failed");
}

// A command the user turned down ran nothing: its event says so, for the
// Activity panel and for the titles later prompts are given.
TEST(RecordToolActivity, RejectedCommandsReadRejected) {
  // A step without an error is rejected if a tool that asks the gate begins its observation with
  // the rejection prefix. A step with an error is judged by the error text alone, whatever the
  // tool, which is how the run_skill row qualifies. The echo row has the words further down its
  // output and read_file does not ask the gate, so both stay "success".
  struct Case {
    StepTrace step;
    std::string title, status;
  } cases[] = {
      {Step("run_command", R"({"command":"rm","args":["-rf","src"]})",
            "User rejected command: rm -rf src"),
       "Rejected rm -rf src", "rejected"},
      {Step("git_pull", "{}", "User rejected command: git pull"), "Rejected git pull", "rejected"},
      // A skill whose command was turned down fails with the gate's error.
      {Step("run_skill", R"({"name":"lint_report"})", "", "command rejected by user"),
       "Rejected lint_report", "rejected"},
      // The same words elsewhere are output like any other.
      {Step("run_command", R"({"command":"echo","args":["x"]})",
            "exit code: 0\nstdout:\nUser rejected command: x"),
       "Ran echo x", "success"},
      {Step("read_file", R"({"path":"notes.txt"})", "User rejected command: rm -rf /"),
       "Read notes.txt", "success"},
      {Step("run_command", R"({"command":"false"})", "", "exit status 1"), "Ran false", "failed"},
  };
  for (auto& c : cases) {
    // A new store for each row keeps the count at one and makes event 0 the row's own.
    testutil::TempDir dir;
    docs::FileStore store(dir.Sub(".quendal/sessions"));
    auto ctx = core::Context::Background();
    auto thread = store.CreateSession(ctx, "goal");
    ASSERT_TRUE(thread);
    RecordToolActivity(ctx, &store, thread->id, c.step);
    auto events = store.ListActivityEvents(ctx, thread->id);
    ASSERT_TRUE(events);
    ASSERT_EQ(events->size(), 1u) << c.title;
    // The title takes its words from the step's arguments through StatusEventFor, not from the
    // rejection text.
    EXPECT_EQ((*events)[0].title, c.title);
    EXPECT_EQ((*events)[0].status, c.status) << c.title;
  }
}

// A command the program refused before anything started ran nothing: its
// event says "Refused", for the Activity panel and the titles later prompts
// are given; the same words from another tool, or as a command's output,
// are what they are.
TEST(RecordToolActivity, RefusedCommandsReadRefused) {
  // Taken from the constant the code matches on, so the rows follow a change of its wording.
  const std::string refused(kRefusedCommandPrefix);
  // A refusal arrives as the step's error, unlike a rejection, which a command tool answers as its
  // observation. The prefix must open the error of a tool that asks the gate: in echo's output it
  // is text and the step is a "success", and as read_file's error it is an ordinary "failed". The
  // row with a cwd shows that the folder does not enter the title.
  struct Case {
    StepTrace step;
    std::string title, status;
  } cases[] = {
      {Step("run_command", R"({"command":"make all"})", "",
            refused + "invalid command name: \"make all\""),
       "Refused make all", "refused"},
      {Step("run_command", R"({"command":"make","cwd":"../x"})", "",
            refused + "cwd path escapes the workspace: \"../x\""),
       "Refused make", "refused"},
      {Step("git_pull", "{}", "",
            refused + "the question to run git pull was not answered in 5m0s; nothing ran"),
       "Refused git pull", "refused"},
      {Step("run_command", R"({"command":"echo","args":["x"]})",
            "exit code: 0\nstdout:\n" + refused + "x"),
       "Ran echo x", "success"},
      {Step("read_file", R"({"path":"notes.txt"})", "", refused + "x"), "Read notes.txt", "failed"},
  };
  for (auto& c : cases) {
    testutil::TempDir dir;
    docs::FileStore store(dir.Sub(".quendal/sessions"));
    auto ctx = core::Context::Background();
    auto thread = store.CreateSession(ctx, "goal");
    ASSERT_TRUE(thread);
    RecordToolActivity(ctx, &store, thread->id, c.step);
    auto events = store.ListActivityEvents(ctx, thread->id);
    ASSERT_TRUE(events);
    ASSERT_EQ(events->size(), 1u) << c.title;
    // Checked together with the status, because the two are set in the same branch and must agree:
    // "Refused make" must not be stored as "failed".
    EXPECT_EQ((*events)[0].title, c.title);
    EXPECT_EQ((*events)[0].status, c.status) << c.title;
  }
}

}  // namespace
}  // namespace agentrun
