// The codemod skills: mechanical find-and-replace, CommonJS to ES module
// rewrites and extension renames, each turned into pending proposals.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/quendaldesktop/skills/framework.h"

namespace skills {

// Whether a replace of `pattern` by `replacement` is the require → import
// swap that leaves `const x = import("y")` behind.
bool looksLikeNaiveRequireToImport(std::string_view pattern, std::string_view replacement);
// The part after the last "/" (the whole trimmed path without one).
std::string filepathBase(std::string_view path);

struct ESMResult {
  std::string text;
  int rewritten = 0;
};
// Rewrites require() bindings and module.exports assignments line by line.
ESMResult TransformCommonJSToESM(std::string_view text);
// Puts each multi-line destructuring declaration on one line.
std::string joinMultilineDestructureRequires(std::string_view text);
// The import line for one require line, or nullopt when it does not apply.
std::optional<std::string> transformRequireLine(std::string_view line);
std::optional<std::string> transformModuleExportsLine(std::string_view line);

// Files under `scope` whose path ends with `suffix` (exact case), in the
// finder's ranked order, blocked ones left out; at most `max` (200 when not
// above 0).
core::Result<std::vector<std::string>> CollectFilesBySuffix(const core::ContextPtr& ctx,
                                                            const files::Browser& b,
                                                            std::string_view scope,
                                                            std::string_view suffix, int max);

}  // namespace skills
