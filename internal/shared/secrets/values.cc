#include <algorithm>

#include "internal/shared/core/strings.h"
#include "internal/shared/secrets/secrets.h"

namespace secrets {
namespace {

bool WordByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The occurrence at `at` is not part of a longer word: a value that starts
// (ends) with a word character has none right before (after) it.
bool StandsWhole(std::string_view text, size_t at, std::string_view value) {
  if (at > 0 && WordByte(value.front()) && WordByte(text[at - 1])) return false;
  size_t end = at + value.size();
  if (end < text.size() && WordByte(value.back()) && WordByte(text[end])) return false;
  return true;
}

// The alphabet of credentials (base64, base64url, the token68 of HTTP), as
// the forms read them.
bool TokenByte(char c) {
  return WordByte(c) || c == '-' || c == '.' || c == '~' || c == '+' || c == '/' || c == '=';
}

// Where the token that an occurrence of a value begins ends: a value may be
// only the start of a longer key (a prefix that was shortened, or one that
// grew), and the tail of a key is as secret as its start. A full stop that
// ends a sentence is not the token's.
size_t TokenEnd(std::string_view text, size_t at, std::string_view value) {
  size_t end = at + value.size();
  if (at > 0 && WordByte(value.front()) && WordByte(text[at - 1])) return end;
  size_t e = end;
  while (e < text.size() && TokenByte(text[e])) ++e;
  while (e > end && text[e - 1] == '.') --e;
  return e;
}

std::string ReplaceValue(std::string_view text, std::string_view value, std::string_view mask) {
  const bool anywhere = value.size() >= kAnywhereValueLen;
  std::string out;
  size_t copied = 0;
  for (size_t at = text.find(value); at != std::string_view::npos; at = text.find(value, at)) {
    if (!anywhere && !StandsWhole(text, at, value)) {
      ++at;
      continue;
    }
    out.append(text.substr(copied, at - copied));
    out += mask;
    at = TokenEnd(text, at, value);
    copied = at;
  }
  if (copied == 0) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

}  // namespace

std::string MaskValues(std::string_view text, std::span<const std::string> values,
                       std::string_view mask) {
  std::vector<std::string_view> vs;
  for (const auto& v : values) {
    std::string_view t = core::TrimSpace(v);
    if (t.size() >= kMinValueLen && t != kMask && t != mask) vs.push_back(t);
  }
  // Longer values first, so one that holds another is masked whole.
  std::ranges::sort(vs, [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
  vs.erase(std::unique(vs.begin(), vs.end()), vs.end());
  std::string out(text);
  for (std::string_view v : vs) out = ReplaceValue(out, v, mask);
  return out;
}

std::string MaskKeepingEnds(std::string_view value, size_t reveal_from) {
  std::string_view v = core::TrimSpace(value);
  if (v.empty()) return "";
  if (v.size() < reveal_from) return std::string(kMask);
  std::string out(v.substr(0, 3));
  out += kMask;
  out += v.substr(v.size() - 4);
  return out;
}

}  // namespace secrets
