#include "internal/quendaldesktop/workspace/gitignore.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <set>

#include "internal/quendaldesktop/safepath/safepath.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/removal.h"
#include "internal/shared/core/strings.h"

namespace workspace {
namespace {

bool IsLayout(std::string_view line) { return line.empty() || line.starts_with("#"); }

}  // namespace

std::vector<std::string> missingLines(std::string_view existing,
                                      std::span<const std::string_view> wanted) {
  std::set<std::string, std::less<>> present;
  for (const auto& raw : core::Split(existing, "\n")) {
    std::string_view line = core::TrimSpace(raw);
    if (!IsLayout(line)) present.emplace(line);
  }
  std::vector<std::string> out;
  for (std::string_view w : wanted) {
    std::string_view line = core::TrimSpace(w);
    if (IsLayout(line) || !present.contains(line)) out.emplace_back(line);
  }
  return out;
}

namespace {

// `existing` with the missing lines appended after a blank line; nullopt
// when no pattern is missing.
std::optional<std::string> withMissingLines(const std::string& existing,
                                            std::span<const std::string_view> wanted) {
  std::vector<std::string> missing = missingLines(existing, wanted);
  bool pattern_missing = false;
  for (const auto& l : missing) pattern_missing = pattern_missing || !IsLayout(l);
  if (!pattern_missing) return std::nullopt;
  std::string text;
  if (!core::TrimSpace(existing).empty()) {
    text = std::string(core::TrimRightChars(existing, "\r\n")) + "\n\n";
  }
  return text + core::Join(missing, "\n") + "\n";
}

}  // namespace

core::Status EnsureAppFolderIgnored(std::string_view root_in) {
  std::string_view trimmed = core::TrimSpace(root_in);
  if (trimmed.empty()) return {};
  const std::string root = core::CleanPath(trimmed);
  const std::string shown = core::JoinPath(root, ".quendal/.gitignore");
  core::Fd dir = TRY(core::MakeDirBelow(root, ".quendal"));
  std::string existing;
  core::Fd fd(::openat(dir.get(), ".gitignore", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd) {
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
      return core::Fail(core::ErrnoError("open", shown, EINVAL));
    }
    char buf[4096];
    for (ssize_t n; (n = ::read(fd.get(), buf, sizeof buf)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return core::Fail(core::ErrnoError("read", shown, errno));
      existing.append(buf, static_cast<size_t>(n));
    }
  } else if (errno != ENOENT) {
    return core::Fail(core::ErrnoError("open", shown, errno));  // a link among others
  }
  auto text = withMissingLines(existing, appFolderGitignoreLines);
  if (!text) return {};
  return core::WriteFileAt(dir.get(), ".gitignore", *text, 0644, nullptr, shown);
}

core::Status EnsureZorvakArtifactsIgnored(std::string_view root_in) {
  std::string_view trimmed = core::TrimSpace(root_in);
  if (trimmed.empty()) return {};
  std::string root = core::CleanPath(trimmed);
  std::string path = core::JoinPath(root, ".gitignore");
  if (core::IsDir(root)) TRY(safepath::CheckResolved(root, path, ".gitignore"));

  std::string existing;
  if (auto data = core::ReadFile(path)) {
    existing = std::move(*data);
  } else if (!data.error().Is(core::kNotExist)) {
    return std::unexpected(data.error());
  }

  auto text = withMissingLines(existing, zorvakGitignoreLines);
  if (!text) return {};

  TRY(core::MkdirAll(root, 0755));
  // Write through a link that stays inside the workspace instead of
  // replacing the link.
  std::string target = path;
  char real[PATH_MAX];
  if (::realpath(path.c_str(), real) != nullptr) target = real;
  return core::WriteFileAtomic(target, *text, 0644);
}

}  // namespace workspace
