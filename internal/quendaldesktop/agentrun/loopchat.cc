// What the user sees of a run: one short chat message per round, a Markdown
// document per round and activity events for steps and decisions. Write
// failures never stop the run.
#include <re2/re2.h>

#include <set>

#include "internal/quendaldesktop/agentrun/engine.h"
#include "internal/quendaldesktop/agentrun/status.h"
#include "internal/quendaldesktop/agentrun/trace.h"
#include "internal/quendaldesktop/docs/store.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/jsonutil/json.h"

namespace agentrun {
namespace {

// The two byte limits apply to the text before the "…", which adds three more bytes in UTF-8.
constexpr size_t kProseSummaryBytes = 180;
constexpr size_t kSubtaskDoneReplyBytes = 500;
constexpr size_t kMaxStepLabels = 4;

// Compiled once, on first use. (?m) ties ^ and $ to line ends, while [\s\S] lets the object run
// over several lines; text before the brace on the same line prevents a match.
const RE2& toolJSONLine() {
  static const RE2 re(R"re((?m)^\s*\{[\s\S]*?"tool"\s*:[\s\S]*?\}\s*$)re");
  return re;
}

// Longer than n bytes: the first n bytes (no character split) and "…".
std::string cutWithEllipsis(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  return core::CutBytesClean(s, n) + "…";
}

// The path is added only when the arguments have one, so other tools show their name alone.
std::string labelWithPath(std::string_view tool, const Args& args) {
  std::string label = friendlyToolName(tool);
  if (std::string path = argPath(args); !path.empty()) label += " · " + path;
  return label;
}

}  // namespace

// Without a store the event is dropped, so callers such as emitSubtaskDone need no check of their
// own.
void emit(const core::ContextPtr& ctx, docs::Store* store, const std::string& id,
          std::string_view kind, std::string_view title, std::string_view status,
          std::string_view detail, const std::vector<std::string>& files) {
  if (!store) return;
  docs::EmitSessionActivity(ctx, *store, id, kind, title, status, detail, files);
}

void emitTool(const core::ContextPtr& ctx, docs::Store* store, const std::string& id,
              const StepTrace& step) {
  RecordToolActivity(ctx, store, id, step);
}

void emitSubtaskDone(const core::ContextPtr& ctx, docs::Store* store, const std::string& id, int n,
                     int total, std::string_view summary, std::string_view reply) {
  std::string detail(summary);
  std::string_view trimmed = core::TrimSpace(reply);
  // A reply identical to the summary is left out, since the detail would otherwise show the same
  // text twice.
  if (!trimmed.empty() && reply != summary) {
    detail += "\n\n" + cutWithEllipsis(trimmed, kSubtaskDoneReplyBytes);
  }
  emit(ctx, store, id, "plan", fmt::format("Subtask {}/{} complete", n, total), "success", detail);
}

// The name depends on the round number alone: round 3 goes to round-3.md whichever subtask it
// worked on, so round numbers must not repeat within a thread if each document is to be kept.
void saveRoundDoc(const core::ContextPtr& ctx, docs::Store* store, const std::string& id, int round,
                  int n, int total, int tool_count, std::string_view subtask,
                  std::string_view reply, std::string_view tests) {
  if (!store) return;
  std::string doc = fmt::format("# Round {} — Subtask {}/{}\n\n", round, n, total);
  doc += "## Subtask\n\n" + std::string(subtask) + "\n\n";
  if (!tests.empty()) doc += "## Last test run\n\n" + std::string(tests) + "\n\n";
  doc += "## Tool steps\n\n" + std::to_string(tool_count) + "\n\n";
  doc += "## Agent output\n\n" + core::TrimSpaceCopy(reply) + "\n";
  (void)store->SaveDoc(ctx, id, fmt::format("round-{}.md", round), doc);
}

// The message joins the record before the save, so it stays in memory when the save fails or no
// save function is given. Text and kind both take the refusal into account and must agree on it.
void appendLoopChat(const core::ContextPtr& ctx, const SaveFn& save, docs::Session& record,
                    const ChatRound& round, int tool_count, std::string_view reply,
                    const std::vector<StepTrace>& steps, int64_t duration_ms) {
  docs::Message m;
  m.role = "assistant";
  m.content = chatSummary(round, tool_count, reply, steps);
  m.at = nowLocal();
  m.duration_ms = duration_ms;
  m.tool_count = tool_count;
  m.subtask = fmt::format("{}/{}", round.n, round.total);
  m.kind = loopMessageKind(reply, round.rejected);
  m.tool_steps = ToolStepsToDocs(steps);
  record.messages.push_back(std::move(m));
  if (save) (void)save(ctx, record);
}

// Tests the cases in the same order as chatSummary; change both together, or a message's kind will
// contradict its text. A refusal comes first because the reply still contains its marker. A marker
// with an empty summary does not count as done.
std::string loopMessageKind(std::string_view reply, std::string_view rejected) {
  if (!rejected.empty()) return "progress";
  if (!extractMarkerSummary(reply, "DONE:").empty()) return "goal_done";
  if (!extractMarkerSummary(reply, "CHUNK_DONE:").empty()) return "subtask_done";
  if (hitToolLimit(reply)) return "continuing";
  return "progress";
}

// Shorthand for an ordinary subtask round: the unit stays "Subtask" and nothing was refused.
std::string chatSummary(int n, int total, int tool_count, std::string_view reply,
                        const std::vector<StepTrace>& steps) {
  return chatSummary(ChatRound{.n = n, .total = total}, tool_count, reply, steps);
}

// The first case that applies gives the text: refused marker, DONE:, CHUNK_DONE:, tool limit, tool
// steps, bare tool JSON, then prose. Subtask 2 of 5 with 3 tools and the summary "Added parser"
// reads "**Subtask 2/5 done** (3 tools) — Added parser".
std::string chatSummary(const ChatRound& round, int tool_count, std::string_view reply,
                        const std::vector<StepTrace>& steps) {
  const std::string what = fmt::format("{} {}/{}", round.unit, round.n, round.total);
  if (!round.rejected.empty()) {
    // A refused marker finishes nothing; the chat must not say it did.
    std::string_view marker = isDone(reply) ? "DONE:" : "CHUNK_DONE:";
    return fmt::format("**{}** ({} tools) — {} not accepted: {}", what, tool_count, marker,
                       cutWithEllipsis(core::TrimSpaceCopy(round.rejected), kProseSummaryBytes));
  }
  if (std::string done = extractMarkerSummary(reply, "DONE:"); !done.empty()) {
    // Only the tests that follow a repair pass tell whether the goal is done.
    if (round.unit != "Subtask")
      return fmt::format("**{} done** ({} tools) — {}", what, tool_count, done);
    return fmt::format("**Goal complete** ({} tools) — {}", tool_count, done);
  }
  if (std::string chunk = extractMarkerSummary(reply, "CHUNK_DONE:"); !chunk.empty()) {
    return fmt::format("**{} done** ({} tools) — {}", what, tool_count, chunk);
  }
  if (hitToolLimit(reply)) {
    return fmt::format("**{}** — continuing same {} ({} tools so far)", what,
                       round.unit == "Subtask" ? "subtask" : "repair pass", tool_count);
  }
  bool tool_json = looksLikeToolJSON(reply);
  // Steps that ran say more than the reply, so their list replaces the prose. With a tool count of
  // 0 the list is used only if the reply is tool JSON.
  if (std::string list = formatToolSteps(steps); !list.empty() && (tool_json || tool_count > 0)) {
    return fmt::format("**{}** ({} tools) — {}", what, tool_count, list);
  }
  // Reached only when there are no steps to list; the call is then described from the reply
  // itself, so the user does not see raw JSON.
  if (tool_json) {
    std::string hint = toolJSONHint(reply);
    if (hint.empty()) return fmt::format("**{}** — still working ({} tools)", what, tool_count);
    return fmt::format("**{}** ({} tools) — {}", what, tool_count, hint);
  }
  // Line breaks become spaces to keep the message on one line. The cut comes last, so tool JSON
  // that was removed does not use up the 180 bytes.
  std::string prose = core::TrimSpaceCopy(core::ReplaceAll(stripToolJSON(reply), "\n", " "));
  prose = cutWithEllipsis(prose, kProseSummaryBytes);
  if (prose.empty()) return fmt::format("**{}** ({} tools)", what, tool_count);
  return fmt::format("**{}** ({} tools) — {}", what, tool_count, prose);
}

// Lists up to four distinct labels. Six steps with different labels give four labels and "+2
// more"; five steps sharing three labels give just those three.
std::string formatToolSteps(const std::vector<StepTrace>& steps) {
  if (steps.empty()) return "";
  std::vector<std::string> labels;
  std::set<std::string> seen;
  for (const auto& s : steps) {
    std::string label = labelWithPath(s.tool, s.args);
    // insert copies the label, which is why it can still be moved into the list afterwards.
    if (!seen.insert(label).second) continue;
    labels.push_back(std::move(label));
    if (labels.size() == kMaxStepLabels) break;
  }
  if (labels.size() == kMaxStepLabels && steps.size() > kMaxStepLabels) {
    labels.push_back(fmt::format("+{} more", steps.size() - kMaxStepLabels));
  }
  return core::Join(labels, "; ");
}

// An unknown tool keeps its own name, so a new tool still gets a label without an entry here.
std::string friendlyToolName(std::string_view name) {
  std::string_view t = core::TrimSpace(name);
  if (t == "read_file") return "read file";
  if (t == "git_status") return "checked git";
  if (t == "list_files") return "listed files";
  if (t == "search_workspace") return "searched workspace";
  if (t == "propose_change") return "proposed change";
  if (t == "delete_file") return "proposed delete";
  if (t == "write_file" || t == "create_file") return "proposed file";
  if (t == "run_command") return "ran command";
  return std::string(name);
}

// Skips any text before the first brace and parses from there. Anything that is not an object with
// a non-blank tool name gives "", which chatSummary shows as "still working". Example:
// {"tool":"git_status","args":{}} gives "checked git".
std::string toolJSONHint(std::string_view reply) {
  std::string_view t = core::TrimSpace(reply);
  size_t brace = t.find('{');
  if (brace == std::string_view::npos) return "";
  auto j = jsonutil::Parse(t.substr(brace));
  if (!j || !j->is_object()) return "";
  std::string tool;
  jsonutil::Json args_json;
  jsonutil::ObjectReader r(*j);
  r("tool", tool)("args", args_json);
  if (!r.status() || core::TrimSpace(tool).empty()) return "";
  Args args;
  if (args_json.is_object()) {
    // Copies the arguments into the map that labelWithPath takes, so a call read from the reply is
    // labelled just like a traced step.
    for (auto it = args_json.begin(); it != args_json.end(); ++it) args[it.key()] = it.value();
  } else if (!args_json.is_null()) {
    return "";  // "args" must be an object
  }
  return labelWithPath(tool, args);
}

std::string stripToolJSON(std::string_view reply) {
  std::string out(reply);
  RE2::GlobalReplace(&out, toolJSONLine(), "");
  std::string trimmed = core::TrimSpaceCopy(out);
  // The pattern may leave tool JSON behind; giving up the whole text then keeps it out of the
  // chat, and chatSummary falls back to the tool count.
  if (looksLikeToolJSON(trimmed)) return "";
  return trimmed;
}

}  // namespace agentrun
