// Whose an unfinished keep or undo is. The program's own journals and the
// changes lock live in the application folder, in a folder named by the
// workspace's identity (its root's inode and birth time, or device and
// inode where the file system keeps no birth time), so every start and
// every window on the folder, through any path (renamed, moved, a bind
// mount), reaches the same ones. A journal records the root it was written
// for; one found in another folder of the application folder (earlier
// versions named them by the workspace's real path) is this workspace's
// when it records this root, or names the folder by its real path now;
// otherwise only when the files it wrote are found here, and then only the
// user's word puts anything back. So does a journal found in the workspace
// (an earlier version kept it in the thread's folder, and a repository can
// commit one): it is input, never replayed by itself.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/quendaldesktop/changes/fsops.h"
#include "internal/shared/core/filestamp.h"
#include "internal/shared/jsonutil/json.h"

namespace changes {

// Which folder `path` is (links followed); nullopt when it cannot be
// opened. The folder's identity as provenance::FolderOf answers it.
std::optional<core::FileOrigin> FolderOrigin(const std::string& path);

// Whether two origins are one folder (provenance::SameFolder).
bool SameFolder(const core::FileOrigin& a, const core::FileOrigin& b);

// The folder of the application folder that keeps a workspace's journals
// and changes lock, relative to it: "changes/" and the name every store
// keeps the workspace's records under (provenance::RecordsName).
std::string StateFolderFor(const std::string& workspace);

// How earlier versions named that folder: by the workspace's real path.
std::string PathStateFolderFor(const std::string& workspace);

// One file of an interrupted keep or undo whose original is not on disk,
// and what putting the originals back does there: "put back" (written
// back, or made again when the batch removed it), "removed" (the batch
// made it), or "left" (changed since by someone else: it stays).
struct RestoreStep {
  std::string path;
  std::string action;
};
jsonutil::Json ToJson(const RestoreStep& v);

// A keep or undo that was cut short and not finished or rolled back by
// itself: the thread's sets it held read "interrupted", and no keep, undo
// or discard of them runs until the user has had the originals put back.
struct InterruptedJournal {
  std::string id;       // SHA-256 of the journal as read: the user's answer names it
  std::string journal;  // where it is
  // "application": the program's own, in the application folder;
  // "workspace": found in the thread's folder.
  std::string source;
  std::string reason;  // why it was not finished or rolled back by itself
  std::vector<RestoreStep> files;
  std::vector<std::string> sets;  // ids of the thread's sets it holds
};
jsonutil::Json ToJson(const InterruptedJournal& v);

// What putting the originals back would write at one path of an
// interrupted keep or undo, beside what is there now: what the user is
// shown before answering. The text is the journal's, whoever wrote it.
struct RestoreFile {
  std::string path;
  std::string action;  // as RestoreStep's
  // What putting back leaves there: "file" (the journal's text, `mode`),
  // "link" (a link holding `link`) or "missing" (nothing).
  std::string was;
  int64_t mode = 0;
  // What is there now: "file" (`now_mode`), "link", "missing" or "other".
  std::string now;
  int64_t now_mode = 0;
  int64_t size = 0;         // bytes of the journal's text
  bool binary = false;      // the journal's text is not text: its bytes are not shown
  bool now_binary = false;  // the file there now is not text
  // Only part of it is shown: the texts were longer than kRestoreShownBytes,
  // or the reply had shown kRestoreShownTotal already.
  bool cut = false;
  // The file as it is now against the journal's text, as the Changes list
  // shows a change (UnifiedDiff).
  std::string diff;
  std::string link;  // the link putting back makes
};
jsonutil::Json ToJson(const RestoreFile& v);

// How much of each text a restore question shows, and of all its files.
inline constexpr size_t kRestoreShownBytes = 256 * 1024;
inline constexpr size_t kRestoreShownTotal = 4 * 1024 * 1024;

// The question before putting back the originals of an interrupted keep
// or undo: the journal (its id is the key the answer gives back) and what
// it would write, file by file.
struct RestorePreview {
  std::string id;
  std::string journal;
  std::string source;
  std::string reason;
  std::vector<RestoreFile> files;
};
jsonutil::Json ToJson(const RestorePreview& v);

// A keep or undo cut short that a start rolled back by itself.
struct RecoveredJournal {
  std::string id;  // as InterruptedJournal's
  std::string journal;
  std::vector<std::string> restored;  // files put back
  std::vector<LeftFile> left;         // files changed since, left as they are
};
jsonutil::Json ToJson(const RecoveredJournal& v);

// What the Changes list says beside a thread's sets.
struct ChangesNotes {
  std::vector<InterruptedJournal> interrupted;
  std::vector<RecoveredJournal> recovered;
};

}  // namespace changes
