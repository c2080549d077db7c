/*
 * Turns a free-form model reply into a tool call, or judges by its wording what a reply without a
 * call looks like. ParseAction drives the first half: fence lines are dropped, a byte scan cuts
 * out the top-level brace groups, and each is decoded in turn until one names a tool. Arguments
 * pass through canonicalJson, so equal calls compare equal however the model ordered their keys.
 * The heuristics are plain substring tests on lowercased text, independent of one another and of
 * any shared state.
 */
#include "internal/shared/agentloop/parse.h"

#include <initializer_list>
#include <map>

#include "internal/shared/core/strings.h"
#include "internal/shared/core/unicase.h"

namespace agentloop {
namespace {

// Matches anywhere in the text, with no word boundaries, so "file" is also found inside "profile".
bool containsAny(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (auto n : needles) {
    if (text.find(n) != std::string_view::npos) return true;
  }
  return false;
}

// The result points into obj, so it lives no longer than obj does; null means the key is absent.
// Keys compare case-sensitively.
const jsonutil::Json* member(const jsonutil::Json& obj, std::string_view key) {
  auto it = obj.find(std::string(key));
  return it == obj.end() ? nullptr : &*it;
}

}  // namespace

jsonutil::Json canonicalJson(const jsonutil::Json& v) {
  if (v.is_object()) {
    // Holds pointers into v, so values are copied once, by the recursive call, after the map has
    // put the keys in order.
    std::map<std::string, const jsonutil::Json*> sorted;
    for (auto it = v.begin(); it != v.end(); ++it) sorted[it.key()] = &it.value();
    jsonutil::Json out = jsonutil::Json::object();
    for (const auto& [k, e] : sorted) out[k] = canonicalJson(*e);
    return out;
  }
  if (v.is_array()) {
    jsonutil::Json out = jsonutil::Json::array();
    for (const auto& e : v) out.push_back(canonicalJson(e));
    return out;
  }
  // An integer 3 becomes 3.0; integers beyond 2^53 are rounded to the nearest double.
  if (v.is_number()) return jsonutil::Json(v.get<double>());
  return v;
}

std::string stripCodeFences(std::string_view text) {
  // Without a fence the text comes back untouched, with no line break added at the end.
  if (text.find("```") == std::string_view::npos) return std::string(text);
  std::string out;
  // Each kept line gets a line break, even a last line that had none, hence the one extra byte.
  out.reserve(text.size() + 1);
  for (const auto& line : core::Split(text, "\n")) {
    // Trimming first lets indented fences match. Whatever else stands on a fence line goes with
    // it.
    if (core::TrimSpace(line).starts_with("```")) continue;
    out += line;
    out += '\n';
  }
  return out;
}

// Tracks brace depth and string state in one pass. In {"a":{}} {"b":1} the depth runs 1, 2, 1, 0
// and closes the first candidate at byte 7; the second starts at byte 9. An object still open at
// the end yields nothing.
std::vector<std::string> jsonObjectCandidates(std::string_view reply) {
  std::string text = stripCodeFences(reply);
  std::vector<std::string> out;
  int depth = 0;
  size_t start = 0;
  bool in_string = false;
  bool escape = false;
  // Only ASCII characters steer the scan, and in UTF-8 no byte of a longer
  // character is ASCII, so walking bytes matches walking code points.
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Must come before the quote test, or an escaped quote would end the string early.
    if (escape) {
      escape = false;
      continue;
    }
    if (in_string && c == '\\') {
      escape = true;
      continue;
    }
    // Quotes count in prose too, so an unpaired one before an object makes its braces look like
    // string content.
    if (c == '"') {
      in_string = !in_string;
      continue;
    }
    if (in_string) continue;
    if (c == '{') {
      // Inner braces leave start alone, so a nested object is never a candidate of its own.
      if (depth == 0) start = i;
      ++depth;
    } else if (c == '}' && depth > 0) {
      --depth;
      if (depth == 0) out.push_back(text.substr(start, i - start + 1));
    }
  }
  return out;
}

std::optional<Action> decodeAction(std::string_view candidate) {
  auto parsed = jsonutil::Parse(candidate);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const jsonutil::Json& obj = *parsed;

  std::string name;
  // Key order is precedence: the first key holding a non-blank string wins, so a blank "tool"
  // falls through to "name".
  for (const char* key : {"tool", "name", "action", "tool_name"}) {
    const auto* v = member(obj, key);
    if (!v || !v->is_string()) continue;
    const auto& text = v->get_ref<const std::string&>();
    if (core::TrimSpace(text).empty()) continue;
    name = core::TrimSpaceCopy(text);
    break;
  }
  if (name.empty()) return std::nullopt;

  Action action{std::move(name), {}};
  for (const char* key : {"args", "arguments", "input", "parameters"}) {
    const auto* v = member(obj, key);
    // A value of another type, such as arguments sent as text, is passed over for the next key. If
    // none holds an object, args stays empty and the call still counts.
    if (!v || !v->is_object()) continue;
    for (auto it = v->begin(); it != v->end(); ++it) {
      action.args[it.key()] = canonicalJson(it.value());
    }
    break;
  }
  return action;
}

std::optional<Action> ParseAction(std::string_view reply) {
  if (core::TrimSpace(reply).empty()) return std::nullopt;
  for (const auto& candidate : jsonObjectCandidates(core::TrimSpace(reply))) {
    // An object that names no tool doesn't end the search; the next candidate gets its turn.
    if (auto action = decodeAction(candidate)) return action;
  }
  return std::nullopt;
}

bool looksLikeDeferral(std::string_view reply) {
  // The phrases are compared with lowercased text, so new ones must be written in lower case.
  std::string lower = core::ToLower(reply);
  return containsAny(lower, {"i will read",    "i'll read",      "let me read",    "i will open",
                             "i'll open",      "let me open",    "i will check",   "i'll check",
                             "let me check",   "i need to read", "first, i need",  "first i need",
                             "i will propose", "i'll propose",   "let me propose", "i will look",
                             "i'll look",      "let me look",    "i will inspect", "let me inspect",
                             "i will list",    "i'll list",      "let me list",    "i will search",
                             "let me search",  "let me do that", "i'll do that",   "i will now",
                             "i'll now",       "i am going to",  "i'm going to"});
}

bool looksLikeToolCallAttempt(std::string_view reply) {
  // Fences go first, so a reply made of nothing but fence lines counts as empty.
  std::string lower = core::ToLower(core::TrimSpace(stripCodeFences(reply)));
  if (lower.empty()) return false;
  // Looks for quoted keys without parsing, so a valid call matches too; the answer means a failed
  // attempt just when ParseAction has found no call.
  if (containsAny(lower, {"\"tool\"", "\"tool_name\"", "\"action\""})) return true;
  // "name" is common in ordinary JSON, so it counts only together with "arguments".
  return core::Contains(lower, "\"name\"") && core::Contains(lower, "\"arguments\"");
}

bool looksLikeProceduralPlan(std::string_view reply) {
  std::string lower = core::ToLower(core::TrimSpace(reply));
  if (lower.empty()) return false;
  return containsAny(lower, {"step 1", "step 2", "we'll use the", "we will use the",
                             "after receiving the", "based on the observation"});
}

bool LooksLikeWorkspaceQuestion(std::string_view text) {
  std::string_view trimmed = core::TrimSpace(text);
  // Counts bytes after trimming: "where is x?" has 11 and is turned down.
  if (trimmed.size() < 12) return false;
  std::string lower = core::ToLower(trimmed);
  // Checked before the keywords, so "Thank you for the code" is no question despite "code".
  if (lower.starts_with("thanks") || lower.starts_with("thank you")) return false;
  if (containsAny(trimmed, {"/", ".go", ".ts", ".tsx", ".yaml", ".yml"})) return true;
  return containsAny(lower, {"file",
                             "files",
                             "code",
                             "codebase",
                             "repo",
                             "repository",
                             "workspace",
                             "function",
                             "class",
                             "module",
                             "package",
                             "import",
                             "error",
                             "bug",
                             "kubectl",
                             "kubernetes",
                             "deploy",
                             "config",
                             "grep",
                             "search",
                             "where is",
                             "how does",
                             "what is",
                             "explain",
                             "read ",
                             "in this project",
                             "in the workspace",
                             "this project",
                             "storage class",
                             "persistent volume"});
}

}  // namespace agentloop
