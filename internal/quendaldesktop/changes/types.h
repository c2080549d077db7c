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
