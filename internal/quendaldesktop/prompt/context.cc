// The context message of a chat turn, section by section, each cut to a
// fixed size; workspace text is redacted, names and paths are not.
#include <fmt/core.h>

#include <algorithm>

#include "internal/quendaldesktop/prompt/prompt.h"
#include "internal/shared/core/strings.h"

namespace prompt {
namespace {

// The int limits count code points and the two size_t limits count entries. A cut text ends up
// slightly longer than its limit, because truncateChars appends its marker. Six files of 4000
// allow about 24000 code points of previews, by far the largest share of the context.
constexpr int maxRepoGistChars = 3500;
constexpr int maxAgentsGuideChars = 2800;
constexpr int maxGoalChars = 500;
constexpr int maxGitChars = 1500;
constexpr int maxGitCharsSourceTree = 600;
constexpr size_t maxContextFiles = 6;
constexpr int maxFilePreviewChars = 4000;
constexpr size_t maxActivityEvents = 8;
constexpr int maxActivityLineChars = 200;
constexpr int maxCommandLineChars = 300;
constexpr int maxCommandOutputChars = 2000;

bool blank(std::string_view s) { return core::TrimSpace(s).empty(); }

// The newline before the closing fence is added whether or not the text already ends in one, so
// the fence starts on its own line.
void fenced(std::string& out, std::string_view text, std::string_view lang = "") {
  out += "```";
  out += lang;
  out += "\n";
  out += text;
  out += "\n```\n";
}

void workspaceSection(std::string& out, const WorkspaceSummary& ws) {
  out += "\n## Current workspace\n";
  // Without a selected folder the other fields are ignored, and the model is told to ask for one.
  if (!ws.selected) {
    out += "- No workspace selected. Ask the user to open a folder before inspecting files.\n";
    return;
  }
  out += fmt::format("- name: {}\n", ws.name);
  if (!ws.root.empty()) out += fmt::format("- root: {}\n", ws.root);
  if (ws.selected_files > 0) out += fmt::format("- attached files: {}\n", ws.selected_files);
}

// The short status as git prints it: a line's leading blank is part of its
// code (" M" is changed and not staged, "M " staged), so only the lines'
// ends and the blank lines around the block go.
std::string statusLines(std::string_view status) {
  // Only line ends are trimmed: " M a.txt\r" becomes " M a.txt", with the status column intact.
  std::vector<std::string> lines;
  for (const auto& line : core::Split(status, "\n")) {
    lines.emplace_back(core::TrimRightChars(line, " \t\r\v\f"));
  }
  auto first = std::find_if(lines.begin(), lines.end(), [](const auto& l) { return !l.empty(); });
  auto last = std::find_if(lines.rbegin(), lines.rend(), [](const auto& l) { return !l.empty(); });
  // This check must come before the range is built. With no non-empty line, first is end() while
  // last.base() is begin(), which is not a valid range.
  if (first == lines.end()) return "";
  // last is a reverse iterator, so base() points one past the last non-empty line. For "", " M a",
  // "", the range holds just " M a"; blank lines between entries would stay.
  return core::Join(std::vector<std::string>(first, last.base()), "\n");
}

void gitSection(std::string& out, const GitSummary& git, bool compact) {
  out += "\n## Git status\n";
  if (!git.branch.empty()) out += fmt::format("- branch: {}\n", git.branch);
  // Unmerged files take priority: the line saying the merge can be completed appears only when
  // that list is empty, even if can_complete is set.
  if (git.merge_in_progress) {
    out += "- merge in progress";
    if (!git.merge_message.empty()) out += ": " + git.merge_message;
    out += "\n";
    if (!git.unmerged.empty()) {
      out += fmt::format("- unmerged files ({}): {}\n", git.unmerged.size(),
                         core::Join(git.unmerged, ", "));
    } else if (git.can_complete) {
      out += "- all conflicts resolved — merge can be completed\n";
    }
  }
  out += fmt::format("- changed files: {}\n", git.changed);
  if (std::string s = statusLines(git.short_status); !blank(s)) {
    // Redacting first means a secret that straddles the limit is replaced whole instead of leaving
    // a part the patterns may miss. The other sections that do both keep this order.
    fenced(out, truncateChars(redactSecrets(s), compact ? maxGitCharsSourceTree : maxGitChars));
  }
}

void reviewSection(std::string& out, const ChangeReviewContext& r) {
  out += "\n## File under review\n";
  out += fmt::format("- path: {}\n", r.path);
  if (!r.source.empty()) out += fmt::format("- source: {}\n", r.source);
  if (!r.category.empty()) out += fmt::format("- category: {}\n", r.category);
  struct Part {
    std::string_view heading, text, lang;
  } parts[] = {
      {"\n### Unified diff\n", r.diff, "diff"},
      {"\n### Before\n", r.before, ""},
      {"\n### After\n", r.after, ""},
  };
  for (const auto& p : parts) {
    // A part with no text loses its heading too, so an added file with no earlier content shows no
    // empty Before block.
    if (blank(p.text)) continue;
    out += p.heading;
    fenced(out, truncateChars(redactSecrets(p.text), maxFilePreviewChars), p.lang);
  }
}

}  // namespace

// Sections come in a fixed order and each is skipped when its data is missing. Every section opens
// with a newline and a heading, so they can be dropped independently; trailing newlines are
// removed at the end.
std::string renderContext(const ContextSummary& ctx) {
  if (ctx.Empty()) return "";
  std::string out =
      "# Zorvak Tidewell context\n"
      "Use this context to answer. It is provided by the app — you did not access it directly.\n";
  if (ctx.workspace) workspaceSection(out, *ctx.workspace);
  // Source-tree mode leaves out the gist even when one is saved.
  if (std::string_view gist = core::TrimSpace(ctx.repo_gist); !gist.empty() && !ctx.compact_git) {
    out += "\n## Repo gist\n";
    out +=
        "Saved workspace overview (refreshed when git HEAD changes). Use for orientation; "
        "read_file/search for details.\n\n";
    out += truncateChars(gist, maxRepoGistChars) + "\n";
  }
  if (std::string_view guide = core::TrimSpace(ctx.agents_guide); !guide.empty()) {
    out += "\n## AGENTS.md (repo conventions)\n";
    out +=
        "Follow these monorepo rules when proposing changes or answering architecture "
        "questions.\n\n";
    out += truncateChars(redactSecrets(guide), maxAgentsGuideChars) + "\n";
  }
  if (ctx.session) {
    out += "\n## Active session\n";
    out += fmt::format("- id: {}\n- status: {}\n", ctx.session->id, ctx.session->status);
    if (!ctx.session->goal.empty()) {
      out += fmt::format("- goal: {}\n", truncateChars(ctx.session->goal, maxGoalChars));
    }
  }
  // Having a git summary is not enough: it must also be marked available, otherwise the section is
  // omitted.
  if (ctx.git && ctx.git->available) gitSection(out, *ctx.git, ctx.compact_git);
  if (!ctx.files.empty()) {
    out += "\n## Attached files\n";
    // The first six files in the given order are kept; later ones are dropped without a note in
    // the text.
    for (size_t i = 0; i < ctx.files.size() && i < maxContextFiles; ++i) {
      out += fmt::format("\n### {}\n", ctx.files[i].path);
      fenced(out, truncateChars(redactSecrets(ctx.files[i].preview), maxFilePreviewChars));
    }
  }
  if (!ctx.activity.empty()) {
    out += "\n## Recent activity\n";
    // Keeps the newest end of the list, given that events are stored oldest first: with 11 events
    // start is 3, so 3 to 10 are shown. The size test also prevents the unsigned subtraction from
    // wrapping when there are fewer than 8.
    size_t start =
        ctx.activity.size() > maxActivityEvents ? ctx.activity.size() - maxActivityEvents : 0;
    for (size_t i = start; i < ctx.activity.size(); ++i) {
      out += "- " + truncateChars(redactSecrets(ctx.activity[i]), maxActivityLineChars) + "\n";
    }
  }
  if (ctx.command) {
    out += "\n## Latest command/test output\n";
    out += fmt::format("- command: {}\n- exit code: {}\n",
                       truncateChars(ctx.command->command, maxCommandLineChars),
                       ctx.command->exit_code);
    // The command and exit code are shown even when there was no output; only the fenced block
    // depends on it.
    if (std::string_view output = core::TrimSpace(ctx.command->output); !output.empty()) {
      fenced(out, truncateChars(redactSecrets(output), maxCommandOutputChars));
    }
  }
  if (ctx.change_review) reviewSection(out, *ctx.change_review);
  while (!out.empty() && (out.back() == '\n')) out.pop_back();
  return out;
}

}  // namespace prompt
