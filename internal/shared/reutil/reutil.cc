/*
 * Builds the result in one pass, alternating the text between matches with the replacements.
 */
#include "internal/shared/reutil/reutil.h"

namespace reutil {

std::string ReplaceAllFunc(const RE2& re, std::string_view text,
                           const std::function<std::string(std::string_view)>& repl) {
  std::string out;
  size_t last = 0;
  FindAllMatches(re, text, [&](size_t a, size_t b) {
    out.append(text.substr(last, a - last));
    out += repl(text.substr(a, b - a));
    last = b;
    return true;
  });
  // Without a match `last` is still 0, so everything is copied.
  out.append(text.substr(last));
  return out;
}

}  // namespace reutil
