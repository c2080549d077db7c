#include "internal/quendaldesktop/prompt/prompt.h"

#include <gtest/gtest.h>

namespace prompt {
namespace {

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

const agents::Message kUser{.role = "user", .content = "hi", .images = {"data:x"}};
const agents::Message kAssistant{.role = "assistant", .content = "hello", .images = {}};

TEST(ModeInstructions, NamesAndFallback) {
  struct Case {
    std::string mode;
    std::string_view starts;
  } cases[] = {
      {"ask", "Mode: Ask."},
      {"PLAN", "Mode: Plan."},
      {" Build ", "Mode: Build."},
      {"review", "Mode: Review."},
      {"Test", "Mode: Test."},
      {"loop", "Mode: Loop."},
      {"coach", "Mode: Coach (prompt coach)."},
      {"SourceTree", "Mode: Source tree — git review and merge assistance."},
      {"agent", "Mode: Agent. Be agentic but cautious."},
      {"Agent", "Mode: Agent."},
      {"", "Mode: Agent."},
      {"chat", "Mode: Agent."},
      {"source tree", "Mode: Agent."},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(ModeInstructions(c.mode).starts_with(c.starts)) << "'" << c.mode << "'";
  }
  EXPECT_EQ(ModeInstructions("build"),
            "Mode: Build. Propose concrete, small, reviewable changes. For each file use:\n"
            "Proposed changes:\n- path:\n  reason:\n  change summary:\nDo not claim files were "
            "modified — Zorvak Tidewell only applies changes when the user explicitly keeps them.");
  EXPECT_TRUE(kBasePrompt.starts_with("You are an AI agent running inside Zorvak Tidewell.\n\n"));
  EXPECT_TRUE(
      kBasePrompt.ends_with("If a personality conflicts with these rules, these rules "
                            "win.\n\n"));
}

TEST(Build, StacksTheSystemMessagesInOrder) {
  ContextSummary full;
  full.thread_memory = "  remember: use pnpm  ";
  full.session = SessionSummary{.id = "t1", .status = "running", .goal = "ship it"};

  ContextSummary review = full;
  review.change_review = ChangeReviewContext{.path = "a.go"};

  struct Case {
    std::string name;
    Request req;
    std::string first;                   // the first system message
    std::vector<std::string> following;  // prefixes of the further system messages
  } cases[] = {
      {"bare: one system message, then the conversation",
       Request{.mode = "plan", .messages = {kUser, kAssistant}, .tools = "  \n\t"},
       std::string(kBasePrompt) + std::string(ModeInstructions("plan")) + "\n\n" +
           std::string(kNoToolsText),
       {}},
      {"everything, in order",
       Request{.mode = " Build ",
               .personality = "\n  You are Ada.  ",
               .context = full,
               .messages = {kUser, kAssistant},
               .tools = "\n# Tools\nread_file\n"},
       std::string(kBasePrompt) + std::string(ModeInstructions("build")) + "\n\n# Tools\nread_file",
       {"remember: use pnpm", "# Zorvak Tidewell context\n",
        "Selected personality (style/role only — runtime and safety rules above still "
        "apply):\n\nYou are Ada."}},
      {"a change under review wins over the mode",
       Request{.mode = "ask", .context = review, .messages = {kUser}, .tools = "T"},
       std::string(kBasePrompt) + std::string(kChangeReviewMode) + "\n\nT",
       {"remember: use pnpm", "# Zorvak Tidewell context\n"}},
      {"blank personality, empty context",
       Request{.mode = "Agent", .personality = "  ", .messages = {kUser}, .tools = "T"},
       std::string(kBasePrompt) + std::string(ModeInstructions("")) + "\n\nT",
       {}},
  };
  for (const auto& c : cases) {
    auto got = Build(c.req);
    ASSERT_EQ(got.size(), 1 + c.following.size() + c.req.messages.size()) << c.name;
    EXPECT_EQ(got[0].role, "system") << c.name;
    EXPECT_EQ(got[0].content, c.first) << c.name;
    for (size_t i = 0; i < c.following.size(); ++i) {
      const auto& m = got[1 + i];
      EXPECT_EQ(m.role, "system") << c.name;
      EXPECT_TRUE(m.images.empty()) << c.name;
      EXPECT_TRUE(m.content.starts_with(c.following[i])) << c.name << ": " << m.content;
    }
    // The conversation follows unchanged.
    std::vector<agents::Message> tail(got.end() - static_cast<long>(c.req.messages.size()),
                                      got.end());
    EXPECT_EQ(tail, c.req.messages) << c.name;
  }
  EXPECT_EQ(Build(Request{.personality = "P", .messages = {}})[1].content.substr(0, 21),
            "Selected personality ");
}

TEST(ThreadMemory, RedactedAndCutAtCodePoints) {
  struct Case {
    std::string memory, want;
  } cases[] = {
      {"", ""},
      {" \n\t", ""},
      {Repeat("é", 2200), Repeat("é", 2200)},
      {Repeat("é", 2201), Repeat("é", 2200) + "\n…(truncated)…"},
      {"  deploy with token=abcdef123 later\n", "deploy with token= [REDACTED] later"},
  };
  for (const auto& c : cases) {
    ContextSummary ctx;
    ctx.thread_memory = c.memory;
    EXPECT_EQ(renderThreadMemory(ctx), c.want) << c.memory.substr(0, 20);
  }
}

TEST(ContextSummary, Empty) {
  EXPECT_TRUE(ContextSummary{}.Empty());
  ContextSummary blank;
  blank.repo_gist = " \n";
  blank.agents_guide = "\t";
  blank.thread_memory = " ";
  blank.compact_git = true;
  EXPECT_TRUE(blank.Empty());
  EXPECT_EQ(renderContext(blank), "");

  std::vector<std::function<void(ContextSummary&)>> fills = {
      [](auto& c) { c.workspace = WorkspaceSummary{}; },
      [](auto& c) { c.session = SessionSummary{}; },
      [](auto& c) { c.git = GitSummary{}; },
      [](auto& c) { c.files.push_back({}); },
      [](auto& c) { c.activity.push_back(""); },
      [](auto& c) { c.command = CommandContext{}; },
      [](auto& c) { c.change_review = ChangeReviewContext{}; },
      [](auto& c) { c.repo_gist = "g"; },
      [](auto& c) { c.agents_guide = "a"; },
      [](auto& c) { c.thread_memory = "m"; },
  };
  for (size_t i = 0; i < fills.size(); ++i) {
    ContextSummary c;
    fills[i](c);
    EXPECT_FALSE(c.Empty()) << i;
  }
}

TEST(RenderContext, EverySection) {
  ContextSummary c;
  c.workspace =
      WorkspaceSummary{.name = "proj", .root = "/src/proj", .selected = true, .selected_files = 2};
  c.repo_gist = "\n  Go service with a web front-end.\n";
  c.agents_guide = "Use pnpm. password: hunter2222\n";
  c.session = SessionSummary{.id = "t1", .status = "running", .goal = " Add login "};
  c.git = GitSummary{.available = true,
                     .branch = "main",
                     .changed = 3,
                     .short_status = " M a.go\n?? key.txt\n",
                     .merge_in_progress = true,
                     .merge_message = "Merge branch 'x'",
                     .unmerged = {"a.go", "b.go"}};
  c.files = {{"a.go", "package a\napi_key=abcdef123\n"}, {"b.md", "# B"}};
  c.activity = {"Read a.go", "Ran go test with Bearer abcdefghijklmnop"};
  c.command = CommandContext{.command = "go test ./...", .exit_code = 1, .output = "\nFAIL a\n"};
  c.change_review = ChangeReviewContext{.path = "a.go",
                                        .source = "agent",
                                        .diff = "+secret = \"abcdefgh\"",
                                        .before = "  ",
                                        .after = "package a"};
  c.thread_memory = "not rendered here";
  EXPECT_EQ(renderContext(c),
            "# Zorvak Tidewell context\n"
            "Use this context to answer. It is provided by the app — you did not access it "
            "directly.\n"
            "\n## Current workspace\n- name: proj\n- root: /src/proj\n- attached files: 2\n"
            "\n## Repo gist\nSaved workspace overview (refreshed when git HEAD changes). Use for "
            "orientation; read_file/search for details.\n\nGo service with a web front-end.\n"
            "\n## AGENTS.md (repo conventions)\nFollow these monorepo rules when proposing "
            "changes or answering architecture questions.\n\nUse pnpm. password: [REDACTED]\n"
            "\n## Active session\n- id: t1\n- status: running\n- goal:  Add login \n"
            "\n## Git status\n- branch: main\n- merge in progress: Merge branch 'x'\n"
            "- unmerged files (2): a.go, b.go\n- changed files: 3\n```\n M a.go\n?? key.txt\n```\n"
            "\n## Attached files\n\n### a.go\n```\npackage a\napi_key= [REDACTED]\n\n```\n"
            "\n### b.md\n```\n# B\n```\n"
            "\n## Recent activity\n- Read a.go\n- Ran go test with [REDACTED]\n"
            "\n## Latest command/test output\n- command: go test ./...\n- exit code: 1\n"
            "```\nFAIL a\n```\n"
            "\n## File under review\n- path: a.go\n- source: agent\n"
            "\n### Unified diff\n```diff\n+secret = [REDACTED]\n```\n"
            "\n### After\n```\npackage a\n```");
}

TEST(RenderContext, SectionEdges) {
  struct Case {
    std::string name;
    std::function<void(ContextSummary&)> fill;
    std::string want_tail;  // the text after the two heading lines
  } cases[] = {
      {"no workspace selected", [](auto& c) { c.workspace = WorkspaceSummary{.name = "x"}; },
       "\n## Current workspace\n- No workspace selected. Ask the user to open a folder before "
       "inspecting files."},
      {"merge with nothing unmerged and not completable",
       [](auto& c) {
         c.git = GitSummary{.available = true, .changed = 2, .merge_in_progress = true};
       },
       "\n## Git status\n- merge in progress\n- changed files: 2"},
      {"merge ready to complete",
       [](auto& c) {
         c.git = GitSummary{.available = true, .merge_in_progress = true, .can_complete = true};
       },
       "\n## Git status\n- merge in progress\n- all conflicts resolved — merge can be "
       "completed\n- changed files: 0"},
      {"git not available", [](auto& c) { c.git = GitSummary{.branch = "main"}; }, ""},
      // A status line's leading blank is its code: changed, not staged.
      {"status lines keep their leading blank",
       [](auto& c) {
         c.git =
             GitSummary{.available = true, .changed = 2, .short_status = " M f.txt\n m s_mod\n"};
       },
       "\n## Git status\n- changed files: 2\n```\n M f.txt\n m s_mod\n```"},
      {"status line ends and blank lines around go",
       [](auto& c) {
         c.git = GitSummary{
             .available = true, .changed = 2, .short_status = "\n \n M a b  \r\nMM c\t\n\n  \n"};
       },
       "\n## Git status\n- changed files: 2\n```\n M a b\nMM c\n```"},
      {"a blank status has no block",
       [](auto& c) { c.git = GitSummary{.available = true, .short_status = " \n\t\n"}; },
       "\n## Git status\n- changed files: 0"},
      {"source tree: no gist, git status cut at 600",
       [](auto& c) {
         c.compact_git = true;
         c.repo_gist = "gist";
         c.git = GitSummary{.available = true, .short_status = Repeat("x", 601)};
       },
       "\n## Git status\n- changed files: 0\n```\n" + Repeat("x", 600) + "\n…(truncated)…\n```"},
      {"gist cut at 3500", [](auto& c) { c.repo_gist = Repeat("g", 3501); },
       "\n## Repo gist\nSaved workspace overview (refreshed when git HEAD changes). Use for "
       "orientation; read_file/search for details.\n\n" +
           Repeat("g", 3500) + "\n…(truncated)…"},
      {"a goal of 500 code points enters whole",
       [](auto& c) { c.session = SessionSummary{.id = "i", .goal = Repeat("ü", 500)}; },
       "\n## Active session\n- id: i\n- status: \n- goal: " + Repeat("ü", 500)},
      {"only the first 6 files",
       [](auto& c) {
         for (int i = 1; i <= 7; ++i) c.files.push_back({std::to_string(i), ""});
       },
       "\n## Attached files\n\n### 1\n```\n\n```\n\n### 2\n```\n\n```\n\n### 3\n```\n\n```\n"
       "\n### 4\n```\n\n```\n\n### 5\n```\n\n```\n\n### 6\n```\n\n```"},
      {"the last 8 activity lines, oldest first",
       [](auto& c) {
         for (int i = 1; i <= 20; ++i) c.activity.push_back("e" + std::to_string(i));
       },
       "\n## Recent activity\n- e13\n- e14\n- e15\n- e16\n- e17\n- e18\n- e19\n- e20"},
      {"command without output", [](auto& c) { c.command = CommandContext{.command = "make"}; },
       "\n## Latest command/test output\n- command: make\n- exit code: 0"},
  };
  const std::string head =
      "# Zorvak Tidewell context\nUse this context to answer. It is provided by the app — you "
      "did not access it directly.";
  for (const auto& c : cases) {
    ContextSummary ctx;
    c.fill(ctx);
    // The header line ends in a line break unless nothing follows it.
    EXPECT_EQ(renderContext(ctx), c.want_tail.empty() ? head : head + "\n" + c.want_tail) << c.name;
  }
}

}  // namespace
}  // namespace prompt
