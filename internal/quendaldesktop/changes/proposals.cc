/*
 * Reads file proposals out of free text line by line, and lists the differences between two texts
 * from a table of common subsequence lengths. The parser skips whatever is neither a header nor a
 * header's block. The differ fills its table from the ends of both texts, then walks it from the
 * start, so lines come out in reading order.
 */
#include "internal/quendaldesktop/changes/proposals.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstdint>

#include "internal/shared/core/strings.h"

namespace changes {
namespace {

const RE2& headerRE() {
  // Compiled on first use and never freed, so no destructor runs at exit. The lazy path group
  // still stretches to the last parenthesised word, because the match must reach the line's end.
  static const RE2* re =
      new RE2(R"(^===\s*FILE:\s*(.+?)\s*\((created|modified|deleted)\)\s*===\s*$)");
  return *re;
}

bool IsOpeningFence(std::string_view trimmed) { return trimmed.starts_with("```"); }

}  // namespace

std::vector<proposedFile> ParseProposals(std::string_view text) {
  std::string normalized = core::ReplaceAll(text, "\r\n", "\n");
  std::vector<std::string> lines = core::Split(normalized, "\n");
  std::vector<proposedFile> out;
  size_t i = 0;
  while (i < lines.size()) {
    std::string_view line = core::TrimSpace(lines[i]);
    std::string path, change_type;
    if (!RE2::FullMatch(re2::StringPiece(line.data(), line.size()), headerRE(), &path,
                        &change_type)) {
      ++i;
      continue;
    }
    proposedFile p;
    p.path = core::TrimSpaceCopy(path);
    p.change_type = change_type;
    // j looks ahead over blank lines while i stays on the header, so a header without a block
    // gives up no lines.
    size_t j = i + 1;
    while (j < lines.size() && core::TrimSpace(lines[j]).empty()) ++j;
    if (j < lines.size() && IsOpeningFence(core::TrimSpace(lines[j]))) {
      // The block is consumed whole: a header inside it is content.
      size_t k = j + 1;
      std::vector<std::string> body;
      while (k < lines.size() && core::TrimSpace(lines[k]) != "```") body.push_back(lines[k++]);
      // No newline follows the last line: a block holding just the line x gives "x".
      p.content = core::Join(body, "\n");
      i = k + 1;  // past the closing fence, or past the end without one
    } else {
      i = i + 1;  // the next line may itself be a header
    }
    out.push_back(std::move(p));
  }
  return out;
}

std::vector<std::string> splitLines(std::string_view text) {
  if (text.empty()) return {};
  return core::Split(core::ReplaceAll(text, "\r\n", "\n"), "\n");
}

std::string UnifiedDiff(std::string_view before, std::string_view after) {
  if (before == after) return "";
  std::vector<std::string> a = splitLines(before);
  std::vector<std::string> b = splitLines(after);
  const size_t n = a.size(), m = b.size();
  if (n > maxDiffLines || m > maxDiffLines) return std::string(kDiffTooLarge);

  // Longest common subsequence of the suffixes; counts fit 16 bits under
  // the line cap.
  const size_t w = m + 1;
  // L[i * w + j] is the common length of a from i and b from j. The extra last row and column stay
  // 0 as the base. At the cap this is 2001 * 2001 cells, about 8 MB.
  std::vector<uint16_t> L((n + 1) * w, 0);
  for (size_t i = n; i-- > 0;) {
    for (size_t j = m; j-- > 0;) {
      L[i * w + j] = a[i] == b[j] ? L[(i + 1) * w + j + 1] + 1
                                  : std::max(L[(i + 1) * w + j], L[i * w + j + 1]);
    }
  }

  std::string out;
  size_t i = 0, j = 0;
  auto emit = [&out](std::string_view mark, const std::string& line) {
    out.append(mark);
    out.append(line);
    out.push_back('\n');
  };
  while (i < n && j < m) {
    if (a[i] == b[j]) {
      emit("  ", a[i]);
      ++i;
      ++j;
    } else if (L[(i + 1) * w + j] < L[i * w + j + 1]) {
      // For a, c against a, b, c: at c and b, dropping c leaves 0 common lines and adding b leaves
      // 1, so b is added.
      emit("+ ", b[j++]);
    } else {  // a tie lists the removal first
      emit("- ", a[i++]);
    }
  }
  for (; i < n; ++i) emit("- ", a[i]);
  for (; j < m; ++j) emit("+ ", b[j]);
  return out;
}

}  // namespace changes
