#include "internal/shared/jsonutil/compact.h"

#include <algorithm>

namespace jsonutil {

void AppendCompact(std::string& out, std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; };
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    // Between strings: tokens are kept, white space dropped.
    size_t run = i;
    while (i < n && text[i] != '"' && !space(text[i])) ++i;
    out.append(text.substr(run, i - run));
    if (i == n) break;
    if (text[i] != '"') {
      ++i;
      continue;
    }
    // A string goes over whole, escapes and all.
    size_t start = i++;
    while (i < n) {
      char c = text[i++];
      if (c == '"') break;
      if (c == '\\') ++i;
    }
    i = std::min(i, n);
    out.append(text.substr(start, i - start));
  }
}

}  // namespace jsonutil
