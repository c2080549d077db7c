// One line per event on standard error with a date and time prefix
// ("2006/01/02 15:04:05 message").
#pragma once

#include <fmt/core.h>

#include <string>
#include <string_view>
#include <utility>

namespace core {

void LogLine(std::string_view message);

// Writes now the lines that other threads left for the log's writer thread
// (a line is left so while another is being written): every line logged
// before the call is on standard error when it returns.
void FlushLog();

// The same from a signal handler as the process ends: the waiting lines are
// written oldest first with write(2) alone and never freed (no lock, no
// allocation). A line another thread is writing at that moment may come
// out beside them.
void WriteWaitingLogLinesNow();

// What every line passes before it is written. The secret masker sets it
// when the program links it (secrets/mask.cc), so no log line shows a
// secret; nullptr writes lines as given.
using LogFilter = std::string (*)(std::string_view message);
void SetLogFilter(LogFilter filter);

template <typename... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  LogLine(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace core
