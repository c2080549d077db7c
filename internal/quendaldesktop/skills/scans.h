// The read-only scans: likely secrets, large files, conflict markers, to-do
// comments, and generated or thread noise among the git changes.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/quendaldesktop/skills/framework.h"

namespace skills {

// (workspace path, content) → ("path:line: text" hits joined by line feeds,
// found).
using LineScanner = std::function<std::pair<std::string, bool>(std::string_view, std::string_view)>;

std::pair<std::string, bool> scanSecretsInText(std::string_view path, std::string_view content);
std::pair<std::string, bool> scanConflictsInText(std::string_view path, std::string_view content);
std::pair<std::string, bool> scanTodosInText(std::string_view path, std::string_view content);

// The line with every secret the rules find replaced: the key up to its ":"
// or "=" stays, the value to the end of its token becomes " [REDACTED]".
std::string maskSecrets(std::string_view line);

}  // namespace skills
