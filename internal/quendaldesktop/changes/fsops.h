// The workspace side of keep and undo: confined reads and writes of one
// file, folders created on the way, and a journal of everything a batch
// changes. A batch is planned whole first (nothing touched), its journal
// (what every path held and what the batch leaves there) is made durable,
// and only then are the files written; a batch that fails part-way, or a
// restart after a crash, puts back from that journal.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/shared/core/error.h"
#include "internal/shared/jsonutil/json.h"

namespace changes {

// The whole text of a regular file at `abs` (links followed; the caller has
// checked confinement). nullopt when there is no readable regular file.
std::optional<std::string> readRegularFile(const std::string& abs);

// A path a reversal left as it was, and why.
struct LeftFile {
  std::string path;
  std::string reason;
  bool operator==(const LeftFile&) const = default;
};
jsonutil::Json ToJson(const LeftFile& v);

class Journal {
 public:
  explicit Journal(std::string workspace) : workspace_(std::move(workspace)) {}

  // ---- Planning: nothing on disk changes -----------------------------------

  // What `abs` holds once the steps planned so far are done: the text of the
  // regular file there (links followed), or nullopt.
  std::optional<std::string> Read(const std::string& abs) const;

  // The permission bits of the regular file at `abs` once the steps
  // planned so far are done (links followed); nullopt without one.
  std::optional<mode_t> Mode(const std::string& abs) const;

  // Plans writing `data` to the workspace file `abs` (already resolved
  // inside the workspace; `shown` names it in errors). Missing parent
  // folders are made with mode 0755; an existing file keeps its permission
  // bits, a new one gets `new_mode` (0644 when not given). A link in the
  // last element is written at the file it names, which must lie inside
  // the workspace. No file is ever given a setuid, setgid or sticky bit,
  // and nothing in a `.git` folder (at any level) is written.
  core::Status Write(const std::string& abs, std::string_view shown, std::string_view data,
                     std::optional<mode_t> new_mode = std::nullopt);

  // Plans removing the file (a link as a link). A path that is already gone
  // is no step; one in a `.git` folder is refused.
  core::Status Remove(const std::string& abs, std::string_view shown);

  // Nothing planned.
  bool empty() const { return entries_.empty() && folders_.empty(); }

  // ---- Doing and undoing ---------------------------------------------------

  // Carries out the plan: folders first, then every path in planned order.
  // Each path is first checked to hold still what planning read there: one
  // that someone else changed since stops the batch with an error naming it
  // (the caller rolls back). A removal that fails is no failure.
  // `after_step`, when set, is called after each path with the number done
  // (a test stops a batch there).
  core::Status Apply(const std::function<void(size_t)>& after_step = nullptr);

  // Puts back every path, newest first, but only where it still holds what
  // the batch left there: a path holding anything else stays as it is and
  // is added to `left` (when given). Folders the batch made are removed
  // again when empty. Gives the first failure, after trying all.
  core::Status Rollback(std::vector<LeftFile>* left = nullptr);

  // Where each path of the plan stands now, read below the workspace
  // without following a link; nothing is changed. What Rollback would do
  // there follows from it: put back what the batch wrote, leave the rest
  // (a path that cannot be read holds neither).
  struct PathState {
    std::string path;  // workspace-relative
    bool was_link = false;
    bool was_missing = false;
    bool removes = false;  // the batch removes it
    std::string wrote;     // SHA-256 hex of what the batch writes there
    enum Holds { kOriginal, kWritten, kOther } holds = kOther;
  };
  std::vector<PathState> States() const;

  // ---- The durable record --------------------------------------------------

  // The journal as stored, with `changes`, the SHA-256 of the change file
  // the batch saves when it completes (how a restart tells a finished batch
  // from one to roll back).
  jsonutil::Json Record(std::string_view changes) const;
  // A journal read back for `workspace`; `changes` receives the recorded
  // hash. The folders recorded are all taken as made by the batch. A path
  // in a `.git` folder, or outside the workspace, refuses the whole record;
  // modes lose any setuid, setgid or sticky bit.
  static core::Result<Journal> FromRecord(std::string workspace, const jsonutil::Json& record,
                                          std::string* changes);

 private:
  struct Entry {
    std::string path;  // absolute; the link's target for a write through a link
    enum Kind { kMissing, kRegular, kLink } kind = kMissing;  // what was there
    std::string bytes;                                        // file content or link target
    mode_t mode = 0644;
    // What the batch leaves there: removed, or a file with `data` (only its
    // hash when read back from the record).
    bool removes = false;
    std::string data;
    std::string wrote;  // SHA-256 hex of data
    mode_t write_mode = 0644;
  };
  Entry* find(const std::string& path);
  const Entry* find(const std::string& path) const;
  Entry& add(Entry e);
  core::Result<Entry> remember(const std::string& path) const;
  core::Status planParents(const std::string& abs, std::string_view shown);
  bool plannedFolder(const std::string& dir) const;
  core::Status restore(const Entry& e) const;
  std::string relative(const std::string& abs) const;
  core::Status refuseGit(const std::string& abs, std::string_view shown) const;

  std::string workspace_;
  std::vector<Entry> entries_;
  std::unordered_map<std::string, size_t> by_path_;  // entries_ by path (large batches)
  std::vector<std::string> folders_;                 // to make, outermost first
  std::unordered_set<std::string> planned_folders_;
  std::vector<std::string> made_;  // made by Apply (all of folders_ once read back)
};

}  // namespace changes
