/*
 * Turns a thread's record into one Markdown text. BuildThreadMemory writes a fixed opening and the
 * goal, takes short lists from four helpers, has AppendSection print them as sections, and closes
 * with the status. Three helpers share NewestItems and differ in the callback that picks a line
 * from a message; the path helper walks by itself, as one message can give several paths. The
 * final clampBlock bounds the size, so what stands last is lost first.
 */
#include "internal/quendaldesktop/docs/memory.h"

#include <algorithm>
#include <set>

#include "internal/shared/core/strings.h"

namespace docs {
namespace {

// Three bytes in UTF-8, added after the cut: a text clamped to n bytes can end up n + 3 bytes
// long.
constexpr std::string_view kEllipsis = "…";

std::string Trimmed(std::string_view s) { return core::TrimSpaceCopy(s); }

// Walks newest to oldest, takes up to `limit` items, gives them oldest first
// without blanks and repeats.
template <typename Pick>
std::vector<std::string> NewestItems(const Session& record, size_t limit, Pick pick) {
  std::vector<std::string> items;
  for (auto it = record.messages.rbegin(); it != record.messages.rend(); ++it) {
    if (items.size() >= limit) break;
    std::string item = pick(*it);
    // An empty pick means "skip this message" and does not count toward the limit.
    if (!item.empty()) items.push_back(std::move(item));
  }
  std::reverse(items.begin(), items.end());
  // Repeats are dropped after the limit was applied, so they use up places: of B, A, B taken at
  // limit 3, two lines remain and no older message fills the gap.
  return dedupePreserveOrder(items);
}

std::vector<std::string> recentUserIntents(const Session& record) {
  return NewestItems(record, maxThreadIntentItems, [](const Message& m) {
    if (Trimmed(m.role) != "user" || Trimmed(m.kind) == "seed") return std::string();
    return clampLine(m.content, maxThreadMessagePreview);
  });
}

std::vector<std::string> recentAssistantOutcomes(const Session& record) {
  return NewestItems(record, maxThreadOutcomeItems, [](const Message& m) {
    if (Trimmed(m.role) != "assistant" || core::TrimSpace(m.content).empty()) {
      return std::string();
    }
    std::string text = clampLine(m.content, maxThreadMessagePreview);
    std::string kind = Trimmed(m.kind);
    // These three kinds count by themselves; a reply of another kind needs at least one tool step
    // to be an outcome.
    if (kind == "goal_done") return "Finished goal: " + text;
    if (kind == "subtask_done") return "Finished subtask: " + text;
    if (kind == "error") return "Latest failure state: " + text;
    if (m.tool_steps.empty()) return std::string();
    return text;
  });
}

std::vector<std::string> recentConfirmedPaths(const Session& record) {
  std::vector<std::string> paths;
  std::set<std::string> seen;
  for (auto it = record.messages.rbegin(); it != record.messages.rend(); ++it) {
    for (const auto& step : it->tool_steps) {
      if (paths.size() >= maxThreadPathItems) break;
      std::string path = Trimmed(step.path);
      // A failed step is refused before the insert, so its path is not marked as seen and an older
      // successful step can still list it.
      if (!step.ok || path.empty() || !seen.insert(path).second) continue;
      paths.push_back(std::move(path));
    }
    if (paths.size() >= maxThreadPathItems) break;
  }
  // Recency chose which paths stay; the sort just fixes their order in the text.
  std::sort(paths.begin(), paths.end());
  return paths;
}

std::vector<std::string> recentRetryNotes(const Session& record) {
  static constexpr std::string_view kMarkers[] = {"not found", "does not exist", "missing path",
                                                  "narrower retry", "re-scout"};
  // Most replies hold no marker and a long thread is scanned whole on every
  // save: lower-cased into one reused buffer, copied only on a match.
  std::string lower;
  return NewestItems(record, maxThreadRetryItems, [&lower](const Message& m) {
    if (core::TrimSpace(m.role) != "assistant") return std::string();
    std::string_view content = core::TrimSpace(m.content);
    lower.assign(content);
    // Folds ASCII letters alone, which is enough for the markers and leaves the bytes of
    // multi-byte characters as they are.
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    }
    for (auto marker : kMarkers) {
      if (lower.find(marker) != std::string::npos) {
        return clampLine(content, maxThreadMessagePreview);
      }
    }
    return std::string();
  });
}

void AppendSection(std::string& out, std::string_view heading,
                   const std::vector<std::string>& items) {
  if (items.empty()) return;
  out += "\n## ";
  out += heading;
  out += "\n";
  for (const auto& item : items) {
    out += "- ";
    out += item;
    out += "\n";
  }
}

}  // namespace

std::string clampLine(std::string_view text, size_t n) {
  std::string line = core::Join(core::Fields(text), " ");
  if (n > 0 && line.size() > n) {
    line.resize(n);
    line += kEllipsis;
  }
  return line;
}

std::string clampBlock(std::string_view text, size_t n) {
  std::string block = Trimmed(text);
  if (n > 0 && block.size() > n) {
    // The view reads block's own bytes, so Trimmed has to build its new string before block is
    // overwritten.
    block = Trimmed(std::string_view(block).substr(0, n));
    block += kEllipsis;
  }
  return block;
}

std::vector<std::string> dedupePreserveOrder(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& item : items) {
    std::string t = Trimmed(item);
    if (t.empty() || !seen.insert(t).second) continue;
    out.push_back(std::move(t));
  }
  return out;
}

std::string BuildThreadMemory(const Session& record) {
  std::string out =
      "# Thread memory\n"
      "This thread is happening inside Zorvak Tidewell. Use this as compact session memory, not "
      "as a substitute for reading files.\n";
  if (!core::TrimSpace(record.goal).empty()) {
    out += "\n## Goal\n- " + clampLine(record.goal, maxThreadGoalLine) + "\n";
  }
  AppendSection(out, "Latest user intent", recentUserIntents(record));
  AppendSection(out, "Confirmed outcomes", recentAssistantOutcomes(record));
  AppendSection(out, "Confirmed paths touched in this thread", recentConfirmedPaths(record));
  AppendSection(out, "Avoid repeating these mistakes", recentRetryNotes(record));
  if (!record.status.empty()) out += "\n## Session state\n- status: " + record.status + "\n";
  // Also drops the newline that ends the last section. Paths are not clamped one by one, so long
  // ones can push the status out here.
  return clampBlock(out, MaxThreadMemoryChars);
}

}  // namespace docs
