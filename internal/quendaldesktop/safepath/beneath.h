// File operations confined below an opened workspace root. A path is first
// resolved (links followed while they stay below the root) into a link-free
// path, which is then opened relative to the root's descriptor with no link
// allowed on the way. A folder swapped for a link between the two steps makes
// the open fail; it can never carry the operation outside the root.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/shared/core/error.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/filestamp.h"

namespace safepath {

using Fd = core::Fd;

// Where a workspace path leads below the root.
struct Beneath {
  std::string rel;        // link-free, relative to the root; "" for the root itself
  bool exists = false;    // rel names an existing entry
  bool dangling = false;  // the last element was a link to an entry that does not exist
  int missing_errno = 0;  // why it does not exist: ENOENT, or ENOTDIR below a file
};

// What a writer read at a path, which must still be there, unchanged,
// right before the path is replaced or removed: a version another program
// saved meanwhile is never written over.
struct AsRead {
  bool exists = false;    // false: nothing was there, and nothing may appear
  core::FileStamp stamp;  // of the very entry read (a link as a link)
  // The stamp of the open file `fd` that was read.
  static AsRead Of(int fd);
  // What the entry `name` of the open folder `dir` is now (a link as a
  // link); `exists` false when there is none.
  static core::Result<AsRead> At(int dir, const std::string& name, std::string_view shown);
};

// A path changed since its writer read it.
inline const core::ErrorKind kErrChangedMeanwhile{"changed by something else meanwhile"};

// Where a write below the root lands: what Root::Target found.
struct Place {
  Fd dir;             // the folder that holds it, opened below the root
  std::string name;   // its last element there
  std::string rel;    // link-free, relative to the root
  std::string shown;  // the path as it was named, for messages
  // The path as named went through a link of the workspace (a folder on
  // the way, or the last element followed): the write lands at `rel`.
  bool through_link = false;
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

  // ---- Writing: every write, rename and removal below a workspace --------
  //
  // The one way there: the path is resolved (links followed only while
  // they stay below the root), its folder is opened with no link on the
  // way, and a target whose real location lies in a git folder of any
  // repository is refused, known by identity (core::RefuseInGitFolder:
  // the folder, every folder above it and the entry itself), and so is a
  // path whose real location names a `.git` entry. A folder swapped for a
  // link after that fails the operation instead of carrying it elsewhere.

  // The place of `rel` (as a caller named it); `follow_last` as for
  // Resolve. A link in the last element that is followed must lead to an
  // entry (a broken one fails with ELOOP). A missing folder on the way
  // fails with an error that Is(kNotExist); a file on the way with ENOTDIR.
  core::Result<Place> Target(std::string_view rel, bool follow_last) const;
  // Target's judgement alone, for a plan made before anything is written:
  // folders missing on the way are no failure (the deepest one there is
  // judged). `through_link`, when given, receives Place's.
  core::Result<Beneath> Check(std::string_view rel, bool follow_last,
                              bool* through_link = nullptr) const;
  // The place of a link-free path (a Beneath's rel, or one a plan kept):
  // no link is followed anywhere on the way, judged as Target judges.
  core::Result<Place> Exact(std::string_view rel) const;

  // Replaces the file at `at` whole with `data` and `mode` (WriteFileAt:
  // made beside it, synced, renamed over it). With `as_read`, the path must
  // still hold what was read right before the rename (kErrChangedMeanwhile
  // otherwise, and the file stays as it is); `as_read` without `exists`
  // never replaces an entry made meanwhile. `other_names`, when given,
  // receives how many other names (hard links) the file it replaced had
  // right before the rename: they keep the old file, so the write split
  // them from this name.
  core::Status Write(const Place& at, std::string_view data, mode_t mode,
                     const AsRead* as_read = nullptr, int* other_names = nullptr) const;
  // Removes the entry at `at` (a file, or a link itself), with `as_read`
  // checked right before. A missing entry is no error.
  core::Status Remove(const Place& at, const AsRead* as_read = nullptr) const;
  // Makes the folder `at` (EEXIST when there is an entry).
  core::Status MakeFolder(const Place& at, mode_t mode = 0755) const;
  // Makes every missing folder of `rel` (as a caller named it), each in the
  // one above it as Target finds it.
  core::Status MakeFolders(std::string_view rel, mode_t mode = 0755) const;
  // Makes a link at `at` holding `text`, where nothing is.
  core::Status MakeLink(const Place& at, const std::string& text) const;
  // Moves the entry `from` to `to`, never over an entry there.
  core::Status Rename(const Place& from, const Place& to) const;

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
// folder swapped for a link midway, fails, and so does one whose real
// location lies in a git folder the program knows (Root::Target).
core::Result<std::pair<Fd, std::string>> OpenParentBelow(std::string_view root,
                                                         const std::string& abs);

// Writes `abs` (a path inside `root`, under the root as given or under its
// real path) as a whole through WriteFileAt in its folder opened below the
// root (folder links that stay inside are followed). A path that leaves the
// root, a link in its last element, a folder swapped for a link midway, or
// a real location in a git folder fails.
core::Status WriteFileBelow(std::string_view root, const std::string& abs, std::string_view data,
                            mode_t mode);

namespace testing {
// Makes OpenAt take the element-by-element path that kernels without
// openat2 use.
void SetOpenat2Disabled(bool disabled);
// Called by Root::Write once the new text is written and synced, with the
// path as shown, right before the last look at what the path holds and the
// rename (another program saves there then). Empty: none.
void SetWrittenHook(std::function<void(const std::string&)> hook);
}  // namespace testing

}  // namespace safepath
