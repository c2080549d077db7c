// Time and duration texts in Go's notation.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "internal/shared/core/error.h"

namespace core {

using SystemTime = std::chrono::system_clock::time_point;
using Nanos = std::chrono::nanoseconds;

// "2006-01-02T15:04:05-07:00" in local time, or with "Z" when utc is set (or
// the local offset is zero).
std::string FormatRFC3339(SystemTime t, bool utc = false);
// Same with a fractional second without trailing zeros (Go's RFC3339Nano,
// the form Go writes for time values in JSON).
std::string FormatRFC3339Nano(SystemTime t, bool utc = false);
// Accepts both forms above.
Result<SystemTime> ParseRFC3339(std::string_view text);

// Local calendar date "2006-01-02".
std::string FormatDate(SystemTime t, bool utc = false);

// Go's time.Duration.String: "1h2m3.5s", "45s", "1m0s", "850µs", "0s".
std::string FormatDuration(Nanos d);
// Go's time.ParseDuration.
Result<Nanos> ParseDuration(std::string_view text);

inline SystemTime Now() { return std::chrono::system_clock::now(); }

}  // namespace core
