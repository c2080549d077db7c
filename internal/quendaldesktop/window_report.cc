/*
 * Carries a window process's one-line answer over a pipe to the process that started it. The
 * window side picks the descriptor up from its environment, writes its line once and closes it.
 * The starter reads until a newline, end of file, the size cap or the deadline, and turns what
 * arrived into a status. End of file without a line tells it that no answer will come.
 */
#include "internal/quendaldesktop/window_report.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "internal/shared/core/environ.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/core/timefmt.h"

namespace quendaldesktop {
namespace {

// A reason longer than this is cut; the line is one sentence.
constexpr size_t kMaxReportLine = 4096;

}  // namespace

// Both variables are removed before the checks, so a rejected descriptor still leaves the
// environment clean, and the opener's address is kept even then.
WindowReport WindowReport::FromEnvironment() {
  WindowReport r;
  std::string fd_text(core::TrimSpace(core::Getenv(kWindowReportFdEnv)));
  r.opener_url_ = core::TrimSpaceCopy(core::Getenv(kOpenerURLEnv));
  core::Unsetenv(kWindowReportFdEnv);
  core::Unsetenv(kOpenerURLEnv);
  int fd = -1;
  auto [end, ec] = std::from_chars(fd_text.data(), fd_text.data() + fd_text.size(), fd);
  // The whole text must be a number: "3x" stops from_chars early and is refused, and 0 to 2 are
  // the standard streams.
  if (fd_text.empty() || ec != std::errc() || end != fd_text.data() + fd_text.size() || fd < 3) {
    return r;
  }
  // Only the pipe a starter handed over: never a terminal or a file that
  // happens to have that number.
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return r;
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  r.fd_ = fd;
  return r;
}

WindowReport::WindowReport(WindowReport&& o) noexcept
    : fd_(o.fd_), opener_url_(std::move(o.opener_url_)) {
  // Otherwise the moved-from object's destructor would close the descriptor its new owner uses.
  o.fd_ = -1;
}

WindowReport& WindowReport::operator=(WindowReport&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    opener_url_ = std::move(o.opener_url_);
    o.fd_ = -1;
  }
  return *this;
}

WindowReport::~WindowReport() {
  if (fd_ >= 0) ::close(fd_);
}

void WindowReport::Opened() { send("ok"); }

void WindowReport::Failed(std::string_view reason) {
  // The reader cuts at the first newline, so one inside the reason would lose the rest.
  std::string one_line = core::ReplaceAll(core::TrimSpace(reason), "\n", " ");
  send("error " + one_line);
}

void WindowReport::send(std::string line) {
  if (fd_ < 0) return;
  line.push_back('\n');
  // The starter may have given up waiting; nothing to do about that here.
  (void)core::WriteAll(fd_, line, "window report");
  ::close(fd_);
  fd_ = -1;
}

core::Status AwaitWindowReport(int fd, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string line;
  bool ended = false;
  while (line.find('\n') == std::string::npos && line.size() < kMaxReportLine) {
    // Measured afresh against a fixed deadline, so interrupted polls and partial lines cannot
    // extend the wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    char buf[512];
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ended = true;
      break;
    }
    line.append(buf, static_cast<size_t>(got));
  }
  ::close(fd);
  if (auto nl = line.find('\n'); nl != std::string::npos) line.resize(nl);
  std::string_view text = core::TrimSpace(line);
  if (text == "ok") return {};
  if (text.starts_with("error ")) return core::Fail(core::TrimSpaceCopy(text.substr(6)));
  // Text in neither form, such as "o" cut off by end of file, also counts as ended.
  if (ended || !text.empty()) {
    return core::Fail("the new window's process ended before its window opened");
  }
  return core::Failf("the new window's process did not answer within {}",
                     core::FormatDuration(limit));
}

}  // namespace quendaldesktop
