// How a window process started by "new window" tells the process that
// started it whether its window opened. The starter hands it one end of a
// pipe as descriptor 3 (named in QUENDAL_DESKTOP_WINDOW_REPORT_FD) and waits
// for one line: "ok", or "error " and the reason. Without the line (the
// process ended first) the window did not open either. The starter's own
// address comes along too, so that a window process that wrote its address
// into server.json gives it back when it ends.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/shared/core/error.h"

namespace quendaldesktop {

inline constexpr const char* kWindowReportFdEnv = "QUENDAL_DESKTOP_WINDOW_REPORT_FD";
inline constexpr const char* kOpenerURLEnv = "QUENDAL_DESKTOP_OPENER_URL";

// How long a starter waits for the line. Opening a window takes a moment;
// this only keeps a process that hangs from holding the request forever.
inline constexpr std::chrono::seconds kWindowReportLimit{60};

// The window process's side.
class WindowReport {
 public:
  // Takes the descriptor and the starter's address from the environment and
  // removes both variables, so that nothing the process starts sees them.
  // A process started otherwise gets an empty report that sends nothing.
  static WindowReport FromEnvironment();

  WindowReport() = default;
  WindowReport(WindowReport&& o) noexcept;
  WindowReport& operator=(WindowReport&& o) noexcept;
  WindowReport(const WindowReport&) = delete;
  WindowReport& operator=(const WindowReport&) = delete;
  ~WindowReport();

  // The first call sends its line and closes the pipe; later calls do
  // nothing.
  void Opened();
  void Failed(std::string_view reason);

  // The starter's base URL, or "" when it gave none.
  const std::string& opener_url() const { return opener_url_; }

 private:
  void send(std::string line);
  int fd_ = -1;
  std::string opener_url_;
};

// The starter's side: reads the report from `fd` (and closes it). Fails with
// the reason the window process gave, or says that it ended, or that it gave
// no answer within `limit`.
core::Status AwaitWindowReport(int fd, std::chrono::milliseconds limit);

}  // namespace quendaldesktop
