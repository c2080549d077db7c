/*
 * Reaches the workspace by relative path for the scan. Each path lookup opens its own FolderReader
 * through readerOf and drops it on return, so no state passes between calls. A reader that cannot
 * be opened and a path it refuses come out alike, as nullopt, false or an empty list, so a caller
 * cannot tell missing from unreadable.
 */
#include "internal/quendaldesktop/deployments/scan_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "internal/quendaldesktop/safepath/reader.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/removal.h"

namespace quendaldesktop::deployments {
namespace {

// The workspace as the one reader reaches it; nullopt when it cannot be.
std::optional<safepath::FolderReader> readerOf(const std::string& workspace) {
  auto r = safepath::FolderReader::Open(workspace, "");
  if (!r) return std::nullopt;
  return std::move(*r);
}

}  // namespace

std::optional<std::string> readRel(const std::string& workspace, std::string_view rel) {
  auto reader = readerOf(workspace);
  if (!reader) return std::nullopt;
  auto text = reader->ReadFile(rel.empty() ? "." : rel);
  if (!text) return std::nullopt;
  return std::move(*text);
}

bool regularFileRel(const std::string& workspace, std::string_view rel) {
  auto reader = readerOf(workspace);
  return reader && reader->IsFile(rel);
}

bool dirRel(const std::string& workspace, std::string_view rel) {
  auto reader = readerOf(workspace);
  return reader && reader->OpenDir(rel).has_value();
}

std::vector<std::string> subdirsRel(const std::string& workspace, std::string_view rel) {
  std::vector<std::string> out;
  auto reader = readerOf(workspace);
  if (!reader) return out;
  auto dir = reader->OpenDir(rel);
  if (!dir) return out;
  for (const auto& e : listDirAt(dir->get())) {
    if (e.dir) out.push_back(e.name);
  }
  return out;
}

std::vector<DirEntry> listDirAt(int dir) {
  std::vector<DirEntry> out;
  for (auto& name : core::EntryNames(dir)) {
    struct stat st;
    // A link to a folder is examined as the link itself, so `dir` stays false and subdirsRel
    // leaves it out. An entry removed since the listing fails here and is skipped.
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    out.push_back(DirEntry{std::move(name), S_ISDIR(st.st_mode)});
  }
  // Directory order depends on the file system; sorting makes repeated scans agree. Byte order
  // puts "B" before "a".
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

std::string joinRel(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  return std::string(dir) + "/" + std::string(name);
}

}  // namespace quendaldesktop::deployments
