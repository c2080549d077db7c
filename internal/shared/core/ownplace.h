// Places the program keeps its own records and keys in (the application's
// folder, the folders of records in it, its key files) are the user's
// alone: one that another user owns, can write, or could put something
// else in place of is refused, as ssh refuses such files.
#pragma once

#include <string>
#include <string_view>

#include "internal/shared/core/error.h"

namespace core {

// What the program keeps at a place of its own.
enum class OwnPlace {
  kFolder,            // a folder of its records: ours, nobody else can write it
  kFolderAndEntries,  // the application's folder: so is every entry in it
  kKeyFile,           // a file that holds a key: nobody else can read it either
};

// A place the program keeps its own records or keys in that is not the
// user's alone: the error of RefuseUnlessOurs, a sentence that says why and
// what to do.
inline const ErrorKind kErrNotOurs{"not the user's alone"};

// Refuses a place where the program keeps its own records or keys unless
// it is the user's alone, as ssh refuses such files: ours, writable by
// nobody else (by our group only when it is our personal one), a key file
// readable by nobody else either, and nothing above it lets another user
// put something else in its place (every folder above it, as named and
// where its links lead, is ours or root's and writable by others only with
// the sticky bit, as /tmp is; every link on the way is ours or root's).
// With kFolderAndEntries every entry of the folder (and what a link among
// them leads to) is ours or root's and writable by nobody else. A missing
// place Is(kNotExist).
Status RefuseUnlessOurs(const std::string& path, OwnPlace kind = OwnPlace::kFolder);
// The same for an entry open as `fd` (named `shown`), reached without a
// link below a place that passed: the entry alone is judged.
Status RefuseUnlessOursAt(int fd, std::string_view shown, OwnPlace kind);

}  // namespace core
