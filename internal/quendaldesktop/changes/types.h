// The records of the pending-change store: a thread's change sets as
// `changes.json` holds them, and the proposals recorded into them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/shared/core/error.h"
#include "internal/shared/jsonutil/json.h"

namespace changes {

// One proposed whole-file edit. change_type "deleted" asks for a deletion;
// anything else asks for `content` to be written (the disk decides between
// "created" and "modified").
struct Proposal {
  std::string path;
  std::string content;
  std::string change_type;
};

// One file of a change set.
struct PendingFileChange {
  std::string path;         // as proposed
  std::string change_type;  // "created", "modified" or "deleted"
  std::string before;       // the text on disk when recorded; refreshed by keep
  std::string after;        // the proposed text; empty for a deletion
  std::string diff;         // UnifiedDiff(before, after), computed when recorded
  // Why the last undo left the file as it was (changed since it was kept);
  // empty when the undo put it back. Cleared by a keep.
  std::string undo_left;
  // The permission bits of the file a kept deletion removed, which its undo
  // gives it back (0: none recorded, the undo makes it 0644).
  int64_t before_mode = 0;
  // Where the keep wrote when the path went through a link the workspace
  // had (a folder on the way, or the file itself): the path it really
  // lands at. Its undo writes back only while the path still leads there.
  std::string through;
  // What the link a kept deletion removed held: its undo makes the link
  // again, never a copy of what it led to.
  std::string before_link;
  // The last keep or undo wrote over a file that had this many other names
  // (hard links): this path got a file of its own, and the other names kept
  // the old text. Set by each keep and undo.
  int64_t split_links = 0;
  // The folders the keep made on the way to a file it created
  // (workspace-relative, outermost first): its undo removes them again,
  // each only while it is empty.
  std::vector<std::string> made_folders;
};

// One change set of a thread.
struct PendingChangeSet {
  std::string id;
  std::string session_id;
  std::string created_at;  // RFC 3339, local time with offset
  std::string status;      // "pending", "kept", "undone" or "discarded"
  std::vector<PendingFileChange> files;
  // Written as null instead of a list (a set emptied by DiscardAll, or read
  // so from the file).
  bool files_null = false;

  bool empty() const { return id.empty() && files.empty(); }
};

// What an undo would do at one file, as its question names it.
struct UndoStep {
  std::string path;  // as the set names it
  std::string rel;   // where it really lands below the workspace
  // "put back" (its text before the keep written back), "made again" (a
  // kept deletion undone), "removed" (the keep made it) or "left" (changed
  // since it was kept: `reason`).
  std::string action;
  std::string reason;
};

inline constexpr std::string_view kStatusPending = "pending";
inline constexpr std::string_view kStatusKept = "kept";
inline constexpr std::string_view kStatusUndone = "undone";
inline constexpr std::string_view kStatusDiscarded = "discarded";
// Shown, never stored: a keep or undo cut short holds the set (journals.h).
inline constexpr std::string_view kStatusInterrupted = "interrupted";

jsonutil::Json ToJson(const PendingFileChange& v);
core::Status FromJson(const jsonutil::Json& j, PendingFileChange& v);
jsonutil::Json ToJson(const PendingChangeSet& v);
core::Status FromJson(const jsonutil::Json& j, PendingChangeSet& v);

}  // namespace changes
