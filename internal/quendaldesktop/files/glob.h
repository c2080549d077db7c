// The path-glob dialect of search and replace: comma-separated pattern lists
// with brace groups, wildcard patterns with the rules of Go's path.Match,
// and the usable lines of the workspace root's .gitignore. Knows nothing of
// HTTP or processes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace files {

// The pieces of a list split at the commas outside braces (a running depth
// that never drops below zero), untrimmed.
std::vector<std::string_view> splitTopLevelCommas(std::string_view list);

// The patterns of a comma-separated list ("," inside braces does not
// split), each brace-expanded; blank pieces dropped.
std::vector<std::string> splitPatterns(std::string_view list);

// The expansions of the first brace group, recursively; a pattern without a
// complete group stands alone. Nested groups are not supported.
std::vector<std::string> expandBracePattern(std::string_view pattern);

// Whether a workspace-relative file path is taken by the include list (when
// it has patterns), and not refused by the exclude list or the extra
// exclude patterns.
bool pathMatchesFilters(std::string_view rel, std::string_view include, std::string_view exclude,
                        const std::vector<std::string>& extra_exclude);

bool matchesAnyGlob(const std::vector<std::string>& patterns, std::string_view rel);
bool matchesGlob(std::string_view pattern, std::string_view rel);

// Go's path.Match: "*" any run without "/", "?" one character other than
// "/", "[...]" a class (ranges, "^" negates), "\" escapes; the whole name
// must match. A malformed pattern matches nothing.
bool wildcardMatch(std::string_view pattern, std::string_view name);

// The usable patterns of <root>/.gitignore, in file order; none when the file
// is missing or unreadable.
std::vector<std::string> loadGitignorePatterns(const std::string& root);

}  // namespace files
