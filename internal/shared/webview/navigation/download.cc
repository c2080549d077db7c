/*
 * Turns a suggested name into a single plain file name, then picks a path in a folder that is not
 * yet taken.
 */
#include "internal/shared/webview/navigation/download.h"

#include <fmt/core.h>
#include <sys/stat.h>

#include "internal/shared/core/files.h"
#include "internal/shared/core/strings.h"

namespace navigation {

std::string SafeDownloadName(std::string_view suggested) {
  std::string name = core::ToValidUTF8(core::TrimSpace(suggested));
  if (auto slash = name.find_last_of("/\\"); slash != std::string::npos) name.erase(0, slash + 1);
  for (char& c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '_';
  }
  size_t dots = name.find_first_not_of('.');
  name.erase(0, dots == std::string::npos ? name.size() : dots);
  // Dropping the dots can expose a space, as in ".. a", so the name is trimmed again.
  name = core::TrimSpaceCopy(name);
  return name.empty() ? "download" : name;
}

std::string FreeDownloadPath(const std::string& dir, const std::string& name) {
  auto taken = [](const std::string& path) {
    struct stat st;
    // lstat does not follow links, so even a dangling symbolic link counts as taken.
    return ::lstat(path.c_str(), &st) == 0;
  };
  std::string path = core::JoinPath(dir, name);
  if (!taken(path)) return path;
  // "report.tar.gz" becomes "report (1).tar.gz".
  size_t dot = name.find('.', 1);
  // The search for the dot skips index 0, so ".profile" becomes ".profile (1)".
  std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  std::string ext = dot == std::string::npos ? "" : name.substr(dot);
  for (int n = 1;; ++n) {
    path = core::JoinPath(dir, fmt::format("{} ({}){}", stem, n, ext));
    if (!taken(path)) return path;
  }
}

}  // namespace navigation
