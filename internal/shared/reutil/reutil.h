// Go's find-all and replace-all loops over RE2, written once. Include only
// from .cc files: it brings in RE2's header.
#pragma once

#include <re2/re2.h>

#include <functional>
#include <string>
#include <string_view>

#include "internal/shared/core/strings.h"

namespace reutil {

// Calls fn(begin, end) with the byte offsets of every leftmost match from
// the start on, as Go's FindAll does: an empty match right after the
// previous match is skipped, and after an empty match the search moves on
// by one character. fn returns false to stop.
template <typename Fn>
void FindAllMatches(const RE2& re, std::string_view text, Fn&& fn) {
  size_t pos = 0;
  long prev_end = -1;
  while (pos <= text.size()) {
    re2::StringPiece m;
    if (!re.Match(re2::StringPiece(text.data(), text.size()), pos, text.size(), RE2::UNANCHORED, &m,
                  1)) {
      break;
    }
    size_t a = static_cast<size_t>(m.data() - text.data());
    size_t b = a + m.size();
    bool accept = true;
    if (b == pos) {
      if (static_cast<long>(a) == prev_end) accept = false;
      if (pos < text.size()) {
        pos += static_cast<size_t>(core::DecodeRune(text, pos).size);
      } else {
        pos = text.size() + 1;
      }
    } else {
      pos = b;
    }
    prev_end = static_cast<long>(b);
    if (accept && !fn(a, b)) return;
  }
}

// Go's ReplaceAllStringFunc: every match (as FindAllMatches finds them)
// replaced by what `repl` makes of it.
std::string ReplaceAllFunc(const RE2& re, std::string_view text,
                           const std::function<std::string(std::string_view)>& repl);

}  // namespace reutil
