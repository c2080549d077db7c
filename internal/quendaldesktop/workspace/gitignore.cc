#include "internal/quendaldesktop/workspace/gitignore.h"

#include <limits.h>
#include <stdlib.h>

#include <set>

#include "internal/quendaldesktop/safepath/safepath.h"
#include "internal/shared/core/files.h"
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

  std::vector<std::string> missing = missingLines(existing, zorvakGitignoreLines);
  bool pattern_missing = false;
  for (const auto& l : missing) pattern_missing = pattern_missing || !IsLayout(l);
  if (!pattern_missing) return {};

  std::string text;
  if (!core::TrimSpace(existing).empty()) {
    text = std::string(core::TrimRightChars(existing, "\r\n")) + "\n\n";
  }
  text += core::Join(missing, "\n") + "\n";

  TRY(core::MkdirAll(root, 0755));
  // Write through a link that stays inside the workspace instead of
  // replacing the link.
  std::string target = path;
  char real[PATH_MAX];
  if (::realpath(path.c_str(), real) != nullptr) target = real;
  return core::WriteFileAtomic(target, text, 0644);
}

}  // namespace workspace
