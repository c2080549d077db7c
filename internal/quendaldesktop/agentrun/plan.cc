// The subtask plan of a run: the list stored in chunks.md, a short goal about
// one well-known file as a single subtask, or a numbered list from the model.
#include <re2/re2.h>

#include "internal/quendaldesktop/agentrun/engine.h"
#include "internal/quendaldesktop/docs/store.h"
#include "internal/shared/core/strings.h"

namespace agentrun {
namespace {

// Turns a goal into the ordered list of subtasks a run works through, and keeps that list as
// numbered text. loadOrPlanChunks is the entry: it takes the stored list if one parses, then tries
// the shortcut for small goals, and only then asks the model through planChunks. formatChunksDoc
// writes what parseNumberedList reads back, so a saved plan is reused by later calls instead of
// being made again. When there is no agent or the planning call fails, the goal itself becomes the
// one subtask.
constexpr size_t kSmallGoalBytes = 260;

const RE2& numberedLine() {
  static const RE2 re(R"(^\s*(?:\d+[\.\)]\s+|-\s+|\*\s+)(.+)$)");
  return re;
}

bool containsAnyOf(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (auto n : needles) {
    if (text.find(n) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

const std::string_view kPlanningPrompt =
    "You break large coding goals into small, sequential subtasks for a local AI with limited "
    "context.\n\nRules:\n"
    "- Output ONLY a numbered list (1. … 2. …). No intro or outro.\n"
    "- Each item is one concrete local action (inspect one area, edit one module, write one doc, "
    "run one focused check).\n"
    "- Prefer 2–6 subtasks for broad goals; use 1 subtask if the goal is already small.\n"
    "- Keep each subtask small enough for one short tool round: usually one folder/module, 1–3 "
    "files, and at most one verification command.\n"
    "- Order matters: explore/inventory before writing; write before verify.\n"
    "- Do not combine unrelated areas into one subtask.\n"
    "- For monorepos, split by app/package/feature area instead of \"scan whole repo\".";

// A line without a marker continues the item before it: "1. a", "b", "2. c" gives "a b" and "c".
// Blank lines are skipped.
std::vector<std::string> parseNumberedList(std::string_view text, size_t limit) {
  std::vector<std::string> items;
  for (const auto& raw : core::Split(text, "\n")) {
    std::string_view line = core::TrimSpace(raw);
    if (line.empty()) continue;
    std::string item;
    if (RE2::FullMatch(line, numberedLine(), &item)) {
      std::string trimmed = core::TrimSpaceCopy(item);
      if (!trimmed.empty()) items.push_back(std::move(trimmed));
      continue;
    }
    // While no item has been found, plain text is dropped. This is what removes the introduction
    // that formatChunksDoc writes, and any opening words from the model.
    if (!items.empty() && !line.starts_with("#")) {
      items.back() += " ";
      items.back() += line;
    }
  }
  // Cutting after the loop lets the surplus items collect their own continuation lines, which
  // would otherwise be joined to the last item kept.
  if (items.size() > limit) items.resize(limit);
  return items;
}

std::string formatChunksDoc(const std::vector<std::string>& chunks) {
  std::string out =
      "# Subtasks\n\nThe goal was split into chunks so each loop round stays within local model "
      "context.\n\n";
  for (size_t i = 0; i < chunks.size(); ++i) {
    out += std::to_string(i + 1) + ". " + chunks[i] + "\n";
  }
  return out;
}

// The size is counted in bytes after trimming, and both word groups must match: "Add a README"
// qualifies, "Explain the README" does not.
bool isSmallSingleFileGoal(std::string_view goal) {
  std::string_view g = core::TrimSpace(goal);
  if (g.empty() || g.size() > kSmallGoalBytes) return false;
  std::string lower = core::ToLowerASCII(g);
  if (!containsAnyOf(lower, {"create", "add", "update", "make"})) return false;
  return containsAnyOf(lower, {".gitignore", "git ignore", "gitignore", "readme", "package.json",
                               "tsconfig", "dockerfile"});
}

core::Result<std::vector<std::string>> planChunks(const core::ContextPtr& ctx, agents::Agent& agent,
                                                  std::string_view goal) {
  std::string g = core::TrimSpaceCopy(goal);
  if (g.empty()) return core::Fail("empty goal");
  agents::ChatRequest req;
  req.messages.push_back({.role = "system", .content = std::string(kPlanningPrompt)});
  req.messages.push_back({.role = "user", .content = "Goal:\n" + g + "\n\nList subtasks:"});
  auto resp = TRY(agent.Chat(ctx, req));
  auto items = parseNumberedList(resp.message);
  // A reply without list items is not an error: the whole goal becomes the single subtask. A
  // failed chat call has already returned through TRY.
  if (items.empty()) return std::vector<std::string>{g};
  return items;
}

std::vector<std::string> parseChunksDoc(const core::ContextPtr& ctx, docs::Store* store,
                                        const std::string& id) {
  if (!store) return {};
  auto text = store->ReadDoc(ctx, id, kChunksDoc);
  if (!text) return {};
  // Read without a limit, because splitting can make a stored plan longer than a freshly planned
  // one, and a cut here would lose its last subtasks.
  return parseNumberedList(*text, SIZE_MAX);
}

std::vector<std::string> loadOrPlanChunks(const core::ContextPtr& ctx, const Config& cfg,
                                          agents::Agent* agent, const docs::Session& record) {
  docs::Store* store = cfg.store.get();
  if (auto stored = parseChunksDoc(ctx, store, record.id); !stored.empty()) return stored;
  std::string goal = core::TrimSpaceCopy(record.goal);
  if (isSmallSingleFileGoal(goal)) {
    std::vector<std::string> one{goal};
    // The result of saving is ignored, since the run can go on with the list in memory.
    if (store) (void)store->SaveDoc(ctx, record.id, kChunksDoc, formatChunksDoc(one));
    return one;
  }
  // Here and after a failed planning call the goal is returned unsaved, so a later call can still
  // try to plan it.
  if (!agent) return {goal};
  auto planned = planChunks(ctx, *agent, goal);
  if (!planned) return {goal};
  if (store) (void)store->SaveDoc(ctx, record.id, kChunksDoc, formatChunksDoc(*planned));
  int total = static_cast<int>(planned->size());
  for (int i = 0; i < total; ++i) {
    emit(ctx, store, record.id, "plan", fmt::format("Planned subtask {}/{}", i + 1, total),
         "pending", (*planned)[i]);
  }
  emit(ctx, store, record.id, "message", "Split goal into subtasks", "success",
       fmt::format("{} subtasks — see Activity for the full list; chat shows short summaries only",
                   total));
  return *planned;
}

}  // namespace agentrun
