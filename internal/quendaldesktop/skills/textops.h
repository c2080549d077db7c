// Line-oriented text transformations of the hygiene skills. Pure functions
// over one file's content: lines split on "\n" alone (a carriage return stays
// on its line) and joined with "\n". Each returns the new content and
// whether it reports a change.
#pragma once

#include <cstdint>
#include <string_view>

#include "internal/quendaldesktop/skills/framework.h"

namespace re2 {
class RE2;
}

namespace skills {

TransformResult trimTrailingWhitespace(std::string_view content);
TransformResult normalizeLineEndings(std::string_view content);
TransformResult collapseBlankLines(std::string_view content, int64_t max_blank);
TransformResult dedupeConsecutiveLines(std::string_view content);
TransformResult sortLines(std::string_view content, bool skip_blanks);
TransformResult deleteLinesMatching(std::string_view content, const re2::RE2& re);
TransformResult insertLineAt(std::string_view content, int64_t line, std::string_view text);
TransformResult replaceLineRange(std::string_view content, int64_t first, int64_t last,
                                 std::string_view replacement);

}  // namespace skills
