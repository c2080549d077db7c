/*
 * Turns a recorded tool step into the short status shown for it: a phase, a verb, a detail and a
 * label joining the last two. StatusEventFor asks eventFor to choose the wording from the tool
 * name and arguments, then passes detail and label through ShownText. Missing or wrongly typed
 * arguments never fail here; they read as empty and mostly give way to a general word. The
 * functions keep no state between calls, so each event depends only on its step.
 */
#include "internal/quendaldesktop/agentrun/status.h"

#include <array>

#include "internal/quendaldesktop/agentrun/trace.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/core/unicase.h"
#include "internal/shared/jsonutil/json.h"

namespace agentrun {
namespace {

// Measured in bytes, so a path with non-ASCII letters reaches the limit with fewer characters.
constexpr size_t kMaxDisplayPath = 52;

// Longer than n bytes: the first n-1 bytes and "…". Counts bytes; the JSON
// writer repairs a character split at the cut.
std::string cutLabel(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  // The limit must be at least 1, or n - 1 would wrap around. The ellipsis takes three bytes in
  // UTF-8, so a text cut at 40 ends up 42 bytes long: 39 plus 3.
  return std::string(s.substr(0, n - 1)) + "…";
}

// A string argument, trimmed; "" for a missing or non-string one.
std::string stringArg(const Args& args, std::string_view key) {
  auto it = args.find(std::string(key));
  if (it == args.end() || !it->second.is_string()) return "";
  return core::TrimSpaceCopy(it->second.get_ref<const std::string&>());
}

std::string orElse(std::string s, std::string_view fallback) {
  return s.empty() ? std::string(fallback) : s;
}

}  // namespace

// All four keys are written even when the detail is empty, as in the thinking event.
jsonutil::Json ToJson(const StatusEvent& e) {
  return jsonutil::Object()
      .Put("phase", e.phase)
      .Put("verb", e.verb)
      .Put("detail", e.detail)
      .Put("label", e.label);
}

// The label is set by hand because it differs from the verb; phaseEvent would have made it
// "Thought".
StatusEvent ThinkingStatusEvent() { return {"thinking", "Thought", "", "Thinking…"}; }

StatusEvent PlanningStatusEvent() {
  return {"planning", "Planning", "next moves", "Planning next moves"};
}

std::string formatLabel(std::string_view verb, std::string_view detail) {
  if (detail.empty()) return std::string(verb);
  return std::string(verb) + " " + std::string(detail);
}

StatusEvent phaseEvent(std::string_view phase, std::string_view verb, std::string_view detail) {
  std::string d = core::TrimSpaceCopy(detail);
  // The label has to be built before the return statement moves the detail away.
  std::string label = formatLabel(verb, d);
  return {std::string(phase), std::string(verb), std::move(d), std::move(label)};
}

// A path of 52 bytes is shown whole, one of 53 shrinks to its base name. The base name is not cut,
// so the result can still exceed the limit.
std::string displayPath(std::string_view path) {
  std::string_view p = core::TrimSpace(path);
  if (p.empty()) return "";
  if (p.size() > kMaxDisplayPath) return core::BaseName(p);
  return std::string(p);
}

// The order of the arguments is their priority. The result is a copy, so callers may pass views of
// temporary strings that die after the call.
std::string firstNonEmpty(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    std::string_view trimmed = core::TrimSpace(t);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return "";
}

// Entries that are not strings or are blank are skipped and the rest keep their order. A missing
// or non-array argument gives an empty list.
std::vector<std::string> argStringSlice(const Args& args, std::string_view key) {
  std::vector<std::string> out;
  auto it = args.find(std::string(key));
  if (it == args.end() || !it->second.is_array()) return out;
  for (const auto& v : it->second) {
    if (!v.is_string()) continue;
    std::string s = core::TrimSpaceCopy(v.get_ref<const std::string&>());
    if (!s.empty()) out.push_back(std::move(s));
  }
  return out;
}

// For display and word matching only: arguments are not quoted, so one containing spaces looks
// like several.
std::string joinCommand(std::string_view command, const std::vector<std::string>& args) {
  std::string out(core::TrimSpace(command));
  for (const auto& a : args) out += " " + a;
  return core::TrimSpaceCopy(out);
}

bool looksLikeVerificationCommand(std::string_view command, const std::vector<std::string>& args) {
  static constexpr std::array<std::string_view, 12> kWords = {
      " test ",     " pytest ",    " vitest ",    " jest ",      " go test ", " pnpm test ",
      " npm test ", " yarn test ", " make test ", " typecheck ", " lint ",    " check ",
  };
  // The spaces added at both ends let a word match at the start or end of the line while still
  // requiring whole words: "go test" matches " test ", but "latest" and "test:unit" do not.
  std::string line = core::ToLower(" " + joinCommand(command, args) + " ");
  for (std::string_view w : kWords) {
    if (line.find(w) != std::string::npos) return true;
  }
  return false;
}

namespace {

// Declared ahead because StatusEventFor calls it before its definition below.
StatusEvent eventFor(const StepTrace& step);

}  // namespace

StatusEvent StatusEventFor(const StepTrace& step) {
  // A command line or a query may carry a secret: the label is shown live
  // and kept as the activity's title.
  StatusEvent e = eventFor(step);
  e.detail = ShownText(e.detail);
  // The label was built from the raw detail, so it needs its own pass; treating the detail alone
  // would leave the original text in the label.
  e.label = ShownText(e.label);
  return e;
}

namespace {

// Tool names are compared exactly after trimming, and the first match returns. A new tool needs
// its own branch only if the general wording at the end does not suit it.
StatusEvent eventFor(const StepTrace& step) {
  const std::string tool = core::TrimSpaceCopy(step.tool);
  const Args& a = step.args;
  const std::string shown = displayPath(argPath(a));
  const std::string query = stringArg(a, "query");
  // A "pattern" argument wins over "query", which serves as the fallback for the tools that use
  // this value.
  const std::string pattern = firstNonEmpty({stringArg(a, "pattern"), query});

  if (tool.empty()) return PlanningStatusEvent();
  if (tool == "calc") {
    return phaseEvent("exploring", "Calculated", cutLabel(stringArg(a, "expression"), 40));
  }
  if (tool == "read_file") return phaseEvent("exploring", "Read", shown);
  if (tool == "run_skill") {
    return phaseEvent(
        "working", "Ran",
        orElse(firstNonEmpty({stringArg(a, "skill"), stringArg(a, "name")}), "skill"));
  }
  if (tool == "find_files") {
    const std::string in = displayPath(stringArg(a, "path"));
    if (!query.empty() && !in.empty()) {
      // The query is cut before it is quoted, so the closing quote always survives.
      return phaseEvent("exploring", "Searched", core::GoQuote(cutLabel(query, 36)) + " in " + in);
    }
    if (!query.empty()) {
      return phaseEvent("exploring", "Searched", "for " + core::GoQuote(cutLabel(query, 40)));
    }
    return phaseEvent("exploring", "Searched", "for files");
  }
  if (tool == "git_status") return phaseEvent("exploring", "Reviewed", "git changes");
  if (tool == "list_files")
    return phaseEvent("exploring", "Listed", orElse(shown, "workspace root"));
  // Edits stay pending until the user keeps them: nothing was written yet.
  if (tool == "delete_file") {
    return phaseEvent("working", "Proposed deleting", orElse(shown, "file"));
  }
  if (tool == "list_skills") return phaseEvent("exploring", "Listed", "skills");
  if (tool == "run_command") {
    const std::string command = stringArg(a, "command");
    if (command.empty()) return phaseEvent("working", "Ran", "command");
    const std::vector<std::string> args = argStringSlice(a, "args");
    // Only the verb depends on the verification check; phase and detail stay the same either way.
    return phaseEvent("working", looksLikeVerificationCommand(command, args) ? "Verified" : "Ran",
                      joinCommand(command, args));
  }
  if (tool == "explore_path") return phaseEvent("exploring", "Explored", shown);
  if (tool == "count_matches") {
    return phaseEvent(
        "exploring", "Counted",
        pattern.empty() ? "matches" : core::GoQuote(cutLabel(pattern, 40)) + " matches");
  }
  if (tool == "propose_change") return phaseEvent("working", "Proposed", orElse(shown, "file"));
  if (tool == "search_workspace") {
    if (query.empty()) return phaseEvent("exploring", "Grepped", "workspace");
    return phaseEvent("exploring", "Grepped",
                      core::GoQuote(cutLabel(query, 36)) + " in " +
                          orElse(displayPath(stringArg(a, "path")), "workspace"));
  }
  if (tool == "bulk_search_replace") {
    return phaseEvent("working", "Replaced", orElse(cutLabel(pattern, 40), "across files"));
  }
  // A tool without a branch still gets a readable label: "fetch_page" becomes "Working fetch
  // page".
  return phaseEvent("working", "Working", core::ReplaceAll(tool, "_", " "));
}

}  // namespace
}  // namespace agentrun
