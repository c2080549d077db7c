/*
 * Looks up files in a list of entries sorted by name; folders exist only as prefixes of file
 * names. The constructor sorts, and both binary searches rely on that order. Entries hold views,
 * so the bytes behind them must outlive each FS and sub-tree.
 */
#include "internal/shared/embedfs/embedfs.h"

#include <algorithm>

namespace embedfs {

FS::FS(std::vector<Entry> entries) : entries_(std::move(entries)) {
  std::sort(entries_.begin(), entries_.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });
}

std::optional<std::string_view> FS::ReadFile(std::string_view name) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), name,
                             [](const Entry& e, std::string_view n) { return e.name < n; });
  if (it != entries_.end() && it->name == name) return it->data;
  return std::nullopt;
}

bool FS::IsDir(std::string_view name) const {
  if (name.empty() || name == ".") return !entries_.empty();
  // The added slash keeps "fixture/ass" from matching "fixture/assets/app.js". A name that already
  // ends in a slash finds nothing.
  std::string prefix(name);
  prefix += '/';
  auto it = std::lower_bound(entries_.begin(), entries_.end(), std::string_view(prefix),
                             [](const Entry& e, std::string_view n) { return e.name < n; });
  return it != entries_.end() && it->name.starts_with(prefix);
}

FS FS::Sub(std::string_view dir) const {
  if (dir.empty() || dir == ".") return *this;
  std::string prefix(dir);
  prefix += '/';
  std::vector<Entry> out;
  for (const auto& e : entries_) {
    if (e.name.starts_with(prefix)) out.push_back({e.name.substr(prefix.size()), e.data});
  }
  return FS(std::move(out));
}

}  // namespace embedfs
