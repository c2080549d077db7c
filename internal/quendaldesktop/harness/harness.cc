/*
 * Maps the free text of errors, block messages and closure hints to fixed codes by substring
 * search, and puts such codes into activity events or a thread's record. The classifiers
 * lower-case their input and pass it to small phrase tests, so the phrases there have to be lower
 * case. RecordDecision, SetFailure and ClearFailure change just the session they are given, while
 * the two emitters append to the store at once. SetFailure takes its last tool step from
 * LastToolFromSteps.
 */
#include "internal/quendaldesktop/harness/harness.h"

#include <initializer_list>

#include "internal/quendaldesktop/docs/store.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/core/timefmt.h"

namespace harness {
namespace {

// An empty needle would match every text, because find returns 0 for it.
bool containsAny(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (auto n : needles) {
    if (text.find(n) != std::string_view::npos) return true;
  }
  return false;
}

bool toolLimitText(std::string_view lower) {
  return containsAny(lower, {"tool call limit", "tool-call limit"});
}
// Meant for the error's text, where overflowMessageText looks at the message; the two phrase lists
// differ, so they can't be swapped.
bool overflowErrorText(std::string_view lower) {
  return containsAny(lower, {"exceed_context_size", "exceeds the available context size",
                             "context size has been exceeded"});
}
bool overflowMessageText(std::string_view lower) {
  return containsAny(lower, {"context window full", "exceed_context_size"});
}
bool preflightText(std::string_view lower) {
  return containsAny(lower, {"too large to start safely", "context preflight"});
}
bool authText(std::string_view lower) {
  return containsAny(lower, {"pak expired", "pak invalid", "missing api key", "missing pak"});
}

// The first non-blank text of "path", "file", "filename", trimmed of white
// space and then of quotes.
std::string lastToolPath(const StepTrace& step) {
  for (const char* key : {"path", "file", "filename"}) {
    auto it = step.args.find(key);
    // get_ref below needs a string value, so a number or list under this key is passed over and
    // the next key is tried.
    if (it == step.args.end() || !it->second.is_string()) continue;
    std::string_view v = core::TrimSpace(it->second.get_ref<const std::string&>());
    if (v.empty()) continue;
    // Blanks go first because they shield the quotes: " 'src/a.go' " becomes 'src/a.go' and then
    // src/a.go.
    return std::string(core::TrimChars(v, "\"'"));
  }
  return "";
}

}  // namespace

void EmitDecision(const core::ContextPtr& ctx, docs::Store* store, const std::string& id,
                  std::string_view code, const std::optional<docs::ToolStep>& last_tool,
                  std::string_view title, std::string_view detail) {
  if (!store || id.empty()) return;
  docs::ActivityEvent ev;
  ev.kind = "plan";
  ev.status = "running";
  ev.title = std::string(title);
  ev.detail = std::string(detail);
  // A decision fills harness_code and leaves failure_code alone; EmitTerminalFailure does the
  // reverse, so readers can tell the two apart.
  ev.harness_code = std::string(code);
  ev.last_tool_step = last_tool;
  (void)store->AppendActivityEvent(ctx, id, std::move(ev));
}

void EmitTerminalFailure(const core::ContextPtr& ctx, docs::Store* store, const std::string& id,
                         std::string_view kind, const std::optional<docs::ToolStep>& last_tool,
                         std::string_view title, std::string_view status, std::string_view detail,
                         std::string_view failure_code) {
  if (!store || id.empty()) return;
  docs::ActivityEvent ev;
  ev.kind = std::string(kind);
  ev.title = std::string(title);
  ev.detail = std::string(detail);
  ev.status = std::string(status);
  ev.failure_code = std::string(failure_code);
  ev.last_tool_step = last_tool;
  (void)store->AppendActivityEvent(ctx, id, std::move(ev));
}

// The first matching test wins, so the order of the tests is part of the result.
std::string ClassifyRunFailure(const std::optional<core::Error>& err, std::string_view message) {
  std::string msg = core::ToLowerASCII(message);
  if (toolLimitText(msg)) return std::string(kToolRepeat);
  // The tool-limit test is the one that works on a message alone; everything below reads the
  // error.
  if (!err) return "";
  std::string e = core::ToLowerASCII(err->message());
  if (overflowErrorText(e) || overflowMessageText(msg)) return std::string(kContextOverflow);
  if (preflightText(msg) || preflightText(e)) return std::string(kPreflightBlocked);
  if (authText(msg) || authText(e)) return std::string(kAuthExpired);
  // Searches the text as it came, since the lower-cased copy can't contain the upper-case marker.
  if (err->message().find("without CHUNK_DONE") != std::string::npos) {
    return std::string(kSubtaskIncomplete);
  }
  // These broad words come after the narrower tests: "context window: missing pak" has already
  // returned kAuthExpired above.
  if (containsAny(e, {"preflight", "context window"})) return std::string(kPreflightBlocked);
  return std::string(kClosureReject);
}

// A message with both phrases gets kBudgetExhausted, as the round limit is tested first.
std::string ClassifyBlockReason(std::string_view message) {
  std::string lower = core::ToLowerASCII(message);
  if (lower.find("round limit") != std::string::npos) return std::string(kBudgetExhausted);
  if (lower.find("explore-only") != std::string::npos) return std::string(kExploreOnly);
  return std::string(kClosureReject);
}

std::string ClosureRejectCode(std::string_view hint, int rounds, int limit) {
  // Either the hint or the count is enough: with limit 5, round 4 gives kClosureReject and round 5
  // kExploreOnly.
  if (core::ToLowerASCII(hint).find("explore-only limit") != std::string::npos || rounds >= limit) {
    return std::string(kExploreOnly);
  }
  return std::string(kClosureReject);
}

void RecordDecision(docs::Session* record, std::string_view code, std::string_view detail) {
  if (!record || core::TrimSpace(code).empty()) return;
  record->harness_decisions.push_back(docs::HarnessDecision{
      .at = core::FormatRFC3339Nano(core::Now()),
      .code = std::string(code),
      .detail = core::TrimSpaceCopy(detail),
  });
  auto& list = record->harness_decisions;
  // The size test must come first, as end() - MaxDecisions would point before the start of a
  // shorter list. At 21 entries it drops the oldest one.
  if (list.size() > MaxDecisions) list.erase(list.begin(), list.end() - MaxDecisions);
}

void SetFailure(docs::Session* record, std::string_view code, const std::vector<StepTrace>& steps) {
  if (!record) return;
  record->failure_code = core::TrimSpaceCopy(code);
  // Without steps the earlier last tool step stays; ClearFailure is what removes it.
  if (auto last = LastToolFromSteps(steps)) record->last_tool_step = std::move(last);
}

void ClearFailure(docs::Session* record) {
  if (!record) return;
  record->failure_code.clear();
  record->last_tool_step.reset();
}

std::optional<docs::ToolStep> LastToolFromSteps(const std::vector<StepTrace>& steps) {
  if (steps.empty()) return std::nullopt;
  // back() needs a non-empty vector, which the return above ensures.
  const StepTrace& last = steps.back();
  return docs::ToolStep{.tool = core::TrimSpaceCopy(last.tool),
                        .path = lastToolPath(last),
                        .ok = core::TrimSpace(last.error).empty(),
                        .preview = ""};
}

}  // namespace harness
