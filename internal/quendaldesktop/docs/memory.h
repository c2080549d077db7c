// The thread memory: a short Markdown digest of a thread (goal, latest user
// wishes, confirmed outcomes, touched paths, mistakes to avoid, status),
// rebuilt from the record at every save.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/quendaldesktop/docs/session.h"

namespace docs {

inline constexpr size_t MaxThreadMemoryChars = 2200;  // bytes, before the "…"
inline constexpr size_t maxThreadIntentItems = 3;
inline constexpr size_t maxThreadOutcomeItems = 3;
inline constexpr size_t maxThreadPathItems = 8;
inline constexpr size_t maxThreadRetryItems = 3;
inline constexpr size_t maxThreadMessagePreview = 220;
inline constexpr size_t maxThreadGoalLine = 300;

std::string BuildThreadMemory(const Session& record);

// Collapses white space runs to single blanks and trims; longer than n bytes
// (n > 0) keeps n bytes and appends "…".
std::string clampLine(std::string_view text, size_t n);
// Trims; longer than n bytes (n > 0) keeps n bytes, trims again, appends "…".
std::string clampBlock(std::string_view text, size_t n);
// Trims every item, drops blanks and repeats, keeps the first order.
std::vector<std::string> dedupePreserveOrder(const std::vector<std::string>& items);

}  // namespace docs
