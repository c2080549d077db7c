#include "internal/quendaldesktop/safepath/safepath.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "internal/shared/core/files.h"
#include "internal/shared/core/strings.h"

namespace safepath {
core::Error escapeError(std::string_view rel) {
  return core::Error("path escapes the workspace: " + core::GoQuote(core::TrimSpace(rel)),
                     &kErrEscapes);
}

namespace {

core::Error EscapeError(std::string_view trimmed) { return escapeError(trimmed); }

// Relative path of target to base, both clean and absolute (Go's
// filepath.Rel for that case).
std::string RelPath(const std::string& base, const std::string& target) {
  if (base == target) return ".";
  std::vector<std::string> b =
      base == "/" ? std::vector<std::string>{} : core::Split(base.substr(1), "/");
  std::vector<std::string> t =
      target == "/" ? std::vector<std::string>{} : core::Split(target.substr(1), "/");
  size_t i = 0;
  while (i < b.size() && i < t.size() && b[i] == t[i]) ++i;
  std::vector<std::string> parts;
  for (size_t k = i; k < b.size(); ++k) parts.push_back("..");
  for (size_t k = i; k < t.size(); ++k) parts.push_back(t[k]);
  return parts.empty() ? "." : core::Join(parts, "/");
}

bool Inside(const std::string& root, const std::string& p) {
  if (p == root) return true;
  if (root == "/") return true;
  return p.size() > root.size() && p.compare(0, root.size(), root) == 0 && p[root.size()] == '/';
}

}  // namespace

core::Result<std::string> Join(std::string_view root, std::string_view rel) {
  std::string clean_root = core::CleanPath(root);
  std::string_view trimmed = core::TrimSpace(rel);
  if (trimmed.empty()) return core::Fail("path is required");
  if (trimmed.find('\0') != std::string_view::npos) return core::Fail("path contains a null byte");
  std::string candidate = trimmed[0] == '/'
                              ? core::CleanPath(trimmed)
                              : core::CleanPath(clean_root + "/" + std::string(trimmed));
  std::string r = RelPath(clean_root, candidate);
  if (r == ".." || r.starts_with("../")) return core::Fail(EscapeError(trimmed));
  return candidate;
}

core::Status CheckResolved(std::string_view root, const std::string& abs_path,
                           std::string_view shown_rel) {
  std::string clean_root = core::CleanPath(root);
  auto real_root = core::RealPath(clean_root);
  if (!real_root) return core::Fail(core::ErrnoError("resolve", clean_root, errno));
  // Walk up to the deepest ancestor that exists, then resolve it.
  std::string probe = abs_path;
  while (true) {
    struct stat st;
    if (::lstat(probe.c_str(), &st) == 0) {
      auto real = core::RealPath(probe);
      if (real) {
        if (!Inside(*real_root, *real)) return core::Fail(EscapeError(core::TrimSpace(shown_rel)));
        return {};
      }
      // A dangling link: judge by its folder; writers refuse the link itself.
    }
    if (probe == clean_root || probe == "/") break;
    probe = core::DirName(probe);
  }
  return {};
}

core::Result<std::string> Resolve(std::string_view root, std::string_view rel) {
  std::string p = TRY(Join(root, rel));
  TRY(CheckResolved(root, p, rel));
  return p;
}

core::Result<int> OpenNoFollow(const std::string& abs_path, int flags, unsigned mode) {
  int fd = ::open(abs_path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return core::Fail(core::ErrnoError("open", abs_path, errno));
  return fd;
}

}  // namespace safepath
