#include "internal/quendaldesktop/workspace/gitignore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <set>

#include "internal/quendaldesktop/safepath/beneath.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/gitfolders.h"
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

namespace {

// The text of the entry `name` of the open folder `dir` (a link there is
// not followed; none: empty) and what was read, which must still be there
// when the file is replaced.
core::Result<std::pair<std::string, safepath::AsRead>> ReadAt(int dir, const std::string& name,
                                                              const std::string& shown) {
  core::Fd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::make_pair(std::string(), safepath::AsRead{});
    return core::Fail(core::ErrnoError("open", shown, errno));  // a link among others
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return core::Fail(core::ErrnoError("stat", shown, errno));
  TRY(core::OnlyRegularFile(st, shown));
  std::string text = TRY(core::ReadAll(fd.get(), shown, st.st_size));
  return std::make_pair(std::move(text), safepath::AsRead::Of(fd.get()));
}

}  // namespace

core::Status EnsureAppFolderIgnored(std::string_view root_in) {
  std::string_view trimmed = core::TrimSpace(root_in);
  if (trimmed.empty()) return {};
  const std::string root = core::CleanPath(trimmed);
  const std::string shown = core::JoinPath(root, ".quendal/.gitignore");
  core::Fd dir = TRY(core::MakeDirBelow(root, ".quendal"));
  TRY(core::RefuseInGitFolder(dir.get(), ".gitignore", shown));
  auto [existing, as_read] = TRY(ReadAt(dir.get(), ".gitignore", shown));
  auto text = withMissingLines(existing, appFolderGitignoreLines);
  if (!text) return {};
  // Only over what was read: a save by the user meanwhile stays.
  return core::WriteFileAtIf(
      dir.get(), ".gitignore", *text, 0644, nullptr, shown,
      [&]() -> core::Status {
        auto now = TRY(safepath::AsRead::At(dir.get(), ".gitignore", shown));
        if (now.exists != as_read.exists || (now.exists && now.stamp != as_read.stamp)) {
          return core::Fail(core::Error(shown + " was changed by something else meanwhile",
                                        &safepath::kErrChangedMeanwhile));
        }
        return {};
      },
      !as_read.exists);
}

core::Status EnsureZorvakArtifactsIgnored(std::string_view root_in) {
  std::string_view trimmed = core::TrimSpace(root_in);
  if (trimmed.empty()) return {};
  std::string root = core::CleanPath(trimmed);
  TRY(core::MkdirAll(root, 0755));
  // Written where the path leads (a link is followed while it stays in the
  // workspace, and never into a git folder: a repository can commit
  // `.gitignore` as a link to its configuration).
  safepath::Root at_root = TRY(safepath::Root::Open(root));
  safepath::Place at = TRY(at_root.Target(".gitignore", true));
  auto [existing, as_read] = TRY(ReadAt(at.dir.get(), at.name, at.shown));
  auto text = withMissingLines(existing, zorvakGitignoreLines);
  if (!text) return {};
  return at_root.Write(at, *text, 0644, &as_read);
}

}  // namespace workspace
