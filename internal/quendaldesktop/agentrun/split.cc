// A subtask that does not fit the model's context is replaced in the plan by
// smaller ones: split by the agent, else mechanically, spliced into the plan
// and saved.
#include "internal/quendaldesktop/agentrun/engine.h"
#include "internal/quendaldesktop/agentrun/trace.h"
#include "internal/quendaldesktop/docs/store.h"
#include "internal/shared/core/strings.h"

namespace agentrun {
namespace {

// Counted in characters, not bytes. The limit guards only the blind cut in half: a 39-character
// text without a separator gives no parts, while a shorter one that holds a separator is still
// split.
constexpr size_t kMinHeuristicChars = 40;

// The numbered list asked for here is what splitChunk hands to parseNumberedList, so the format
// and the parser must change together. The upper bound of four is only a request to the model: the
// code checks just that there are at least two items.
const std::string_view kSplitPrompt =
    "You break an oversized coding subtask into smaller steps for a local AI with a small context "
    "window.\n"
    "\n"
    "Rules:\n"
    "- Output ONLY a numbered list (1. … 2. …). No intro or outro.\n"
    "- Produce 2–4 smaller subtasks that each fit in one short tool session.\n"
    "- Preserve order; each step must be concrete (one directory/module, one file cluster, one "
    "command).\n"
    "- Avoid repeated \"read more files\" steps unless they are scoped to a specific folder or "
    "file set.";

}  // namespace

// A context size of zero or less turns the check off, so nothing counts as too large. Otherwise
// reaching the limit exactly already counts as over it.
bool promptOverContextLimit(const std::vector<agents::Message>& messages, const Budget& budget) {
  if (budget.context_tokens <= 0) return false;
  int limit = quendaldesktop::agentloop::ContextPressureLimit(budget.context_tokens,
                                                              kContextReserve, budget.split_ratio);
  return quendaldesktop::agentloop::AdjustedMessagesTokens(messages, budget.token_estimate_fudge) >=
         limit;
}

// Returns the plan to go on with and whether it was split; on false the plan is the unchanged
// input. The recorded steps help only the agent's attempt, and est_tokens serves only the activity
// text.
std::pair<std::vector<std::string>, bool> trySplitSubtask(
    const core::ContextPtr& ctx, const Config& cfg, agents::Agent* agent,
    const docs::Session& record, const std::vector<std::string>& chunks, int index,
    std::string_view subtask, const std::vector<StepTrace>& steps, int est_tokens) {
  auto split =
      splitSubtaskWithAgent(ctx, cfg, agent, record, chunks, index, subtask, steps, est_tokens);
  // A successful agent split has already been spliced, saved and reported, so falling through here
  // would split the same subtask twice.
  if (split.second) return split;
  return tryHeuristicSplitSubtask(ctx, cfg, record, chunks, index, subtask, est_tokens);
}

// A missing agent, a failed chat and a reply with fewer than two items all end the same way: the
// error is dropped and false tells trySplitSubtask to use the mechanical split.
std::pair<std::vector<std::string>, bool> splitSubtaskWithAgent(
    const core::ContextPtr& ctx, const Config& cfg, agents::Agent* agent,
    const docs::Session& record, const std::vector<std::string>& chunks, int index,
    std::string_view subtask, const std::vector<StepTrace>& steps, int est_tokens) {
  if (!agent) return {chunks, false};
  auto parts = splitChunk(ctx, *agent, subtask, stepsProgressSummary(steps));
  if (!parts || parts->size() < 2) return {chunks, false};
  return {applySplitChunks(ctx, cfg, record, chunks, index, est_tokens, *parts, "AI split"), true};
}

// Needs no model, so it can still split when the agent cannot. It returns false only when the text
// yields no two parts, and then nothing is saved or reported.
std::pair<std::vector<std::string>, bool> tryHeuristicSplitSubtask(
    const core::ContextPtr& ctx, const Config& cfg, const docs::Session& record,
    const std::vector<std::string>& chunks, int index, std::string_view subtask, int est_tokens) {
  auto parts = heuristicSplitChunk(subtask);
  if (parts.size() < 2) return {chunks, false};
  return {applySplitChunks(ctx, cfg, record, chunks, index, est_tokens, parts, "heuristic split"),
          true};
}

// Fails on a blank subtask, on a chat error, which TRY passes up, and on a reply with fewer than
// two list items. It only proposes parts; the plan is changed in applySplitChunks.
core::Result<std::vector<std::string>> splitChunk(const core::ContextPtr& ctx, agents::Agent& agent,
                                                  std::string_view subtask,
                                                  std::string_view progress) {
  std::string text = core::TrimSpaceCopy(subtask);
  if (text.empty()) return core::Fail("empty chunk");
  std::string user = "Subtask to split:\n" + text + "\n\n";
  // With no steps taken yet the summary is empty, and the progress heading is left out instead of
  // standing over nothing.
  if (std::string_view p = core::TrimSpace(progress); !p.empty()) {
    user += "Progress on this subtask so far:\n" + std::string(p) + "\n\n";
  }
  user += "List smaller subtasks:";
  agents::ChatRequest req;
  req.messages.push_back({.role = "system", .content = std::string(kSplitPrompt)});
  req.messages.push_back({.role = "user", .content = std::move(user)});
  auto resp = TRY(agent.Chat(ctx, req));
  auto items = parseNumberedList(resp.message);
  if (items.size() < 2) return core::Failf("split produced {} subtasks", items.size());
  return items;
}

// Gives one line per step, such as "- read_file (src/a.cc)". Arguments other than the path are
// left out, which keeps the split request small.
std::string stepsProgressSummary(const std::vector<StepTrace>& steps) {
  std::vector<std::string> lines;
  for (const auto& s : steps) {
    std::string line = "- " + s.tool;
    if (std::string path = argPath(s.args); !path.empty()) line += " (" + path + ")";
    lines.push_back(std::move(line));
  }
  return core::Join(lines, "\n");
}

// Returns either no parts or two. Separators are tried in the listed order and the first that
// yields two non-blank pieces wins, even if a later one would divide the text more evenly.
std::vector<std::string> heuristicSplitChunk(std::string_view text) {
  std::string t = core::TrimSpaceCopy(text);
  if (t.empty()) return {};
  for (std::string_view sep : {"; ", ". ", " — ", " - ", "\n"}) {
    std::vector<std::string> pieces;
    for (const auto& p : core::Split(t, sep)) {
      std::string trimmed = core::TrimSpaceCopy(p);
      if (!trimmed.empty()) pieces.push_back(std::move(trimmed));
    }
    if (pieces.size() < 2) continue;
    // Integer division gives the spare piece to the second part: "a; b; c" has three pieces, half
    // is 1, and the result is "a" and "b; c". With at least two pieces neither part is empty.
    size_t half = pieces.size() / 2;
    std::vector<std::string> first(pieces.begin(), pieces.begin() + half);
    std::vector<std::string> second(pieces.begin() + half, pieces.end());
    std::string a = core::Join(first, sep), b = core::Join(second, sep);
    if (!core::TrimSpace(a).empty() && !core::TrimSpace(b).empty()) return {a, b};
  }
  size_t runes = core::RuneCount(t);
  if (runes >= kMinHeuristicChars) {
    // Cutting by characters keeps a multi-byte character whole, though a word may be cut: 45
    // characters become 22 and 23. The next line relies on the first part being an exact byte
    // prefix of the text.
    std::string a = core::CutRunes(t, runes / 2);
    std::string b = t.substr(a.size());
    return {core::TrimSpaceCopy(a), core::TrimSpaceCopy(b)};
  }
  return {};
}

// Index counts from zero. Splitting index 1 of {A, B, C} into {x, y} gives {A, x, y, C}. An index
// outside the plan, or no parts, leaves the list as it was.
std::vector<std::string> applySplitChunks(const core::ContextPtr& ctx, const Config& cfg,
                                          const docs::Session& record,
                                          const std::vector<std::string>& chunks, int index,
                                          int est_tokens, const std::vector<std::string>& parts,
                                          std::string_view method) {
  std::vector<std::string> next = chunks;
  if (index >= 0 && index < static_cast<int>(chunks.size()) && !parts.empty()) {
    next.assign(chunks.begin(), chunks.begin() + index);
    next.insert(next.end(), parts.begin(), parts.end());
    // The subtasks after the split one all stay: a plan may grow past the
    // planned size, and the run still ends within its round limit.
    next.insert(next.end(), chunks.begin() + index + 1, chunks.end());
  }
  // The save result is dropped on purpose of the cast, so a failed save does not stop the run: the
  // new plan is still returned to the caller.
  if (cfg.store) (void)cfg.store->SaveDoc(ctx, record.id, kChunksDoc, formatChunksDoc(next));
  emit(ctx, cfg.store.get(), record.id, "plan",
       fmt::format("Split subtask {} (context ~{} tokens)", index + 1, est_tokens), "success",
       fmt::format("Broke into {} smaller steps ({}):\n{}", parts.size(), method,
                   core::Join(parts, "\n")));
  return next;
}

}  // namespace agentrun
