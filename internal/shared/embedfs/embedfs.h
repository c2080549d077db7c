// A read-only tree of files compiled into the program (the web front-end).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace embedfs {

struct Entry {
  std::string_view name;  // "dist/index.html", "/" separated, no leading "/"
  std::string_view data;
};

class FS {
 public:
  FS() = default;
  explicit FS(std::vector<Entry> entries);

  // The file at `name`, or nullopt (also for folders).
  std::optional<std::string_view> ReadFile(std::string_view name) const;
  // True when some file lies below `name`.
  bool IsDir(std::string_view name) const;
  // A view of the sub-tree `dir`: names lose the "dir/" prefix.
  FS Sub(std::string_view dir) const;
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;  // sorted by name
};

}  // namespace embedfs
