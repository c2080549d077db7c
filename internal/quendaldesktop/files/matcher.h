// The matching rules of content search and replace: query validation, the
// hits in one line, literal replacement with the preserve-case rule. Knows
// nothing of files, processes or HTTP. The regular-expression engine stays
// behind the pimpl.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/shared/core/error.h"

namespace files {

// One hit in a line.
struct lineHit {
  int column = 0;    // 1-based, in characters (code points) of the line
  std::string text;  // the hit as it stands in the line
  size_t start = 0;  // byte offsets in the line
  size_t end = 0;
};

class searchMatcher {
 public:
  searchMatcher(searchMatcher&&) noexcept;
  searchMatcher& operator=(searchMatcher&&) noexcept;
  ~searchMatcher();

  // An independent copy for another thread (regular expressions are
  // compiled again so threads never share engine caches).
  searchMatcher Clone() const;

  bool caseSensitive() const;
  bool wholeWord() const;
  bool useRegex() const;
  const std::string& needle() const;

  // Hits of one line given without its "\n", left to right, never
  // overlapping.
  std::vector<lineHit> findAllInLine(std::string_view line) const;

  // The line with every hit replaced (the replacement taken literally, or
  // adapted by applyPreserveCase), and the number of replacements.
  std::pair<std::string, int> replaceLine(std::string_view line, std::string_view replacement,
                                          bool preserve_case) const;

  // Calls fn(line_number, line_start, line_end) for the lines of `buf`
  // (split at "\n", numbered from 1) that may hold a hit, in order; lines it
  // skips hold none. Stops when fn returns false.
  void forEachCandidateLine(std::string_view buf,
                            const std::function<bool(int, size_t, size_t)>& fn) const;

 private:
  struct Impl;
  explicit searchMatcher(std::unique_ptr<Impl> impl);
  friend core::Result<searchMatcher> newSearchMatcher(std::string_view, bool, bool, bool);
  std::unique_ptr<Impl> impl_;
};

// Validates the query and builds the matcher. Errors: "query is required",
// "Enter at least 2 characters to search.", "invalid regex: <engine message>".
core::Result<searchMatcher> newSearchMatcher(std::string_view query, bool case_sensitive,
                                             bool whole_word, bool use_regex);

// The replacement in the matched text's case style: all capitals, a capital
// first letter, or lower case.
std::string applyPreserveCase(std::string_view matched, std::string_view replacement);

// Whether line[start, end) stands alone as a word: the characters around it
// are neither letters, decimal digits nor "_".
bool isWordBoundary(std::string_view line, size_t start, size_t end);

}  // namespace files
