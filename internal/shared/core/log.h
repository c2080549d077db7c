// One line per event on standard error with a date and time prefix
// ("2006/01/02 15:04:05 message").
#pragma once

#include <fmt/core.h>

#include <string_view>
#include <utility>

namespace core {

void LogLine(std::string_view message);

template <typename... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  LogLine(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace core
