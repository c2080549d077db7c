/*
 * Reads typed settings from the process environment and fills that environment from KEY=VALUE
 * files. The getters look the variable up on each call and keep nothing, so a file has to be
 * loaded before the settings it supplies are read. A variable that exists is never replaced by a
 * file.
 */
#include "internal/shared/env/env.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "internal/shared/core/environ.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/core/timefmt.h"

namespace env {

std::string String(const std::string& key, const std::string& def) {
  auto v = core::LookupEnv(key);
  if (v && !core::TrimSpace(*v).empty()) return *v;
  return def;
}

bool Bool(const std::string& key, bool def) {
  auto v = core::LookupEnv(key);
  if (!v || core::TrimSpace(*v).empty()) return def;
  std::string s = core::ToLowerASCII(core::TrimSpace(*v));
  // Other text is false, not the default: "y" gives false even when def is true.
  return s == "1" || s == "on" || s == "yes" || s == "true";
}

std::chrono::nanoseconds Duration(const std::string& key, std::chrono::nanoseconds def) {
  auto v = core::LookupEnv(key);
  if (!v || core::TrimSpace(*v).empty()) return def;
  auto d = core::ParseDuration(core::TrimSpace(*v));
  return d ? *d : def;
}

core::Status LoadEnvFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    return core::Fail(core::ErrnoError("open", path, errno));
  }
  // A line of exactly 65536 bytes still passes; one byte more ends the load with an error.
  constexpr size_t kMaxLine = 64 * 1024;
  // Holds the unfinished line between reads. If a read ends in "A=1\nB=", A is set and "B=" waits
  // here for the rest.
  std::string pending;
  std::optional<core::Error> read_error;
  bool eof = false;
  char buf[8192];

  auto handle_line = [&](std::string_view line) -> core::Status {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view t = core::TrimSpace(line);
    if (t.empty() || t[0] == '#') return {};
    // Only the first '=' splits, so "K=a=b" gives the value "a=b".
    size_t eq = t.find('=');
    if (eq == std::string_view::npos || eq == 0) return {};
    std::string name(core::TrimSpace(t.substr(0, eq)));
    // Quotes are stripped from both ends without being matched up: 'it's' becomes it's.
    std::string value(core::TrimChars(core::TrimSpace(t.substr(eq + 1)), "\"'"));
    // A variable set to empty text counts as set. As each line takes effect at once, the first of
    // two lines with the same name wins.
    if (name.empty() || core::LookupEnv(name)) return {};
    if (!core::Setenv(name, value)) {
      return core::Failf("setenv {}: invalid argument", core::GoQuote(name));
    }
    return {};
  };

  while (!eof && !read_error) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      read_error = core::ErrnoError("read", path, errno);
      break;
    }
    if (n == 0) {
      eof = true;
      break;
    }
    pending.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    while (true) {
      size_t nl = pending.find('\n', start);
      if (nl == std::string::npos) break;
      if (nl - start > kMaxLine) {
        read_error = core::Error("bufio.Scanner: token too long");
        break;
      }
      auto st = handle_line(std::string_view(pending).substr(start, nl - start));
      if (!st) {
        ::close(fd);
        return st;
      }
      start = nl + 1;
    }
    pending.erase(0, start);
    // Checked on the unfinished line too, so a file without line breaks cannot grow the buffer
    // without limit.
    if (!read_error && pending.size() > kMaxLine)
      read_error = core::Error("bufio.Scanner: token too long");
  }
  ::close(fd);
  // Variables from lines before the error stay set; the unfinished tail is not used.
  if (read_error) return core::Fail(*read_error);
  // The last line may lack a line break.
  if (!pending.empty()) {
    auto st = handle_line(pending);
    if (!st) return st;
  }
  return {};
}

core::Status Load(const std::vector<std::string>& paths) {
  if (paths.empty()) return LoadEnvFile(".env");
  // Earlier files win over later ones, since a later file skips names already set.
  for (const auto& p : paths) {
    auto st = LoadEnvFile(p);
    if (!st) return st;
  }
  return {};
}

void LoadEnvFileIfSet() {
  std::string path = String("ENV_FILE", "");
  if (!path.empty()) (void)Load({path});
}

}  // namespace env
