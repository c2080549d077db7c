#include "internal/shared/core/log.h"

#include <limits.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <mutex>
#include <string>

namespace core {
namespace {

void WriteAll(const std::string& line) {
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
}

}  // namespace

void LogLine(std::string_view message) {
  // Formatting local time takes the C library's time-zone lock; each thread
  // does it once a second.
  thread_local std::time_t cached_at = -1;
  thread_local char prefix[32];
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  if (now != cached_at) {
    std::tm tm{};
    localtime_r(&now, &tm);
    std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &tm);
    cached_at = now;
  }
  std::string line;
  line.reserve(32 + message.size() + 1);
  line.append(prefix);
  line.append(message);
  if (line.back() != '\n') line.push_back('\n');
  // One write per line keeps lines whole without a lock (a pipe writes up to
  // PIPE_BUF bytes at once, a file moves its offset under the kernel's own
  // lock); only longer lines take ours, so they stay whole among themselves.
  if (line.size() <= PIPE_BUF) {
    WriteAll(line);
    return;
  }
  static std::mutex mu;
  std::lock_guard lock(mu);
  WriteAll(line);
}

}  // namespace core
