/*
 * Checks the rules that start another chat round and the exact wording of the messages sent for
 * it. The predicates are tested with tables that pair each rule with near misses, such as a
 * keyword inside a longer word. The nudge tests build steps with Step, pin the step summary first
 * and then expect that same summary inside the longer texts. The prompts are compared in full, so
 * a change of wording has to be made here too.
 */
#include "internal/quendaldesktop/agentrun/chat_agent.h"

#include <gtest/gtest.h>

namespace agentrun {
namespace {

// An empty path adds no "path" argument at all, so the step looks like a call made without one. An
// empty error marks success.
StepTrace Step(std::string tool, std::string path = "", std::string error = "") {
  StepTrace s;
  s.tool = std::move(tool);
  if (!path.empty()) s.args["path"] = path;
  s.error = std::move(error);
  return s;
}

// Rows reach true by different routes: "Please add" and "FIX" through the pattern, "go ahead" as a
// whole-message consent, "start now" through its prefix. The last three rows hold "fix", "yes" and
// "start" only as parts of longer words and must stay false.
TEST(IsImplementationalGoal, Table) {
  struct Case {
    std::string text;
    bool want;
  } cases[] = {
      {"Please add a README section about setup", true},
      {"yes", true},
      {"  Yes  ", true},
      {"yes, start", true},
      {"start proposing", true},
      {"Start making the edits", true},
      {"go ahead", true},
      {"Make the changes", true},
      {"yes please", true},
      {"start now", true},
      {"Can you FIX the login bug?", true},
      {"what does parseConfig do?", false},
      {"", false},
      {"   ", false},
      {"prefix the names", false},  // "fix" only as a whole word
      {"yesterday it worked", false},
      {"starting over", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsImplementationalGoal(c.text), c.want) << c.text;
  }
}

// The rows follow the order of the rules. The thanks rows hold pattern words such as "config" and
// still lose, because that exit comes first. "values.yaml" passes on its extension alone, and
// "values.yml" fails since neither the path marks nor the pattern know it. "what is love, baby?"
// has the ask but no topic.
TEST(NeedsExploreBeforeAnswer, Table) {
  struct Case {
    std::string text;
    bool want;
  } cases[] = {
      {"thank you, where is the config?", false},
      {"Thanks! how does it work", false},
      {"where is x?", false},  // 11 bytes
      {"where is main defined?", true},
      {"please explain the deploy flow", true},
      {"look at src/app please", true},
      {"what about main.go here?", true},
      {"anything in values.yaml?", true},
      {"anything in values.yml?", false},
      {"what is the project about?", true},  // last rule
      {"Explain the module layout", true},   // "module" is a whole word of the pattern
      {"explain the codegen step", true},    // last rule: "code" as a substring
      {"what is love, baby?", false},
      {"tell me a joke please", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NeedsExploreBeforeAnswer(c.text), c.want) << c.text;
  }
}

// Blank space must act like the empty mode, and case and padding must not matter. The modes that
// differ between the columns, such as ask and review, explore without wanting edits, and the
// unlisted names at the end give false for both.
TEST(ModePredicates, Table) {
  struct Case {
    std::string mode;
    bool explore, edits;
  } cases[] = {
      {"", true, true},        {"  ", true, true},           {"ask", true, false},
      {"Plan", true, false},   {"test", true, false},        {"AGENT", true, true},
      {" Build ", true, true}, {"Review", true, false},      {"coach", false, false},
      {"loop", false, false},  {"sourcetree", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ModeWantsExploreBeforeAnswer(c.mode), c.explore) << "'" << c.mode << "'";
    EXPECT_EQ(AgentModeWantsEdits(c.mode), c.edits) << "'" << c.mode << "'";
  }
}

// One successful step outside the explore list is enough for false, as "cat" shows, even though it
// reads a file. The all-failed row is true because failed steps are passed over whatever their
// tool.
TEST(StepsAreExploreOnly, Table) {
  struct Case {
    std::string name;
    std::vector<StepTrace> steps;
    bool want;
  } cases[] = {
      {"no steps", {}, false},
      {"reads and searches", {Step("read_file", "a"), Step("search_workspace")}, true},
      {"an alias is not resolved", {Step("cat", "a")}, false},
      {"a failed edit does not count",
       {Step("propose_change", "a", "Cannot write"), Step("read_file", "a")},
       true},
      {"all failed", {Step("propose_change", "", "x"), Step("run_command", "", "y")}, true},
      {"a successful edit", {Step("read_file", "a"), Step("propose_change", "a")}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StepsAreExploreOnly(c.steps), c.want) << c.name;
  }
}

TEST(Nudges, PassLabelsAndStepSummary) {
  StepTrace query;
  query.tool = "search_workspace";
  query.args["query"] = "TODO";
  query.args["path"] = "  ";
  StepTrace cwd = Step("run_command");
  // With neither a path nor a query the working directory is shown, giving "run_command web".
  cwd.args["cwd"] = "web";
  std::vector<StepTrace> steps = {Step("read_file", "src/a.ts", "Cannot read"), query, cwd,
                                  Step("git_status")};
  // The failed mark comes after the path, and git_status has no argument, so its line ends at the
  // name. No newline follows the last step.
  const std::string summary =
      "- read_file src/a.ts [failed]\n- search_workspace TODO\n- run_command web\n- git_status";
  EXPECT_EQ(SummarizeStepsForContinue(steps), summary);
  EXPECT_EQ(SummarizeStepsForContinue({}), "(no tools ran yet)");

  // Pass 0 must read as 1, and the spaces and newline around the question must be gone.
  EXPECT_EQ(AskExploreBeforeAnswerNudge(0, {}, "  where is main?\n"),
            "Explore before answering (pass 1). You replied without reading the workspace.\n\n"
            "User question:\nwhere is main?\n\nPrior tools this turn:\n(no tools ran yet)\n\n"
            "Rules:\n- Call read_file, list_files, search_workspace, find_files, or explore_path "
            "BEFORE answering about this repo.\n- Work in small steps: one tool call, then use the "
            "observation.\n- Do not guess paths, configs, or file contents from memory.");

  const std::string explore =
      "You have explored enough (pass 12). Stop listing/reading and implement now.\n\n"
      "Prior tools this turn:\n" +
      summary +
      "\n\nRules:\n- Call propose_change for the file you identified, or run_skill for a "
      "mechanical transform.\n- Only read one more file if you truly need a missing path.\n- Do "
      "not reply in prose until you have proposed at least one change.";
  EXPECT_EQ(AgentExploreNudge(12, steps), explore);

  // Explore-only steps get the explore nudge; others the one-file edit nudge.
  std::vector<StepTrace> reads = {Step("read_file", "a")};
  // Both -3 and 1 give the label 1, so equal texts show the clamping and the switch to the explore
  // nudge at once.
  EXPECT_EQ(AgentContinueNudge(-3, reads), AgentExploreNudge(1, reads));
  // run_skill is not an explore tool and did not fail, so this step keeps the edit nudge.
  EXPECT_EQ(AgentContinueNudge(2, {Step("run_skill")}),
            "Continue implementing (pass 2). You explored but have NOT proposed any file edits "
            "yet.\n\nPrior tools this turn:\n- run_skill\n\nRules for this pass:\n- Call "
            "propose_change for ONE file now (complete new file contents). For large files, "
            "mentally work in sections (imports → requires/imports → body → exports) but submit "
            "the full file in one propose_change.\n- Do not re-list the whole tree or re-read "
            "files you already read unless necessary.\n- Do not stop at a plan — at least one "
            "propose_change is required before you answer in prose.");
  // Without steps the edit nudge is used too; its first 30 characters reach just past the pass
  // label, which is enough to tell the two texts apart.
  EXPECT_EQ(AgentContinueNudge(2, {}).substr(0, 30), "Continue implementing (pass 2)");
}

TEST(Nudges, RoundLimits) {
  EXPECT_EQ(AgentChatContinueRounds, 4);
  EXPECT_EQ(AskExploreContinueRounds, 3);
}

}  // namespace
}  // namespace agentrun
