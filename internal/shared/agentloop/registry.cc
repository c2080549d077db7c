/*
 * Keeps the tools a model may call, describes them for the prompt and runs them by name. Tools
 * enter through Add, which records both the tool and its place in the listing; Instructions prints
 * them in that order after the fixed rules. A call goes through execute, which first maps the
 * model's spelling to a registered name, then picks a time limit and runs the tool under a clock.
 * Unknown names, exceptions and timeouts come back as failed results, so the caller has one kind
 * of error to handle.
 */
#include "internal/shared/agentloop/registry.h"

#include <fmt/core.h>

#include <algorithm>
#include <exception>
#include <unordered_map>

#include "internal/shared/agentloop/tool_time.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/core/timefmt.h"
#include "internal/shared/core/unicase.h"

namespace agentloop {
namespace {

using namespace std::chrono_literals;

// Both views point at string literals, so rows and the table built from them stay valid for the
// whole program.
struct AliasRow {
  std::string_view alias;
  std::string_view target;
};

// Aliases must be in lower case, because resolveToolName lowercases the name before looking here.
// Targets must match a registered name exactly, case included; an alias whose target isn't
// registered resolves to nothing.
constexpr AliasRow kToolAliases[] = {
    {"verify_command", "run_command"},
    {"execute_command", "run_command"},
    {"run", "run_command"},
    {"command", "run_command"},
    {"shell", "run_command"},
    {"bash", "run_command"},
    {"sh", "run_command"},
    {"exec", "run_command"},
    {"execute", "run_command"},
    {"terminal", "run_command"},
    {"run_test", "run_command"},
    {"run_tests", "run_command"},
    {"read", "read_file"},
    {"cat", "read_file"},
    {"open", "read_file"},
    {"open_file", "read_file"},
    {"view", "read_file"},
    {"view_file", "read_file"},
    {"get_file", "read_file"},
    {"show_file", "read_file"},
    {"list", "list_files"},
    {"ls", "list_files"},
    {"dir", "list_files"},
    {"list_dir", "list_files"},
    {"list_directory", "list_files"},
    {"listdir", "list_files"},
    {"search", "search_workspace"},
    {"grep", "search_workspace"},
    {"find", "search_workspace"},
    {"find_in_files", "search_workspace"},
    {"ripgrep", "search_workspace"},
    {"rg", "search_workspace"},
    {"write_file", "propose_change"},
    {"write", "propose_change"},
    {"create_file", "propose_change"},
    {"create", "propose_change"},
    {"edit_file", "propose_change"},
    {"edit", "propose_change"},
    {"apply_patch", "propose_change"},
    {"patch", "propose_change"},
    {"update_file", "propose_change"},
    {"save_file", "propose_change"},
    {"proposed_change", "propose_change"},
    {"proposed_file", "propose_change"},
    {"propose_file", "propose_change"},
    {"change_file", "propose_change"},
    {"modify_file", "propose_change"},
    {"modify", "propose_change"},
    {"delete", "delete_file"},
    {"remove_file", "delete_file"},
    {"remove", "delete_file"},
    {"rm", "delete_file"},
    {"skill", "run_skill"},
    {"codemod", "run_skill"},
    {"rename_extension", "run_skill"},
    {"commonjs_to_esm", "run_skill"},
    {"explore", "explore_path"},
    {"explore_path", "explore_path"},
    {"locate_file", "find_files"},
    {"find_file", "find_files"},
    {"count_matches", "count_matches"},
    {"calc", "calc"},
    {"calculate", "calc"},
    {"math", "calc"},
    {"bulk_replace", "bulk_search_replace"},
    {"search_replace", "bulk_search_replace"},
    {"find_and_replace", "bulk_search_replace"},
    {"replace_all", "bulk_search_replace"},
    {"git", "git_status"},
    {"status", "git_status"},
    {"pull", "git_pull"},
    {"git_pull", "git_pull"},
};

// Built once on first use; initialising a function-local static is thread-safe. The map is never
// deleted, so it stays usable while other statics are being destroyed at exit.
const std::unordered_map<std::string_view, std::string_view>& aliasTable() {
  static const auto* table = [] {
    auto* t = new std::unordered_map<std::string_view, std::string_view>();
    // emplace keeps the earlier row if an alias is listed twice.
    for (const auto& row : kToolAliases) t->emplace(row.alias, row.target);
    return t;
  }();
  return *table;
}

// The tool-rules text; it names tools such as run_command even when the
// registry does not hold them.
constexpr std::string_view kToolRules =
    "# Tools\n"
    "You have full, always-available access to the following tools for THIS workspace. They "
    "work the same no matter which app panel or tab the user is viewing — never tell the user "
    "to open a panel or select a file themselves; just call the tool. Zorvak Tidewell runs them "
    "safely (workspace-scoped, secret-blocking) and returns the result.\n\n"
    "To call a tool, reply with ONLY a single JSON object and nothing else (no prose, no "
    "markdown):\n"
    "{\"tool\": \"<name>\", \"args\": { ... }}\n\n"
    "Call one tool at a time. After each call you will receive an OBSERVATION with the result, "
    "then you may call another tool or answer. When you have enough information, reply with "
    "your final answer in plain text (NO JSON).\n\n"
    "CRITICAL: Do NOT narrate intent. Never reply with sentences like \"I will read the file\", "
    "\"let me check\", \"first I need to\", or \"I'll propose the change\" — narrating without "
    "the JSON does NOTHING and the user sees only your sentence. If a tool is needed, your "
    "ENTIRE reply MUST be the single JSON object on its first turn, with no preamble. Act, "
    "don't announce.\n\n"
    "Rules:\n"
    "- Start broad repo/module questions with a quick scout pass: list_files on the target "
    "folder or search_workspace for likely entry files (README, Makefile, go.mod, package.json, "
    "pyproject.toml, manage.py) before guessing exact paths.\n"
    "- If the user asks you to read, open, show, summarise, find, list, or check a file, "
    "directory, or the codebase, you MUST call the relevant tool BEFORE answering. Do not "
    "answer from memory or guess.\n"
    "- Never say a file or directory does not exist unless a tool (read_file, list_files, or "
    "search_workspace) actually reported it missing. If unsure where something is, call "
    "list_files on the parent directory or search_workspace first.\n"
    "- For app overviews or \"what is this folder/product?\" requests, inspect the target "
    "directory layout first, then read the docs/manifests that actually exist. Do not assume "
    "every app is Go or that every folder has go.mod.\n"
    "- Never claim a file's contents without reading it via read_file first.\n"
    "- To create or edit a file, call propose_change with the COMPLETE new contents (read the "
    "file first when modifying). Work section-by-section mentally (imports → body → exports) "
    "but submit the full file per propose_change. For multi-file tasks, alternate read_file on "
    "one file with propose_change for that file — do not spend the whole turn only reading. To "
    "remove one, call delete_file. These are PROPOSALS: they appear in the Changes panel for "
    "the user to Keep or Undo. Never say you have edited, saved, written, or deleted a file — "
    "say you have PROPOSED the change and it is pending review.\n"
    "- For bulk mechanical edits (find/replace, require→import migrations, rename patterns "
    "across many files), prefer run_skill or bulk_search_replace over rewriting each file with "
    "propose_change. Call list_skills to see available codemods.\n"
    "- When unsure if a path is a file or directory, use run_skill explore_path (or "
    "list_files) — never call read_file on a directory. Use find_files to locate files by name "
    "before reading.\n"
    "- For arithmetic, use run_skill calc instead of computing in prose.\n"
    "- To run code, builds, or tests, call run_command (do not ask the user to run it for "
    "you).\n"
    "- Paths are relative to the workspace root. Use \"\" or \".\" to list the root.\n\n"
    "Available tools:\n";

// Rethrowing is how the type behind an exception_ptr is recovered. The pointer must not be null,
// which holds when it is taken inside a catch block.
std::string describeException(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

// Expects a resolved name: "read_file" gets 45s, but its alias "cat" would fall through to 120s.
std::chrono::nanoseconds toolTimeoutFor(std::string_view name) {
  static constexpr std::string_view kReading[] = {
      "read_file", "list_files", "find_files", "explore_path", "count_matches", "search_workspace"};
  static constexpr std::string_view kGit[] = {"git_status", "git_stage", "git_abort_merge",
                                              "git_complete_merge"};
  if (std::find(std::begin(kReading), std::end(kReading), name) != std::end(kReading)) return 45s;
  if (std::find(std::begin(kGit), std::end(kGit), name) != std::end(kGit)) return 60s;
  // Covers everything not listed above, including git_pull, run_command and tools this function
  // doesn't know.
  return 120s;
}

// An empty view means no such alias. The input must already be in lower case.
std::string_view toolAliasTarget(std::string_view lower_alias) {
  const auto& table = aliasTable();
  auto it = table.find(lower_alias);
  return it == table.end() ? std::string_view() : it->second;
}

// Counts distinct aliases rather than rows, since it asks the map.
size_t toolAliasCount() { return aliasTable().size(); }

// Adding a name again replaces the tool but keeps its original place in the listing. order_ and
// by_name_ must hold the same names, as Instructions and execute look names up with at(), which
// throws on a missing key.
void Registry::Add(Tool tool) {
  std::string name = core::TrimSpaceCopy(tool.name);
  // A tool with a blank name or no function is dropped silently; the caller gets no sign of it.
  if (name.empty() || !tool.run) return;
  // Stores the trimmed form, so the tool's own name equals its key.
  tool.name = name;
  auto it = by_name_.find(name);
  if (it != by_name_.end()) {
    it->second = std::move(tool);
    return;
  }
  // Copies the name before the next line moves it away.
  order_.push_back(name);
  by_name_.emplace(std::move(name), std::move(tool));
}

void Registry::Add(std::string name, std::string description, std::string args_hint, RunFunc run) {
  // Goes through the other overload, so trimming, rejection and replacement work the same way.
  Add(Tool{std::move(name), std::move(description), std::move(args_hint), std::move(run)});
}

std::string Registry::Instructions() const {
  // With no tools there is nothing to call, so the rules are left out as well.
  if (order_.empty()) return "";
  std::string out(kToolRules);
  for (const auto& name : order_) {
    const Tool& t = by_name_.at(name);
    // A tool yields one line such as "- calc: description", then an indented args line if it has a
    // hint. Empty parts leave no stray colon or blank line.
    out += "- " + name;
    if (!t.description.empty()) out += ": " + t.description;
    out += "\n";
    if (!t.args_hint.empty()) out += "  args: " + t.args_hint + "\n";
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Tries the exact name, then the name ignoring case, then the alias table, so a registered tool
// beats an alias of the same spelling. With run_command registered and no tool called bash, " Bash
// " is trimmed, lowercased to "bash" and resolved to "run_command". An empty result means nothing
// matched.
std::string Registry::resolveToolName(std::string_view name) const {
  std::string_view trimmed = core::TrimSpace(name);
  if (trimmed.empty()) return "";
  if (by_name_.contains(trimmed)) return std::string(trimmed);
  std::string lower = core::ToLower(trimmed);
  // Walks in registration order, so if two names differ only in case, the one added first wins.
  // The registered spelling is returned, not the model's.
  for (const auto& registered : order_) {
    if (core::ToLower(registered) == lower) return registered;
  }
  std::string_view target = toolAliasTarget(lower);
  // An alias counts only when this registry holds its target, so the result can always be looked
  // up in by_name_.
  if (!target.empty() && by_name_.contains(target)) return std::string(target);
  return "";
}

core::Result<std::string> Registry::execute(const core::ContextPtr& ctx, std::string_view name,
                                            const Args& args) const {
  // From here on the resolved name is used for the lookup, the time limit and the timeout message;
  // the unknown-tool error quotes the name as it was given.
  std::string resolved = resolveToolName(name);
  if (resolved.empty()) {
    // Sorts a copy, leaving order_ in registration order for Instructions.
    std::vector<std::string> names = order_;
    std::sort(names.begin(), names.end());
    return core::Failf("unknown tool {}; available tools: {}", core::GoQuote(name),
                       core::Join(names, ", "));
  }
  // A reference into the registry, held for the whole run, so this tool must not be replaced
  // through Add until the call returns.
  const Tool& tool = by_name_.at(resolved);
  // A registry with its own timeout function uses that in place of the built-in limits, for every
  // tool.
  auto timeout = timeout_for_ ? timeout_for_(resolved) : toolTimeoutFor(resolved);

  // The clock counts the tool's work; a wait for the user holds it
  // (ToolTimeHold).
  ToolClock::Call call = ToolClock::Start(ctx, timeout);
  core::Result<std::string> out;
  try {
    // The tool gets the clock's context instead of the caller's, so it has to watch that one to
    // notice its time running out.
    out = tool.run(call.ctx, args);
  } catch (...) {
    // A tool that throws fails its step; the run goes on.
    out = core::Fail("panic: " + describeException(std::current_exception()));
  }
  // The call's own time, or a deadline of the caller's that came first.
  auto err = call.ctx->Err();
  // Read before the clock is stopped, to capture the state as the tool returned. A context that
  // ended for another reason, such as cancellation, doesn't count as expired.
  const bool expired = call.clock->Expired() || (err && err->Is(core::kDeadlineExceeded));
  call.clock->Stop();
  // A tool that succeeded keeps its result even if time ran out meanwhile. If it failed and time
  // was up, the timeout replaces its own error, including the text of an exception.
  if (!out && expired) {
    return core::Failf("{} timed out after {}", resolved, core::FormatDuration(timeout));
  }
  return out;
}

// Follows the rules of Add: unusable tools are skipped, and a later duplicate replaces the earlier
// one in its place.
Registry NewRegistry(std::vector<Tool> tools) {
  Registry r;
  for (auto& t : tools) r.Add(std::move(t));
  return r;
}

}  // namespace agentloop
