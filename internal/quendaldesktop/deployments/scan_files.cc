#include "internal/quendaldesktop/deployments/scan_files.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

#include "internal/quendaldesktop/safepath/safepath.h"
#include "internal/shared/core/files.h"

namespace quendaldesktop::deployments {
namespace {

std::optional<std::string> confined(const std::string& workspace, std::string_view rel) {
  auto abs = safepath::Resolve(workspace, rel.empty() ? "." : rel);
  if (!abs) return std::nullopt;
  return *abs;
}

}  // namespace

std::optional<std::string> readRel(const std::string& workspace, std::string_view rel) {
  auto abs = confined(workspace, rel);
  if (!abs) return std::nullopt;
  auto text = core::ReadFile(*abs);
  if (!text) return std::nullopt;
  return std::move(*text);
}

bool regularFileRel(const std::string& workspace, std::string_view rel) {
  auto abs = confined(workspace, rel);
  return abs && core::IsRegularFile(*abs);
}

bool dirRel(const std::string& workspace, std::string_view rel) {
  auto abs = confined(workspace, rel);
  return abs && core::IsDir(*abs);
}

std::vector<std::string> subdirsRel(const std::string& workspace, std::string_view rel) {
  std::vector<std::string> out;
  auto abs = confined(workspace, rel);
  if (!abs) return out;
  auto entries = listDir(*abs);
  if (!entries) return out;
  for (const auto& e : *entries) {
    if (e.dir) out.push_back(e.name);
  }
  return out;
}

std::optional<std::vector<DirEntry>> listDir(const std::string& abs) {
  DIR* d = ::opendir(abs.c_str());
  if (!d) return std::nullopt;
  std::vector<DirEntry> out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (::lstat(core::JoinPath(abs, name).c_str(), &st) != 0) continue;
    out.push_back(DirEntry{std::move(name), S_ISDIR(st.st_mode)});
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

std::string joinRel(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  return std::string(dir) + "/" + std::string(name);
}

}  // namespace quendaldesktop::deployments
