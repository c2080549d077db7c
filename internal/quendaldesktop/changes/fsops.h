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

#include "internal/quendaldesktop/safepath/beneath.h"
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

// Where a path of a batch lands below the workspace.
struct Located {
  std::string rel;            // link-free, relative to the workspace
  bool through_link = false;  // the path as named went through a link of the workspace
  bool exists = false;        // something is there (a link in the last element as itself when
                              // it is not followed)
};

class Journal {
 public:
  explicit Journal(std::string workspace);

  // ---- Planning: nothing on disk changes -----------------------------------
  //
  // Every path is the workspace path as named (absolute, already joined
  // inside the workspace; `shown` names it in errors). It is followed to
  // where it really lands (safepath::Root: links only while they stay in
  // the workspace), and a place whose real location lies in a git folder of
  // any repository the program knows (by identity), or that names a `.git`
  // entry, is refused.

  // Where `abs` lands, its last element followed or not.
  core::Result<Located> Locate(const std::string& abs, bool follow_last) const;

  // What `abs` holds once the steps planned so far are done: the text of the
  // regular file there (links followed within the workspace), or nullopt.
  std::optional<std::string> Read(const std::string& abs) const;

  // The permission bits of the regular file at `abs` once the steps
  // planned so far are done (links followed); nullopt without one.
  std::optional<mode_t> Mode(const std::string& abs) const;

  // What the last element of `abs` is as a link (its text) once the steps
  // planned so far are done; nullopt when it is no link.
  std::optional<std::string> LinkAt(const std::string& abs) const;

  // Plans writing `data` to the workspace file `abs`. Missing parent
  // folders are made with mode 0755; an existing file keeps its permission
  // bits, a new one gets `new_mode` (0644 when not given). A link in the
  // last element or on the way is written through, at the file it leads
  // to, which must lie inside the workspace. No file is ever given a
  // setuid, setgid or sticky bit.
  core::Status Write(const std::string& abs, std::string_view shown, std::string_view data,
                     std::optional<mode_t> new_mode = std::nullopt);

  // Plans removing the entry (a link as a link). A path that is already gone
  // is no step.
  core::Status Remove(const std::string& abs, std::string_view shown);

  // Plans making a link holding `text` at `abs`, where nothing is. Only a
  // link that leads inside the workspace, and not into a git folder, is
  // made.
  core::Status Link(const std::string& abs, std::string_view shown, const std::string& text);

  // The folders the plan makes on the way to `abs` (none made already),
  // outermost first: what a keep records, so that its undo can remove them
  // again.
  std::vector<std::string> FoldersMadeFor(const std::string& abs) const;

  // Plans removing these folders (workspace-relative, as FoldersMadeFor
  // gave them) once every path is done, innermost first, each only while
  // it is empty then: a folder that holds anything stays. A rollback makes
  // them again.
  core::Status RemoveFolders(const std::vector<std::string>& rels);

  // How many other names (hard links) the regular file had that the write
  // planned at `abs` replaces: they keep the old text, split from this
  // name by the write. 0 when it had none, or no write is planned there.
  int OtherNames(const std::string& abs) const;

  // Nothing planned.
  bool empty() const { return entries_.empty() && folders_.empty() && rmdirs_.empty(); }

  // ---- Doing and undoing ---------------------------------------------------

  // Carries out the plan: folders first, then every path in planned order.
  // Each path must still hold what planning read there, checked before
  // the new text is written and again right before it takes the path's
  // name: one that someone else changed since stops the batch with an
  // error naming it (the caller rolls back), and what they wrote stays. A
  // removal of a path already gone is no failure. `after_step`, when set,
  // is called after each path with the number done (a test stops a batch
  // there).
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

  // What putting back would leave at each path whose original is not on
  // disk, beside what the path holds now (read as States reads it): the
  // original's bytes (a file's text, or what a link held) and the
  // permission bits a file would get.
  struct PathText {
    std::string path;  // workspace-relative
    enum Kind { kMissing, kRegular, kLink, kOther };
    Kind was = kMissing;  // what putting back leaves there
    std::string original;
    mode_t mode = 0;
    Kind now = kOther;  // what is there now
    std::string current;
    mode_t current_mode = 0;
  };
  std::vector<PathText> Texts() const;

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
    std::string rel;  // link-free below the workspace; the file a link led to for a write
    enum Kind { kMissing, kRegular, kLink } kind = kMissing;  // what was there
    std::string bytes;                                        // file content or link target
    mode_t mode = 0644;
    nlink_t links = 1;  // the names the regular file had
    // What the batch leaves there: removed, a link holding `link`, or a
    // file with `data` (only its hash when read back from the record).
    bool removes = false;
    std::optional<std::string> link;
    std::string data;
    std::string wrote;  // SHA-256 hex of data
    mode_t write_mode = 0644;
  };
  Entry* find(const std::string& rel);
  const Entry* find(const std::string& rel) const;
  Entry& add(Entry e);
  core::Result<const safepath::Root*> root() const;
  core::Result<Entry> remember(const std::string& rel, std::string_view shown) const;
  core::Status planParents(const std::string& rel, std::string_view shown);
  core::Status restore(const Entry& e, const safepath::AsRead& now) const;
  std::string named(const std::string& abs) const;

  std::string workspace_;
  mutable std::optional<safepath::Root> root_;
  std::vector<Entry> entries_;
  std::unordered_map<std::string, size_t> by_rel_;  // entries_ by rel (large batches)
  std::vector<std::string> folders_;                // to make, outermost first (rel)
  std::unordered_set<std::string> planned_folders_;
  std::vector<std::string> made_;     // made by Apply (all of folders_ once read back)
  std::vector<std::string> rmdirs_;   // to remove when empty, outermost first (rel)
  std::vector<std::string> removed_;  // removed by Apply (all of rmdirs_ once read back)
};

}  // namespace changes
