// Settings read from environment variables with defaults, and the KEY=VALUE
// environment file loader. Variables already set always win over the file.
#pragma once

#include <chrono>
#include <initializer_list>
#include <string>
#include <vector>

#include "internal/shared/core/error.h"

namespace env {

// The value when set and not blank (returned untrimmed), else the default.
std::string String(const std::string& key, const std::string& def);
// True for "1", "on", "yes", "true" (any case, trimmed); the default when
// unset or blank.
bool Bool(const std::string& key, bool def = false);
// A Go duration text ("90s", "1.5h"); the default when unset, blank or
// unreadable.
std::chrono::nanoseconds Duration(const std::string& key, std::chrono::nanoseconds def);

// Loads one KEY=VALUE file; a missing file sets nothing and is no error.
core::Status LoadEnvFile(const std::string& path);
// Loads ".env" without paths, else each path in order, stopping at the first
// error.
core::Status Load(const std::vector<std::string>& paths = {});
// Loads the file named by ENV_FILE, if any; errors are dropped.
void LoadEnvFileIfSet();

}  // namespace env
