// The workspace side of keep and undo: confined reads and writes of one
// file, folders created on the way, and a journal of everything changed so
// a batch that fails part-way can be put back exactly as it was.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/shared/core/error.h"

namespace changes {

// The whole text of a regular file at `abs` (links followed; the caller has
// checked confinement). nullopt when there is no readable regular file.
std::optional<std::string> readRegularFile(const std::string& abs);

// Records the prior state of every path a batch touches and puts it back on
// Rollback, newest first. Folders the batch created are removed again when
// they are empty.
class Journal {
 public:
  explicit Journal(std::string workspace) : workspace_(std::move(workspace)) {}

  // Writes `data` to the workspace file `abs` (already resolved inside the
  // workspace; `shown` names it in errors). Missing parent folders are made
  // with mode 0755; an existing file keeps its mode, a new one gets 0644.
  // A link in the last element is written at the file it names, which must
  // lie inside the workspace.
  core::Status Write(const std::string& abs, std::string_view shown, std::string_view data);

  // Removes the file (a link as a link). A path that is already gone, or
  // cannot be removed, is no failure.
  core::Status Remove(const std::string& abs, std::string_view shown);

  // Puts back every path in reverse order. Gives the first failure, after
  // trying all.
  core::Status Rollback();

  bool empty() const { return entries_.empty() && dirs_.empty(); }

 private:
  struct Entry {
    std::string path;  // what was changed (the link's target for a write through a link)
    enum Kind { kMissing, kRegular, kLink } kind = kMissing;
    std::string bytes;  // file content or link target
    mode_t mode = 0644;
  };
  core::Status Remember(const std::string& path);
  core::Status MakeParents(const std::string& abs, std::string_view shown);

  std::string workspace_;
  std::vector<Entry> entries_;
  std::vector<std::string> dirs_;  // created, outermost first
};

}  // namespace changes
