// Steps of search, replace and find-files shared between their files and
// reachable from the tests. Internal to the files package.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/quendaldesktop/files/browser.h"
#include "internal/shared/core/context.h"
#include "internal/shared/core/error.h"

namespace files {

// Where a search or replace starts and what bounds it.
struct SearchScopeResult {
  enum Kind { kFolder, kFile, kLink, kMissing };
  std::string start_abs;
  std::string start_rel;  // "" for the root
  Kind kind = kFolder;
  int cap = 200;
  std::vector<std::string> extra_exclude;  // the .gitignore patterns, when asked for
};
core::Result<SearchScopeResult> searchScope(const std::string& root, const SearchRequest& req);

// The line with trailing carriage returns removed, cut to 240 characters
// followed by "…" when longer.
std::string capLine(std::string_view line);

// rg on PATH, looked up at every call.
std::optional<std::string> rgPath();
// A path from rg's output: trimmed, one leading "./" removed.
std::string normalizeRGPath(std::string_view p);

// The rg engines; nullopt when rg gave no answer and the own walk must run.
std::optional<SearchResponse> searchWithRG(const core::ContextPtr& ctx, const Browser& b,
                                           const SearchRequest& req);
std::optional<std::vector<FileMatch>> findFilesWithRG(const core::ContextPtr& ctx, const Browser& b,
                                                      const std::string& lower_query, int limit,
                                                      const std::string& start_rel);

// 100, 80, 60, 50, 40 or 0 (not a result); all three texts lower-cased.
int scoreFileMatch(std::string_view query, std::string_view name, std::string_view path);

struct scoredMatch {
  std::string path;
  std::string name;
  int score = 0;
};
// Best first, equal scores by path; the first `limit`.
std::vector<FileMatch> rankMatches(std::vector<scoredMatch> matches, int limit);

}  // namespace files
