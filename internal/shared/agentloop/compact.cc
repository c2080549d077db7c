/*
 * Shortens a conversation by working on message positions together with a separate list of step
 * traces. Observations are found by role and prefix, then matched to steps by counting back from
 * the newest, so a step has to be recorded for every observation added. Compaction swaps a run of
 * old exchanges for a summary, while the harder shrink keeps little more than the head and the
 * last message and leans on the step summary and the clamp.
 */
#include "internal/shared/agentloop/compact.h"

#include "internal/shared/core/strings.h"

namespace agentloop {
namespace {

// The loop starts its tool results with this same text. If the two differ, no observation is found
// and compaction returns its input.
constexpr std::string_view kObservationPrefix = "OBSERVATION [";

std::string trimTrailingNewlines(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

}  // namespace

bool isObservationMessage(const Message& m) {
  return m.role == "user" && m.content.starts_with(kObservationPrefix);
}

std::vector<Message> compactConversation(const std::vector<Message>& conv,
                                         const std::vector<StepTrace>& steps, int keep_last) {
  if (keep_last <= 0 || steps.size() <= static_cast<size_t>(keep_last)) return conv;

  size_t tool_start = 0;
  bool found = false;
  // Starts at 1 because an exchange begins one message before its observation, at the assistant's
  // call; for index 0, i - 1 would wrap around.
  for (size_t i = 1; i < conv.size(); ++i) {
    if (isObservationMessage(conv[i])) {
      tool_start = i - 1;
      found = true;
      break;
    }
  }
  if (!found) return conv;

  std::vector<size_t> observations;
  for (size_t i = tool_start; i < conv.size(); ++i) {
    if (isObservationMessage(conv[i])) observations.push_back(i);
  }
  size_t n = observations.size();
  if (n <= static_cast<size_t>(keep_last)) return conv;
  size_t drop = n - static_cast<size_t>(keep_last);
  // Cutting one message before the first kept observation keeps its call with it. With
  // observations at 3, 5 and 7 and keep_last 2, drop is 1 and cut is 4, so messages 2 and 3 go.
  size_t cut = observations[drop] - 1;

  // The observations belong to the newest n steps, in order.
  std::string summary =
      "Earlier tool results this round (compact — re-read files if you need full content):\n";
  // Earlier compactions removed observations but no steps, hence the count from the end: 4 steps
  // and 3 observations give first = 1. With more observations than steps it is negative, and the
  // range check skips those without a step.
  long first = static_cast<long>(steps.size()) - static_cast<long>(n);
  for (long k = first; k < first + static_cast<long>(drop); ++k) {
    if (k < 0 || k >= static_cast<long>(steps.size())) continue;
    const StepTrace& s = steps[static_cast<size_t>(k)];
    summary += "- " + s.tool;
    std::string path = stepArgPath(s.args);
    if (!path.empty()) summary += " (" + path + ")";
    if (!s.error.empty()) summary += " [error]";
    summary += "\n";
  }

  // Messages from tool_start up to cut disappear, nudges between them included. Summaries of
  // earlier compactions stand before tool_start and therefore stay.
  std::vector<Message> out(conv.begin(), conv.begin() + static_cast<long>(tool_start));
  out.push_back(Message{"system", trimTrailingNewlines(std::move(summary)), {}});
  out.insert(out.end(), conv.begin() + static_cast<long>(cut), conv.end());
  return out;
}

std::vector<Message> shrinkForRetry(const std::vector<Message>& conv,
                                    const std::vector<StepTrace>& steps, int max_chars) {
  if (conv.empty()) return conv;
  if (max_chars <= 0) max_chars = kDefaultTruncateChars;

  size_t lead = 0;
  while (lead < conv.size() && conv[lead].role == "system") ++lead;
  size_t keep = lead == 0 ? 1 : lead;

  std::vector<Message> out(conv.begin(), conv.begin() + static_cast<long>(keep));
  if (!steps.empty()) {
    out.push_back(Message{"system",
                          "Earlier tool results (compact — re-read files if you need detail):\n" +
                              summarizeSteps(steps),
                          {}});
  }
  // When the kept head is already the whole conversation, the last message is in it and must not
  // be added twice.
  if (conv.size() > keep) out.push_back(conv.back());
  // Index 0 is skipped so that the prompt keeps its full length; further leading system messages
  // are cut like the rest.
  for (size_t i = 1; i < out.size(); ++i) out[i].content = clamp(out[i].content, max_chars);
  return out;
}

std::string summarizeSteps(const std::vector<StepTrace>& steps) {
  if (steps.empty()) return "(no tools were run)";
  std::string out;
  for (size_t i = 0; i < steps.size(); ++i) {
    if (i > 0) out += "\n";
    out += "- " + steps[i].tool;
    if (!steps[i].error.empty()) out += " (error: " + steps[i].error + ")";
  }
  return out;
}

std::string stepArgPath(const Args& args) {
  for (const char* key : {"path", "query", "cwd"}) {
    auto it = args.find(key);
    // The type check has to come before get_ref, which needs a string; a number under "path" just
    // moves the search on to "query".
    if (it == args.end() || !it->second.is_string()) continue;
    const auto& text = it->second.get_ref<const std::string&>();
    if (!core::TrimSpace(text).empty()) return text;
  }
  return "";
}

std::string clamp(std::string_view text, int max_chars) {
  if (max_chars < 0) max_chars = 0;
  // Counts code points, not bytes, so accented text is not cut early. The mark is added on top, so
  // a cut text ends up longer than max_chars.
  if (core::RuneCount(text) <= static_cast<size_t>(max_chars)) return std::string(text);
  return core::CutRunes(text, static_cast<size_t>(max_chars)) + std::string(kTruncationMark);
}

}  // namespace agentloop
