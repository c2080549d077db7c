#include "internal/quendaldesktop/skills/textops.h"

#include <re2/re2.h>

#include <algorithm>

#include "internal/shared/core/strings.h"

namespace skills {
namespace {

TransformResult Same(std::string_view content) { return {std::string(content), false}; }

}  // namespace

TransformResult trimTrailingWhitespace(std::string_view content) {
  std::vector<std::string_view> lines = splitLines(content);
  bool changed = false;
  for (auto& l : lines) {
    std::string_view t = core::TrimRightChars(l, " \t");
    if (t.size() != l.size()) {
      l = t;
      changed = true;
    }
  }
  if (!changed) return Same(content);
  return {joinLines(lines), true};
}

TransformResult normalizeLineEndings(std::string_view content) {
  if (content.find('\r') == std::string_view::npos) return Same(content);
  std::string out = core::ReplaceAll(content, "\r\n", "\n");
  std::replace(out.begin(), out.end(), '\r', '\n');
  return {std::move(out), true};
}

TransformResult collapseBlankLines(std::string_view content, int64_t max_blank) {
  if (max_blank <= 0) max_blank = 1;
  std::vector<std::string_view> kept;
  bool changed = false;
  int64_t run = 0;
  for (std::string_view l : splitLines(content)) {
    if (!isBlank(l)) {
      run = 0;
      kept.push_back(l);
    } else if (++run <= max_blank) {
      kept.push_back(l);
    } else {
      changed = true;
    }
  }
  if (!changed) return Same(content);
  return {joinLines(kept), true};
}

TransformResult dedupeConsecutiveLines(std::string_view content) {
  std::vector<std::string_view> lines = splitLines(content);
  if (lines.size() == 1) return Same(content);
  std::vector<std::string_view> kept{lines[0]};
  for (size_t i = 1; i < lines.size(); ++i) {
    if (lines[i] != lines[i - 1]) kept.push_back(lines[i]);
  }
  if (kept.size() == lines.size()) return Same(content);
  return {joinLines(kept), true};
}

TransformResult sortLines(std::string_view content, bool skip_blanks) {
  std::vector<std::string_view> lines = splitLines(content);
  std::vector<std::string_view> blanks;
  if (skip_blanks) {
    std::vector<std::string_view> rest;
    for (auto l : lines) (isBlank(l) ? blanks : rest).push_back(l);
    lines = std::move(rest);
  }
  // string_view compares bytes as unsigned characters: no locale, no folding.
  std::sort(lines.begin(), lines.end());
  lines.insert(lines.end(), blanks.begin(), blanks.end());
  std::string out = joinLines(lines);
  bool changed = out != content;
  return {std::move(out), changed};
}

TransformResult deleteLinesMatching(std::string_view content, const re2::RE2& re) {
  std::vector<std::string_view> kept;
  bool changed = false;
  for (std::string_view l : splitLines(content)) {
    if (RE2::PartialMatch(re2::StringPiece(l.data(), l.size()), re)) {
      changed = true;
    } else {
      kept.push_back(l);
    }
  }
  if (!changed) return Same(content);
  return {joinLines(kept), true};
}

TransformResult insertLineAt(std::string_view content, int64_t line, std::string_view text) {
  if (line <= 0) return Same(content);
  std::vector<std::string_view> lines = splitLines(content);
  int64_t n = static_cast<int64_t>(lines.size());
  if (line > n + 1) line = n + 1;
  lines.insert(lines.begin() + (line - 1), text);
  return {joinLines(lines), true};
}

TransformResult replaceLineRange(std::string_view content, int64_t first, int64_t last,
                                 std::string_view replacement) {
  if (first <= 0 || last < first) return Same(content);
  std::vector<std::string_view> lines = splitLines(content);
  int64_t n = static_cast<int64_t>(lines.size());
  if (first > n) return Same(content);
  if (last > n) last = n;
  std::vector<std::string_view> out(lines.begin(), lines.begin() + (first - 1));
  for (auto r : splitLines(core::TrimSpace(replacement))) out.push_back(r);
  out.insert(out.end(), lines.begin() + last, lines.end());
  return {joinLines(out), true};
}

}  // namespace skills
