/*
 * Checks the registry through its public calls: small lambda tools are registered, names are
 * resolved, and execute is run against them. Tools with a fixed answer show by their result which
 * registration ran; others throw, fail or wait on their context to reach the error paths. Messages
 * and prompt text are compared word for word, so a change of wording in the registry has to be
 * made here as well. The time-out test swaps in short limits, while the default table is checked
 * without waiting.
 */
#include "internal/shared/agentloop/registry.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "internal/shared/core/timefmt.h"

namespace agentloop {
namespace {

using namespace std::chrono_literals;

RunFunc answer(std::string text) {
  return [text](const core::ContextPtr&, const Args&) -> core::Result<std::string> { return text; };
}

TEST(Registry, AddTrimsIgnoresBlanksAndKeepsFirstPlace) {
  Registry r;
  EXPECT_FALSE(r.Has());
  EXPECT_EQ(r.Instructions(), "");
  r.Add(Tool{"  read_file ", "Read a file", R"({"path":"a.go"})", answer("v1")});
  // This one and the next each break one condition for registration, a name that is blank after
  // trimming and a missing run function, so neither may show up in Names below.
  r.Add(Tool{"   ", "blank", "", answer("x")});
  r.Add(Tool{"no_run", "", "", nullptr});
  r.Add("list_files", "List a folder", "", answer("ls"));
  // The first tool was stored as read_file once its spaces were trimmed, so this is a second
  // registration of the same name: it replaces the function and the description, which is why v2
  // is expected, yet read_file still comes before list_files.
  r.Add(Tool{"read_file", "Read a file again", "", answer("v2")});

  EXPECT_TRUE(r.Has());
  EXPECT_EQ(r.Names(), (std::vector<std::string>{"read_file", "list_files"}));
  auto out = r.execute(core::Context::Background(), "read_file", {});
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "v2");

  std::string text = r.Instructions();
  EXPECT_TRUE(text.starts_with("# Tools\nYou have full, always-available access"));
  EXPECT_TRUE(text.ends_with(
      "Available tools:\n- read_file: Read a file again\n- list_files: List a folder"))
      << text;

  // With no description the name stands without a colon, and the hint goes on its own indented
  // line.
  Registry hinted = NewRegistry({Tool{"calc", "", R"({"expression":"1+2"})", answer("3")}});
  EXPECT_TRUE(hinted.Instructions().ends_with("- calc\n  args: {\"expression\":\"1+2\"}"));
}

TEST(Registry, ToolRulesWordForWord) {
  // The rules are fixed text; only the tool lines after them vary.
  Registry r = NewRegistry({Tool{"x", "", "{}", answer("")}});
  // Equality over the whole string makes even a moved line break or a changed dash fail. The tool
  // x has no description but has a hint, which gives the bare name line and the args line at the
  // end.
  EXPECT_EQ(
      r.Instructions(),
      "# Tools\n"
      "You have full, always-available access to the following tools for THIS workspace. They work "
      "the same no matter which app panel or tab the user is viewing — never tell the user to open "
      "a panel or select a file themselves; just call the tool. Zorvak Tidewell runs them safely "
      "(workspace-scoped, secret-blocking) and returns the result.\n"
      "\n"
      "To call a tool, reply with ONLY a single JSON object and nothing else (no prose, no "
      "markdown):\n"
      "{\"tool\": \"<name>\", \"args\": { ... }}\n"
      "\n"
      "Call one tool at a time. After each call you will receive an OBSERVATION with the result, "
      "then you may call another tool or answer. When you have enough information, reply with your "
      "final answer in plain text (NO JSON).\n"
      "\n"
      "CRITICAL: Do NOT narrate intent. Never reply with sentences like \"I will read the file\", "
      "\"let me check\", \"first I need to\", or \"I'll propose the change\" — narrating without "
      "the JSON does NOTHING and the user sees only your sentence. If a tool is needed, your "
      "ENTIRE reply MUST be the single JSON object on its first turn, with no preamble. Act, don't "
      "announce.\n"
      "\n"
      "Rules:\n"
      "- Start broad repo/module questions with a quick scout pass: list_files on the target "
      "folder or search_workspace for likely entry files (README, Makefile, go.mod, package.json, "
      "pyproject.toml, manage.py) before guessing exact paths.\n"
      "- If the user asks you to read, open, show, summarise, find, list, or check a file, "
      "directory, or the codebase, you MUST call the relevant tool BEFORE answering. Do not answer "
      "from memory or guess.\n"
      "- Never say a file or directory does not exist unless a tool (read_file, list_files, or "
      "search_workspace) actually reported it missing. If unsure where something is, call "
      "list_files on the parent directory or search_workspace first.\n"
      "- For app overviews or \"what is this folder/product?\" requests, inspect the target "
      "directory layout first, then read the docs/manifests that actually exist. Do not assume "
      "every app is Go or that every folder has go.mod.\n"
      "- Never claim a file's contents without reading it via read_file first.\n"
      "- To create or edit a file, call propose_change with the COMPLETE new contents (read the "
      "file first when modifying). Work section-by-section mentally (imports → body → exports) but "
      "submit the full file per propose_change. For multi-file tasks, alternate read_file on one "
      "file with propose_change for that file — do not spend the whole turn only reading. To "
      "remove one, call delete_file. These are PROPOSALS: they appear in the Changes panel for the "
      "user to Keep or Undo. Never say you have edited, saved, written, or deleted a file — say "
      "you have PROPOSED the change and it is pending review.\n"
      "- For bulk mechanical edits (find/replace, require→import migrations, rename patterns "
      "across many files), prefer run_skill or bulk_search_replace over rewriting each file with "
      "propose_change. Call list_skills to see available codemods.\n"
      "- When unsure if a path is a file or directory, use run_skill explore_path (or list_files) "
      "— never call read_file on a directory. Use find_files to locate files by name before "
      "reading.\n"
      "- For arithmetic, use run_skill calc instead of computing in prose.\n"
      "- To run code, builds, or tests, call run_command (do not ask the user to run it for you).\n"
      "- Paths are relative to the workspace root. Use \"\" or \".\" to list the root.\n"
      "\n"
      "Available tools:\n"
      "- x\n"
      "  args: {}");
}

TEST(Registry, ResolvesNamesCaseAndAliases) {
  // Search_Workspace is registered with capitals to tell the two lookups apart: a name differing
  // only in case finds it, while an alias target has to match the registered spelling exactly.
  Registry r = NewRegistry(
      {Tool{"read_file", "", "", answer("r")}, Tool{"Search_Workspace", "", "", answer("s")}});
  struct Case {
    std::string name, want;
  } cases[] = {
      {"read_file", "read_file"},
      {" READ_FILE ", "read_file"},
      {"cat", "read_file"},
      {"CAT", "read_file"},
      {"view_file", "read_file"},
      {"search_workspace", "Search_Workspace"},  // registered spelling returned
      {"grep", ""},  // the alias targets a name not registered in that spelling
      {"git", ""},   // git_status not registered
      {"ls", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(r.resolveToolName(c.name), c.want) << c.name;

  // The same alias that gave an empty result above resolves here, because its target is now
  // registered; Status shows that aliases too are matched in any letter case.
  Registry git = NewRegistry({Tool{"git_status", "", "", answer("clean")}});
  EXPECT_EQ(git.resolveToolName("git"), "git_status");
  EXPECT_EQ(git.resolveToolName("Status"), "git_status");
  // Pins the number of alias rows, so adding or removing one needs this figure changed too.
  EXPECT_EQ(toolAliasCount(), 72u);
}

TEST(Registry, ExecuteErrors) {
  // The order here is not alphabetical, which lets the unknown-tool message below show that it
  // lists the names sorted rather than in registration order.
  Registry r = NewRegistry({
      Tool{"read_file", "", "", answer("r")},
      Tool{"list_files", "", "", answer("l")},
      Tool{"boom", "", "",
           [](const core::ContextPtr&, const Args&) -> core::Result<std::string> {
             // Must not escape execute: the exception's text comes back as an error behind a
             // "panic: " prefix.
             throw std::runtime_error("index out of range");
           }},
      Tool{"fails", "", "",
           [](const core::ContextPtr&, const Args&) -> core::Result<std::string> {
             return core::Fail("path is required");
           }},
      Tool{"echo_args", "", "",
           [](const core::ContextPtr&, const Args& a) -> core::Result<std::string> {
             return std::to_string(a.size());
           }},
  });
  auto bg = core::Context::Background();
  // The quote inside the name comes back escaped with a backslash, so the end of the quoted name
  // in the message stays clear.
  auto unknown = r.execute(bg, "x\"y", {});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(),
            "unknown tool \"x\\\"y\"; available tools: boom, echo_args, fails, list_files, "
            "read_file");

  auto thrown = r.execute(bg, "boom", {});
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().message(), "panic: index out of range");

  auto failed = r.execute(bg, "fails", {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "path is required");

  auto empty = r.execute(bg, "echo_args", {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "0");
}

TEST(Registry, TimeOuts) {
  // The git_ prefix alone does not give 60 s: git_pull gets the 120 s default, as does a name such
  // as mcp_open_ticket.
  struct Case {
    std::string name;
    std::chrono::nanoseconds want;
  } table[] = {
      {"read_file", 45s},  {"search_workspace", 45s},   {"count_matches", 45s},
      {"git_status", 60s}, {"git_complete_merge", 60s}, {"run_command", 120s},
      {"git_pull", 120s},  {"mcp_open_ticket", 120s},
  };
  for (const auto& c : table) EXPECT_EQ(toolTimeoutFor(c.name), c.want) << c.name;

  // A tool that fails after its deadline reports the time-out; one that
  // ignores the deadline and succeeds keeps its result.
  auto waits_then = [](bool fail) {
    // Wait returns when the context ends for whatever reason, so the same tool serves both the
    // time-out and the cancel case; fail is copied because the inner lambda outlives the call that
    // made it.
    return [fail](const core::ContextPtr& ctx, const Args&) -> core::Result<std::string> {
      ctx->Wait();
      if (fail) return core::Fail("interrupted");
      return std::string("late but fine");
    };
  };
  Registry r = NewRegistry({Tool{"read_file", "", "", waits_then(true)},
                            Tool{"git_status", "", "", waits_then(true)},
                            Tool{"late", "", "", waits_then(false)}});
  r.SetTimeoutFuncForTesting([](std::string_view name) -> std::chrono::nanoseconds {
    return name == "read_file" ? 20ms : name == "git_status" ? 1min : 30ms;
  });
  auto bg = core::Context::Background();
  // Called by its alias, while the limit is looked up by the resolved name: cat itself would fall
  // through to 30 ms, but the message says read_file and 20 ms.
  auto timed_out = r.execute(bg, "cat", {});
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().message(), "read_file timed out after 20ms");

  auto late = r.execute(bg, "late", {});
  ASSERT_TRUE(late);
  EXPECT_EQ(*late, "late but fine");

  // A cancelled caller is not a time-out.
  auto [ctx, cancel] = core::WithCancel(bg);
  // Cancelled before execute starts, so the tool's wait returns at once and its own error comes
  // back instead of a time-out text, with the one-minute limit of git_status still far off.
  cancel();
  auto cancelled = r.execute(ctx, "git_status", {});
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message(), "interrupted");

  // Minutes are printed with their seconds even when these are zero: 60 s gives 1m0s and 120 s
  // gives 2m0s.
  EXPECT_EQ(core::FormatDuration(toolTimeoutFor("read_file")), "45s");
  EXPECT_EQ(core::FormatDuration(toolTimeoutFor("git_status")), "1m0s");
  EXPECT_EQ(core::FormatDuration(toolTimeoutFor("run_command")), "2m0s");
}

}  // namespace
}  // namespace agentloop
