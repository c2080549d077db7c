// The read-only exploration skills: explore_path, find_files, count_matches
// and calc, and the texts the agent's own tools share with them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/quendaldesktop/skills/framework.h"

namespace skills {

// The explore_path answer: a folder listing, a file's content, or help for
// a path that does not exist.
core::Result<std::string> ExplorePath(const core::ContextPtr& ctx, const files::Browser& b,
                                      std::string_view raw);
// "%d entries under %s:" and one line per entry; "(empty directory)" or
// "(empty workspace root)" for an empty folder.
core::Result<std::string> FormatDirectoryListing(const files::Browser& b, std::string_view dir);

// One token of a calc expression: an operator's character, or 0 and a number.
struct calcTok {
  int32_t kind = 0;
  double num = 0;
};

// Arithmetic over doubles with + - * / % and parentheses.
core::Result<double> EvalCalc(std::string_view expr);
core::Result<std::vector<calcTok>> tokenizeCalc(std::string_view s);
core::Result<std::vector<calcTok>> toRPN(const std::vector<calcTok>& tokens);
core::Result<double> evalRPN(const std::vector<calcTok>& rpn);

}  // namespace skills
