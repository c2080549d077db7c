// The fresh, short conversation of every round and the marker lines the
// model ends a round with.
#include "internal/quendaldesktop/agentrun/engine.h"
#include "internal/quendaldesktop/prompt/texts.h"
#include "internal/shared/core/strings.h"

namespace agentrun {
namespace {

// The gist limits count characters, for CutRunes, while the limits for earlier summaries count
// bytes, for truncateSummary.
constexpr size_t kSmallGistChars = 1200;
constexpr size_t kLargeGistChars = 3500;
constexpr size_t kSmallPriorBytes = 600;
constexpr size_t kLargePriorBytes = 1200;

// A size of 0 or less counts as unknown, not as small, and so gets the larger limits.
bool smallContext(int context_tokens) {
  return context_tokens >= 1 && context_tokens <= kFallbackContextTokens;
}

// Each line of the reply, trimmed.
std::vector<std::string> trimmedLines(std::string_view reply) {
  std::vector<std::string> out;
  for (const auto& line : core::Split(reply, "\n")) out.push_back(core::TrimSpaceCopy(line));
  return out;
}

// Indented markers count because the lines are trimmed first. Case matters, and a marker in the
// middle of a sentence does not match.
bool someLineStartsWith(std::string_view reply, std::string_view prefix) {
  for (const auto& line : trimmedLines(reply)) {
    if (line.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace

// The markers CHUNK_DONE: and DONE: asked for here are the literals that isChunkDone, isDone and
// extractMarkerSummary look for, so the wording and those functions must change together. The
// closing blank line sets off the tool text that buildMessages adds.
const std::string_view kRunSystemPrompt =
    "You are an AI agent in Zorvak Tidewell (local desktop), not a separate code editor. Call "
    "tools via JSON to read files, search, propose edits, and run safe commands. Proposed edits "
    "stay PENDING until the user Keeps them — never claim a file was saved. Never tell the user "
    "to open another code editor, use that editor's settings, or follow its interface steps "
    "unless the user explicitly asks about it.\n\n"
    "Mode: Autonomous loop. Work until the user's goal is fully achieved.\n\n"
    "The app splits large goals into subtasks; each round focuses on ONE subtask so local models "
    "stay within context limits.\n\n"
    "Each round you MUST use tools (do not stop at a plan in prose):\n"
    "1. EXPLORE — read_file, search_workspace, git_status for THIS subtask only (repo layout may "
    "already be in Repo gist — do not re-list the whole tree)\n"
    "2. IMPLEMENT — propose_change / delete_file for every file edit (changes stay PENDING until "
    "the user Keeps them)\n"
    "3. VERIFY — run_command when relevant for this subtask\n\n"
    "Rules:\n"
    "- Read files before proposing edits. Never guess file contents.\n"
    "- Avoid re-reading the same file repeatedly in one round unless a previous tool result "
    "changed your plan.\n"
    "- Never claim files were saved — only propose_change creates pending diffs.\n"
    "- Finish the current subtask with CHUNK_DONE: <summary>. Use DONE: only when the entire goal "
    "is complete.\n"
    "- If tests fail or work remains, do NOT finish — the app will give you the next subtask or "
    "another round.\n\n";

const std::string_view kRepoGistHeader =
    "# Repo gist\nUse this saved workspace overview for orientation. Prefer targeted "
    "read_file/search over re-scanning the whole repo.\n\n";

const std::string_view kContinuationMessage =
    "This is a later subtask or continuation round. Focus on the current subtask only. End with "
    "CHUNK_DONE: or DONE: when appropriate.";

// Closes the user turn, so the marker format is the last thing the model reads. It asks for a line
// of its own because a marker inside running text is not recognised.
const std::string_view kChunkClosing =
    "Work ONLY on the current subtask in this round. Use tools to explore and implement just this "
    "piece.\n\n"
    "When this subtask is finished, end your message with a line exactly like:\n"
    "CHUNK_DONE: <one sentence summary>\n\n"
    "If a guessed file path does not exist, stop guessing and re-scout the exact folder with "
    "list_files or search_workspace before reading again.\n\n"
    "If the overall goal is fully complete on this subtask, you may use DONE: instead.";

// Added after the cut, so a shortened gist ends up longer than its limit by this mark.
const std::string_view kCutMark = "\n…(truncated)…";

// Builds the conversation from nothing each time: system prompt, then the gist in round 1 or the
// continuation note from round 2 on, then the user turn. No earlier messages are carried over, so
// what a later round must know has to be in user_turn.
std::vector<agents::Message> buildMessages(std::string_view user_turn, const Registry* registry,
                                           int round, std::string_view repo_gist,
                                           int context_tokens) {
  std::string system(kRunSystemPrompt);
  // A missing registry and an empty one are treated alike: the model is told it has no tools
  // instead of being given an empty list.
  if (registry && registry->Has()) {
    system += registry->Instructions();
  } else {
    system += prompt::kNoToolsText;
  }
  std::vector<agents::Message> out;
  out.push_back({.role = "system", .content = std::move(system)});
  std::string_view gist = core::TrimSpace(repo_gist);
  // The trimmed copy just decides whether there is a gist; the cut below works on the untrimmed
  // text. A run resumed in a later round gets no gist.
  if (round == 1 && !gist.empty()) {
    size_t keep = smallContext(context_tokens) ? kSmallGistChars : kLargeGistChars;
    std::string text = core::CutRunes(repo_gist, keep);
    // CutRunes counts characters, so comparing byte sizes is the simple way to see whether
    // something was dropped.
    if (text.size() < repo_gist.size()) text += kCutMark;
    out.push_back({.role = "system", .content = std::string(kRepoGistHeader) + text});
  }
  if (round >= 2) out.push_back({.role = "system", .content = std::string(kContinuationMessage)});
  out.push_back({.role = "user", .content = std::string(user_turn)});
  return out;
}

// Carries the whole memory between rounds: the goal, the current subtask, what is finished and why
// the last try was refused. n counts from 1, and blank sections are left out together with their
// headings.
std::string buildChunkUserTurn(std::string_view goal, std::string_view subtask, int n, int total,
                               std::string_view prior_summary, std::string_view retry_hint,
                               int context_tokens) {
  std::string out = "Overall goal:\n" + core::TrimSpaceCopy(goal) + "\n\n";
  out += fmt::format("Current subtask ({} of {}):\n{}\n\n", n, total, core::TrimSpace(subtask));
  if (!core::TrimSpace(prior_summary).empty()) {
    size_t keep = smallContext(context_tokens) ? kSmallPriorBytes : kLargePriorBytes;
    out += "Completed earlier subtasks:\n" + truncateSummary(prior_summary, keep) + "\n\n";
  }
  // Unlike the finished work above, the note goes in at full length, so a long folder listing adds
  // to the prompt in full.
  if (std::string_view note = core::TrimSpace(retry_hint); !note.empty()) {
    out += "Retry note for this subtask:\n" + std::string(note) + "\n\n";
  }
  out += kChunkClosing;
  return out;
}

// The limit is in bytes and leaves out the ellipsis, which takes three bytes in UTF-8: with a
// limit of 80, a text of 80 bytes is returned whole and one of 81 comes back as at most 83.
std::string truncateSummary(std::string_view text, size_t limit) {
  std::string_view t = core::TrimSpace(text);
  if (t.size() <= limit) return std::string(t);
  // Never splits a character.
  return core::CutBytesClean(t, limit) + "…";
}

// Gives the rest of the first line that starts with the marker: "CHUNK_DONE:  parser added" yields
// "parser added". A bare marker yields the same empty string as no marker at all, so callers that
// must tell these apart also ask isChunkDone.
std::string extractMarkerSummary(std::string_view reply, std::string_view prefix) {
  for (const auto& line : trimmedLines(reply)) {
    if (line.starts_with(prefix))
      return core::TrimSpaceCopy(std::string_view(line).substr(prefix.size()));
  }
  return "";
}

// A CHUNK_DONE: line does not count here, because the match is made at the start of the line.
bool isDone(std::string_view reply) { return someLineStartsWith(reply, "DONE:"); }

// True for DONE: as well, since finishing the goal also finishes the subtask. Callers that treat
// the two differently must test isDone first, as judgeRound does.
bool isChunkDone(std::string_view reply) {
  for (const auto& line : trimmedLines(reply)) {
    if (line.starts_with("CHUNK_DONE:") || line.starts_with("DONE:")) return true;
  }
  return false;
}

// Searches the whole reply rather than line starts, because the limit is reported in prose.
bool hitToolLimit(std::string_view reply) {
  std::string lower = core::ToLowerASCII(reply);
  return lower.find("tool call limit") != std::string::npos ||
         lower.find("tool-call limit") != std::string::npos ||
         lower.find("reached the tool call limit") != std::string::npos;
}

// A guess from the text, without parsing. judgeRound uses it to keep raw tool calls out of the
// list of finished work.
bool looksLikeToolJSON(std::string_view reply) {
  std::string_view t = core::TrimSpace(reply);
  if (t.empty()) return false;
  if (t.size() >= 3 && t.starts_with("```")) {
    // A fenced block may open with a language tag, so the key is looked for anywhere after the
    // fence, in either case.
    return core::ToLowerASCII(t).find("\"tool\"") != std::string::npos;
  }
  if (t.starts_with("{") && t.find("\"tool\"") != std::string_view::npos) return true;
  // Catches a call that follows some prose, such as: Reading now {"tool": "read_file"}. The colon
  // is required here so that a mere mention of the word in quotes does not count.
  return t.find("\"tool\":") != std::string_view::npos && t.find('{') != std::string_view::npos;
}

bool isContextSplitMessage(std::string_view reply) {
  return reply.find("CONTEXT_SPLIT") != std::string_view::npos;
}

}  // namespace agentrun
