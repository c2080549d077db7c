/*
 * Decides whether relative paths are taken by comma-separated glob lists. A list is split at its
 * top-level commas and each piece is brace-expanded into plain patterns; matchesGlob then tries a
 * pattern on the whole path and on its base name. Below that, wildcardMatch consumes the pattern
 * chunk by chunk, a chunk being the text between two stars. No state is kept between calls, and
 * returned string_views point into the caller's text, which must outlive them.
 */
#include "internal/quendaldesktop/files/glob.h"

#include "internal/quendaldesktop/files/fsutil.h"
#include "internal/shared/core/strings.h"

namespace files {
namespace {

// kBad is kept apart from kNoMatch because a mismatch lets a star try further on, while a syntax
// error ends the whole match.
enum class ChunkResult { kMatch, kNoMatch, kBad };

// Splits off the leading stars and the text up to the next unescaped star
// outside a class.
void ScanChunk(std::string_view& pattern, bool& star, std::string_view& chunk) {
  // Consecutive stars count as one. "a*b?c" gives first "a" without a star, leaving "*b?c", then
  // "b?c" with one.
  star = false;
  while (!pattern.empty() && pattern[0] == '*') {
    pattern.remove_prefix(1);
    star = true;
  }
  bool in_range = false;
  size_t i = 0;
  for (; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '\\') {
      // The escaped byte is stepped over, so "\*" stays inside the chunk. A lone final backslash
      // stays too, for MatchChunk to report.
      if (i + 1 < pattern.size()) ++i;
    } else if (c == '[') {
      in_range = true;
    } else if (c == ']') {
      in_range = false;
    } else if (c == '*' && !in_range) {
      break;
    }
  }
  chunk = pattern.substr(0, i);
  pattern.remove_prefix(i);
}

// One (possibly escaped) character of a class.
bool GetEsc(std::string_view& chunk, char32_t& r) {
  // A bare "-" or "]" cannot be a class member, which makes "[-x]" and "[]a]" malformed.
  if (chunk.empty() || chunk[0] == '-' || chunk[0] == ']') return false;
  if (chunk[0] == '\\') {
    chunk.remove_prefix(1);
    if (chunk.empty()) return false;
  }
  core::DecodedRune d = core::DecodeRune(chunk, 0);
  // Size 1 marks a byte that does not decode; a genuine U+FFFD takes three bytes in UTF-8.
  if (d.rune == 0xFFFD && d.size == 1) return false;
  r = d.rune;
  chunk.remove_prefix(static_cast<size_t>(d.size));
  // At least the closing "]" must still follow, so running out here means an unclosed class. It
  // also lets the caller look at chunk[0] right after a success.
  return !chunk.empty();
}

// Matches chunk against the beginning of s; on a match `rest` is what is
// left of s. Syntax errors are found even after a mismatch.
ChunkResult MatchChunk(std::string_view chunk, std::string_view s, std::string_view& rest) {
  // Once set, `s` is no longer read and the loop only parses the pattern. While it is unset, `s`
  // is non-empty inside the switch, so s[0] may be read.
  bool failed = false;
  while (!chunk.empty()) {
    if (!failed && s.empty()) failed = true;
    switch (chunk[0]) {
      case '[': {
        char32_t r = 0;
        if (!failed) {
          core::DecodedRune d = core::DecodeRune(s, 0);
          r = d.rune;
          s.remove_prefix(static_cast<size_t>(d.size));
        }
        chunk.remove_prefix(1);
        bool negated = false;
        if (!chunk.empty() && chunk[0] == '^') {
          negated = true;
          chunk.remove_prefix(1);
        }
        bool match = false;
        int nrange = 0;
        while (true) {
          if (!chunk.empty() && chunk[0] == ']' && nrange > 0) {
            chunk.remove_prefix(1);
            break;
          }
          char32_t lo, hi;
          if (!GetEsc(chunk, lo)) return ChunkResult::kBad;
          hi = lo;
          if (chunk[0] == '-') {
            chunk.remove_prefix(1);
            if (!GetEsc(chunk, hi)) return ChunkResult::kBad;
          }
          if (lo <= r && r <= hi) match = true;
          ++nrange;
        }
        // "[^c]" on "c" has both flags true and fails; "[c]" on "x" has both false and fails as
        // well.
        if (match == negated) failed = true;
        break;
      }
      case '?':
        if (!failed) {
          if (s[0] == '/') failed = true;
          // A whole character is taken, so one "?" covers all three bytes of "☺".
          core::DecodedRune d = core::DecodeRune(s, 0);
          s.remove_prefix(static_cast<size_t>(d.size));
        }
        chunk.remove_prefix(1);
        break;
      case '\\':
        chunk.remove_prefix(1);
        if (chunk.empty()) return ChunkResult::kBad;
        [[fallthrough]];
      default:
        if (!failed) {
          if (chunk[0] != s[0]) failed = true;
          s.remove_prefix(1);
        }
        chunk.remove_prefix(1);
        break;
    }
  }
  if (failed) return ChunkResult::kNoMatch;
  rest = s;
  return ChunkResult::kMatch;
}

std::string_view BaseOf(std::string_view p) {
  size_t i = p.rfind('/');
  return i == std::string_view::npos ? p : p.substr(i + 1);
}

}  // namespace

bool wildcardMatch(std::string_view pattern, std::string_view name) {
  while (!pattern.empty()) {
    bool star;
    std::string_view chunk;
    ScanChunk(pattern, star, chunk);
    // An empty chunk after a star means the pattern is used up, as ScanChunk stops only at a
    // further star or the end.
    if (star && chunk.empty()) {
      // A trailing star matches the rest unless it holds a "/".
      return name.find('/') == std::string_view::npos;
    }
    std::string_view t;
    ChunkResult r = MatchChunk(chunk, name, t);
    // The last chunk must also use up the name. For "*x" on "xxx" the match at the start leaves
    // "xx", so the loop below moves on until nothing is left.
    if (r == ChunkResult::kMatch && (t.empty() || !pattern.empty())) {
      name = t;
      continue;
    }
    if (r == ChunkResult::kBad) return false;
    bool advanced = false;
    if (star) {
      // Try the chunk further on; a star never crosses "/".
      for (size_t i = 0; i < name.size() && name[i] != '/'; ++i) {
        // Starts at i + 1 because offset 0 was tried above; the loop condition checks the byte the
        // star would swallow.
        ChunkResult r2 = MatchChunk(chunk, name.substr(i + 1), t);
        if (r2 == ChunkResult::kMatch) {
          if (pattern.empty() && !t.empty()) continue;
          name = t;
          advanced = true;
          break;
        }
        if (r2 == ChunkResult::kBad) return false;
      }
    }
    if (advanced) continue;
    return false;
  }
  return name.empty();
}

std::vector<std::string> expandBracePattern(std::string_view pattern) {
  size_t open = pattern.find('{');
  // The first "}" closes the group, even when another "{" came before it.
  size_t close = open == std::string_view::npos ? open : pattern.find('}', open + 1);
  if (close == std::string_view::npos) return {std::string(pattern)};
  std::string_view prefix = pattern.substr(0, open);
  std::string_view inner = pattern.substr(open + 1, close - open - 1);
  std::string_view suffix = pattern.substr(close + 1);
  std::vector<std::string> out;
  for (const auto& alt : core::Split(inner, ",")) {
    std::string_view a = core::TrimSpace(alt);
    if (a.empty()) continue;
    std::string joined = std::string(prefix) + std::string(a) + std::string(suffix);
    // Each round drops one pair of braces, so the recursion ends. "{a,b}/{c,d}" first gives
    // "a/{c,d}" and "b/{c,d}", then four patterns.
    for (auto& e : expandBracePattern(joined)) out.push_back(std::move(e));
  }
  if (out.empty()) return {std::string(pattern)};
  return out;
}

std::vector<std::string_view> splitTopLevelCommas(std::string_view list) {
  std::vector<std::string_view> out;
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    char c = list[i];
    if (c == '{') {
      ++depth;
    } else if (c == '}') {
      if (depth > 0) --depth;
    } else if (c == ',' && depth == 0) {
      out.push_back(list.substr(start, i - start));
      start = i + 1;
    }
  }
  out.push_back(list.substr(start));
  return out;
}

std::vector<std::string> splitPatterns(std::string_view list) {
  std::vector<std::string> out;
  if (core::TrimSpace(list).empty()) return out;
  for (std::string_view piece : splitTopLevelCommas(list)) {
    piece = core::TrimSpace(piece);
    if (piece.empty()) continue;
    for (auto& e : expandBracePattern(piece)) out.push_back(std::move(e));
  }
  return out;
}

bool matchesGlob(std::string_view pattern, std::string_view rel) {
  std::vector<std::string> expanded = expandBracePattern(pattern);
  // A single expansion equal to the pattern means nothing is left to expand. The comparison is
  // needed because "{a}" also yields just one, "a".
  if (expanded.size() != 1 || expanded[0] != pattern) {
    for (const auto& e : expanded) {
      if (matchesGlob(e, rel)) return true;
    }
    return false;
  }
  std::string_view p = core::TrimSpace(pattern);
  if (p.empty()) return false;
  std::string_view base = BaseOf(rel);
  if (rel == p || wildcardMatch(p, rel) || wildcardMatch(p, base)) return true;
  if (p.starts_with("**/") && wildcardMatch(p.substr(3), base)) return true;
  if (p.ends_with("/**")) {
    // The prefix is compared as literal text, wildcards included.
    std::string_view prefix = p.substr(0, p.size() - 3);
    if (rel == prefix ||
        (rel.size() > prefix.size() && rel.starts_with(prefix) && rel[prefix.size()] == '/')) {
      return true;
    }
  }
  return false;
}

bool matchesAnyGlob(const std::vector<std::string>& patterns, std::string_view rel) {
  for (const auto& p : patterns) {
    if (matchesGlob(p, rel)) return true;
  }
  return false;
}

bool pathMatchesFilters(std::string_view rel, std::string_view include, std::string_view exclude,
                        const std::vector<std::string>& extra_exclude) {
  std::vector<std::string> inc = splitPatterns(include);
  // A list of nothing but blanks and commas has no patterns and so lets every path through. The
  // excludes come afterwards and override an include.
  if (!inc.empty() && !matchesAnyGlob(inc, rel)) return false;
  if (matchesAnyGlob(splitPatterns(exclude), rel)) return false;
  if (matchesAnyGlob(extra_exclude, rel)) return false;
  return true;
}

std::vector<std::string> loadGitignorePatterns(const std::string& root) {
  std::vector<std::string> out;
  // Only the first 1 MiB counts.
  auto data = ReadConfined(root, ".gitignore", 1 << 20);
  if (!data) return out;
  for (const auto& line : core::Split(*data, "\n")) {
    std::string_view l = core::TrimSpace(line);
    // Negated lines are dropped, not applied: after "*.log", a "!keep.log" does not bring keep.log
    // back.
    if (l.empty() || l[0] == '#' || l[0] == '!') continue;
    // Relative paths have no leading slash. Without it "/dist" becomes "dist", which matchesGlob
    // also tries on base names at any depth.
    if (l[0] == '/') l.remove_prefix(1);
    if (!l.empty()) out.emplace_back(l);
  }
  return out;
}

}  // namespace files
