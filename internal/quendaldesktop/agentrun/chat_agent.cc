/*
 * Decides from plain text and recorded steps whether a chat turn needs another loop round, and
 * writes the message that starts it. The text predicates trim first, then go from cheap exits and
 * word patterns to looser phrase checks, and the mode predicates compare a normalised name with a
 * fixed list. The nudge builders share passLabel and SummarizeStepsForContinue, and
 * AgentContinueNudge hands over to AgentExploreNudge when the steps were only exploration. Nothing
 * is kept between calls except the two compiled patterns.
 */
#include "internal/quendaldesktop/agentrun/chat_agent.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>

#include "internal/shared/agentloop/compact.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/core/unicase.h"

namespace agentrun {
namespace {

// The pattern is compiled on first use and deliberately not freed, so no destructor runs at exit
// while another thread may still match. The word boundaries keep "prefix" from counting as "fix".
const RE2& implementGoalRE() {
  static const RE2* re = new RE2(
      R"((?i)\b(convert|migrate|refactor|implement|add|fix|update|change|replace|rewrite|remove|make those changes|start (making|proposing)|yes[, ]+start)\b)");
  return *re;
}

// The boundary after "read " falls behind a space, so that entry matches only when a word
// character follows: "read main" does, "read (this)" does not.
const RE2& workspaceQuestionRE() {
  static const RE2* re = new RE2(
      R"((?i)\b(file|files|code|codebase|repo|repository|workspace|function|class|module|package|import|error|bug|kubectl|kubernetes|deploy|config|grep|search|where is|how does|read |in this project|in the workspace|this project)\b)");
  return *re;
}

// A partial match finds the pattern anywhere in the text. Pointer and size are passed together
// because a string_view need not end in a null byte.
bool Matches(const RE2& re, std::string_view text) {
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
}

template <size_t N>
bool ContainsAny(std::string_view s, const std::array<std::string_view, N>& subs) {
  return std::any_of(subs.begin(), subs.end(),
                     [&](std::string_view sub) { return s.find(sub) != std::string_view::npos; });
}

// Compares whole strings and is case-sensitive, unlike the substring search of ContainsAny, so
// callers lower the text first where case should not matter.
template <size_t N>
bool OneOf(std::string_view s, const std::array<std::string_view, N>& words) {
  return std::find(words.begin(), words.end(), s) != words.end();
}

std::string normalizeMode(std::string_view mode) { return core::ToLower(core::TrimSpace(mode)); }

constexpr std::array<std::string_view, 7> kExploreTools = {
    "read_file",    "list_files",    "find_files",       "git_status",
    "explore_path", "count_matches", "search_workspace",
};

// Keeps a caller's 0 or negative pass from showing up in the prompt text.
std::string passLabel(int pass) { return pass > 0 ? std::to_string(pass) : "1"; }

}  // namespace

bool IsImplementationalGoal(std::string_view text) {
  std::string_view t = core::TrimSpace(text);
  if (t.empty()) return false;
  if (Matches(implementGoalRE(), t)) return true;
  std::string lower = core::ToLower(t);
  static constexpr std::array<std::string_view, 9> kConsents = {
      "yes",      "yep",       "yeah",
      "do it",    "start",     "continue",
      "go ahead", "please do", "make the changes",
  };
  // Bare consents must be the whole message; "continue" counts, but "continue reading" does not.
  if (OneOf(lower, kConsents)) return true;
  // The trailing space keeps "yesterday it worked" and "starting over" out, while "yes please" and
  // "start now" pass.
  return lower.starts_with("yes ") || lower.starts_with("start ");
}

bool NeedsExploreBeforeAnswer(std::string_view text) {
  std::string_view t = core::TrimSpace(text);
  // The length is in bytes after trimming, so "where is x?" with 11 is turned away although "where
  // is" is in the pattern. Non-ASCII text reaches 12 with fewer characters.
  if (t.size() < 12) return false;
  std::string lower = core::ToLower(t);
  // Must come before the pattern checks, or "Thanks! how does it work" would match on "how does".
  if (lower.starts_with("thanks") || lower.starts_with("thank you")) return false;
  static constexpr std::array<std::string_view, 5> kPathMarks = {"/", ".go", ".ts", ".tsx",
                                                                 ".yaml"};
  // Searches the text as typed, not the lowered copy, so "main.go" counts as a path and "MAIN.GO"
  // does not.
  if (ContainsAny(t, kPathMarks)) return true;
  if (Matches(workspaceQuestionRE(), t)) return true;
  static constexpr std::array<std::string_view, 2> kAsks = {"what is", "explain"};
  // Last and loosest rule, needing both an ask and a topic, each as a substring. "explain the
  // codegen step" passes through "code" inside "codegen", which the whole-word pattern misses.
  if (!ContainsAny(lower, kAsks)) return false;
  static constexpr std::array<std::string_view, 8> kTopics = {
      "repo", "code", "project", "file", "function", "class", "module", "workspace",
  };
  return ContainsAny(lower, kTopics);
}

bool ModeWantsExploreBeforeAnswer(std::string_view mode) {
  static constexpr std::array<std::string_view, 7> kModes = {"",      "ask",   "plan",  "test",
                                                             "agent", "build", "review"};
  // The normalised string is a temporary that lives until this return expression ends, long enough
  // for the view OneOf takes of it.
  return OneOf(normalizeMode(mode), kModes);
}

bool AgentModeWantsEdits(std::string_view mode) {
  static constexpr std::array<std::string_view, 3> kModes = {"", "agent", "build"};
  return OneOf(normalizeMode(mode), kModes);
}

bool StepsAreExploreOnly(const std::vector<StepTrace>& steps) {
  // all_of is true for an empty range, so without this exit a turn with no tools would count as
  // exploration.
  if (steps.empty()) return false;
  return std::all_of(steps.begin(), steps.end(), [](const StepTrace& s) {
    // A failed step passes whatever its tool, so a failed propose_change does not count as an edit
    // made.
    return !s.error.empty() || OneOf(std::string_view(s.tool), kExploreTools);
  });
}

std::string SummarizeStepsForContinue(const std::vector<StepTrace>& steps) {
  if (steps.empty()) return "(no tools ran yet)";
  std::string out;
  for (const auto& s : steps) {
    if (!out.empty()) out += '\n';
    out += "- " + s.tool;
    // The path is left out when the step's arguments yield none, so such a line ends after the
    // tool name.
    if (std::string path = ::agentloop::stepArgPath(s.args); !path.empty()) out += " " + path;
    if (!s.error.empty()) out += " [failed]";
  }
  return out;
}

std::string AskExploreBeforeAnswerNudge(int pass, const std::vector<StepTrace>& steps,
                                        std::string_view question) {
  std::string text = "Explore before answering (pass " + passLabel(pass) +
                     "). You replied without reading the workspace.\n\nUser question:\n" +
                     std::string(core::TrimSpace(question)) + "\n\nPrior tools this turn:\n" +
                     SummarizeStepsForContinue(steps) +
                     "\n\nRules:\n- Call read_file, list_files, search_workspace, find_files, or "
                     "explore_path BEFORE answering about this repo.\n- Work in small steps: one "
                     "tool call, then use the observation.\n- Do not guess paths, configs, or "
                     "file contents from memory.";
  return core::TrimSpaceCopy(text);
}

std::string AgentExploreNudge(int pass, const std::vector<StepTrace>& steps) {
  std::string text = "You have explored enough (pass " + passLabel(pass) +
                     "). Stop listing/reading and implement now.\n\nPrior tools this turn:\n" +
                     SummarizeStepsForContinue(steps) +
                     "\n\nRules:\n- Call propose_change for the file you identified, or run_skill "
                     "for a mechanical transform.\n- Only read one more file if you truly need a "
                     "missing path.\n- Do not reply in prose until you have proposed at least one "
                     "change.";
  return core::TrimSpaceCopy(text);
}

std::string AgentContinueNudge(int pass, const std::vector<StepTrace>& steps) {
  // With no steps this is false and the text below is used, with "(no tools ran yet)" as its
  // summary.
  if (StepsAreExploreOnly(steps)) return AgentExploreNudge(pass, steps);
  std::string text =
      "Continue implementing (pass " + passLabel(pass) +
      "). You explored but have NOT proposed any file edits yet.\n\nPrior tools this turn:\n" +
      SummarizeStepsForContinue(steps) +
      "\n\nRules for this pass:\n- Call propose_change for ONE file now (complete new file "
      "contents). For large files, mentally work in sections (imports → requires/imports → body "
      "→ exports) but submit the full file in one propose_change.\n- Do not re-list the whole "
      "tree or re-read files you already read unless necessary.\n- Do not stop at a plan — at "
      "least one propose_change is required before you answer in prose.";
  return core::TrimSpaceCopy(text);
}

}  // namespace agentrun
