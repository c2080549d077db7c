// The one reader of a folder's files that the program hands on (to a
// build, a prompt, a scan, a copy), the twin of the one writer: every file
// is reached level by level below the folder it belongs to (the
// application's folder for a deployment, the workspace for a scan), and a
// link is followed only while what it leads to lies below that folder, is
// not in the program's own folder (.quendal) or a git folder (known by
// identity, core::RefuseInGitFolder), and is not a secret file (the
// secret-path block list). Only regular files are read, opened without
// blocking: a pipe, a socket or a device is named and left out. What the
// reader leaves out fails with kErrLeftOut and a sentence that names it,
// which the caller says once.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "internal/quendaldesktop/safepath/beneath.h"
#include "internal/quendaldesktop/safepath/safepath.h"
#include "internal/shared/core/error.h"
#include "internal/shared/core/files.h"

struct stat;

namespace safepath {

// An entry the reader does not hand on; the message names it and says why.
inline const core::ErrorKind kErrLeftOut{"left out of what is handed on"};

class FolderReader {
 public:
  // The folder `rel` below `workspace` ("" or "." for the workspace
  // itself), links on the way followed while they stay in the workspace.
  // Refused (kErrLeftOut) when it is, or leads into, the program's folder
  // or a git folder; a link out of the workspace fails as Join fails.
  static core::Result<FolderReader> Open(const std::string& workspace, std::string_view rel);

  // The folder as it was named, for messages.
  const std::string& path() const { return root_.path(); }
  // The folder, open to read (a listing, a walk through descriptors).
  int fd() const { return dir_.get(); }

  // Opens the file `rel` below the folder to read; `st`, when given,
  // receives its status. A missing file Is(kNotExist).
  core::Result<core::Fd> OpenFile(std::string_view rel, struct stat* st = nullptr) const;
  // The file's text, its first `max_bytes` at most.
  core::Result<std::string> ReadFile(std::string_view rel,
                                     size_t max_bytes = std::numeric_limits<size_t>::max()) const;
  // A folder below the folder, by the same rule.
  core::Result<core::Fd> OpenDir(std::string_view rel) const;
  // Whether a regular file is there to read by the same rule.
  bool IsFile(std::string_view rel) const;

  // For walks through descriptors, which never follow a link: the folder
  // entry `name` of the open folder `dir`, which lies at `dir_rel` below
  // the folder. OpenDirAt refuses the program's folder and a git folder;
  // OpenFileAt refuses anything but a regular file. Neither follows a link
  // (ELOOP for one).
  core::Result<core::Fd> OpenDirAt(int dir, std::string_view dir_rel, std::string_view name) const;
  core::Result<core::Fd> OpenFileAt(int dir, std::string_view dir_rel, std::string_view name,
                                    struct stat* st = nullptr) const;
  // Whether the link at `rel` may be handed on as a link: what it leads to
  // is judged as a path through it would be (a link that leads nowhere
  // below the folder yet is no refusal).
  core::Status CheckLink(std::string_view rel) const;

 private:
  FolderReader(Root root, core::Fd dir) : root_(std::move(root)), dir_(std::move(dir)) {}
  // Where `rel` leads below the folder, judged; `through_link` says that a
  // link was followed on the way.
  core::Result<Beneath> judged(std::string_view rel, bool* through_link) const;

  Root root_;
  core::Fd dir_;
};

// The sentence for a left-out entry that is not a regular file (a pipe, a
// socket, a device), "" for a regular file or a folder.
std::string NotAFile(mode_t mode, std::string_view shown);

}  // namespace safepath
