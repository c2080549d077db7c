// File operations confined below an opened workspace root. A path is first
// resolved (links followed while they stay below the root) into a link-free
// path, which is then opened relative to the root's descriptor with no link
// allowed on the way. A folder swapped for a link between the two steps makes
// the open fail; it can never carry the operation outside the root.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>

#include "internal/shared/core/error.h"
#include "internal/shared/core/files.h"

namespace safepath {

using Fd = core::Fd;

// Where a workspace path leads below the root.
struct Beneath {
  std::string rel;        // link-free, relative to the root; "" for the root itself
  bool exists = false;    // rel names an existing entry
  bool dangling = false;  // the last element was a link to an entry that does not exist
  int missing_errno = 0;  // why it does not exist: ENOENT, or ENOTDIR below a file
};

class Root {
 public:
  // Opens the workspace folder (a link naming the folder itself is followed
  // here, once).
  static core::Result<Root> Open(std::string_view root);

  const std::string& path() const { return path_; }
  int fd() const { return fd_.get(); }

  // Join's confinement, then every link on the way is followed while it
  // stays below the root; `follow_last` false keeps a link in the last
  // element as it is (operations on the entry itself: rename, delete). A
  // link that leads out fails with Join's escape error for `rel`.
  core::Result<Beneath> Resolve(std::string_view rel, bool follow_last) const;

  // Opens a link-free path (a Beneath's rel) below the root: any link met on
  // the way, the last element included, fails with ELOOP.
  core::Result<Fd> OpenAt(std::string_view rel, int flags, mode_t mode = 0) const;
  // The same, giving the descriptor or -1 with errno set.
  int OpenRaw(std::string_view rel, int flags, mode_t mode = 0) const;
  // The opened folder holding a link-free path, and the path's last element.
  core::Result<std::pair<Fd, std::string>> OpenParent(std::string_view rel) const;

  // The absolute path of a root-relative path, for messages.
  std::string Shown(std::string_view rel) const;

 private:
  friend core::Result<std::pair<Fd, std::string>> OpenParentBelow(std::string_view,
                                                                  const std::string&);
  std::string path_;  // cleaned absolute root as given
  std::string real_;  // its real path: absolute link targets are judged by both
  Fd fd_;
};

// Replaces `name` in the opened folder `dir_fd` as a whole
// (core::WriteFileAt: the new file made in that same folder, never through
// a path that could have changed, fsync, the mode re-applied, then renamed
// over `name`; nothing is left behind on a failure).
core::Status WriteFileAt(int dir_fd, const std::string& name, std::string_view data, mode_t mode,
                         std::string_view shown);

// A root-relative path split into its folder ("" for the root) and its last
// element.
std::pair<std::string, std::string> SplitLast(std::string_view rel);

// The folder holding `abs` (a path inside `root`, under the root as given
// or under its real path), opened below the root (folder links that stay
// inside are followed), and the last element of `abs`, for an operation on
// the entry itself (remove, make a link): a path that leaves the root, or a
// folder swapped for a link midway, fails.
core::Result<std::pair<Fd, std::string>> OpenParentBelow(std::string_view root,
                                                         const std::string& abs);

// Writes `abs` (a path inside `root`, under the root as given or under its
// real path) as a whole through WriteFileAt in its folder opened below the
// root (folder links that stay inside are followed). A path that leaves the
// root, a link in its last element, or a folder swapped for a link midway
// fails.
core::Status WriteFileBelow(std::string_view root, const std::string& abs, std::string_view data,
                            mode_t mode);

namespace testing {
// Makes OpenAt take the element-by-element path that kernels without
// openat2 use.
void SetOpenat2Disabled(bool disabled);
}  // namespace testing

}  // namespace safepath
