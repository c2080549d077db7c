// The one way the program removes and renames files on its own behalf
// (sweeps at start, clean-ups, removing what it made): only what it made,
// reached through folder descriptors without following a link at any level
// below a folder the user or the system named, and a root is swept only when
// it is a folder of ours that nobody else can write. A link planted anywhere
// on the way (a repository's committed folder, a name in a shared temp
// folder) then fails the open instead of carrying the removal elsewhere.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "internal/shared/core/context.h"
#include "internal/shared/core/error.h"
#include "internal/shared/core/files.h"

struct stat;

namespace core {

// Opens the folder `base` as it is named (a path the user or the system
// gave; links in it are theirs) and then each element of `rel` below it with
// O_NOFOLLOW | O_DIRECTORY: a link at any level below `base` fails (ELOOP or
// ENOTDIR). A missing level fails with an error that Is(kNotExist).
Result<Fd> OpenDirBelow(const std::string& base, std::string_view rel = {});

// A folder of the program's reached from a base the user or the system
// named (the workspace, the application folder): the levels below `base`
// are never reached through a link.
struct PathBelow {
  std::string base;
  std::string rel;  // "" for the base itself
  // A path relative to the folder, as a path relative to `base`.
  std::string Sub(std::string_view path) const;
};

// `folder` below `top` when it lies in it (lexically, both as given), else
// `folder` itself as the base.
PathBelow SplitBelow(const std::string& top, const std::string& folder);

// OpenDirBelow that makes each missing level (mode `mode`, `base` itself
// with its missing parents): what it opens or makes below `base` is never
// reached through a link. A link or a file at a level fails (ELOOP or
// ENOTDIR).
Result<Fd> MakeDirBelow(const std::string& base, std::string_view rel, mode_t mode = 0755);

// The read rule, held to the write rule: a file the program reads as its
// own below a base (everything under the workspace's `.quendal`) is reached
// as it would be written, the base as named and every level below it and
// the file itself never through a link. A link there is not the program's:
// it reads as absent (the error Is(kNotExist)) and the log says which, once
// per path. Anything but a regular file in a file's place (a folder, a
// pipe) fails without blocking.

// OpenDirBelow for reading from the folder: a link at a level reads as
// absent.
Result<Fd> OpenDirBelowToRead(const std::string& base, std::string_view rel = {});

// Opens the file `rel` below `base` to read; `st`, when given, receives its
// status.
Result<Fd> OpenFileBelow(const std::string& base, std::string_view rel, struct stat* st = nullptr);

// The same below the open folder `dir`, which `shown` names in errors and
// the log.
Result<Fd> OpenFileBelowAt(int dir, std::string_view rel, std::string_view shown,
                           struct stat* st = nullptr);

// The whole text of the file `rel` below `base` (or below the open folder
// `dir`); `read_from` as for ReadFile.
Result<std::string> ReadFileBelow(const std::string& base, std::string_view rel,
                                  struct stat* read_from = nullptr);
Result<std::string> ReadFileBelowAt(int dir, std::string_view rel, std::string_view shown,
                                    struct stat* read_from = nullptr);

// Makes a folder of a name no entry of the open folder `dir` has:
// `prefix` and six random hex digits, tried afresh while one of that name
// exists. Gives its name; `shown` names `dir` in errors.
Result<std::string> MakeFreshDirAt(int dir, std::string_view prefix, mode_t mode,
                                   const std::string& shown);

// Writes the file `rel` below `base` whole (WriteFileAt in its folder,
// which MakeDirBelow opens or makes): a link at any level below `base`
// fails the write instead of carrying it elsewhere. A link as the file
// itself is replaced, never followed. `written` as for WriteFileAtomic.
Status WriteFileBelow(const std::string& base, std::string_view rel, std::string_view data,
                      mode_t mode, struct stat* written = nullptr);

// Removes `rel` below `base` with everything below it (RemoveAt in its
// folder, reached from `base` without a link). A missing entry or folder
// on the way is no error; a link on the way fails.
Status RemoveBelow(const std::string& base, std::string_view rel,
                   const ContextPtr& ctx = Context::Background());

// The names of the entries of the open folder `dir` ("." and ".." left
// out), read from its start; empty when it cannot be read.
std::vector<std::string> EntryNames(int dir);

// Whether a folder with this status is ours and nobody else can write it:
// our user id, not writable by others, and writable by its group only when
// that group is our own personal one (named as we are, nobody else in it),
// which a umask of 002 gives every folder we make.
bool OnlyWeCanWrite(const struct stat& st);

// A folder the program sweeps: reached from its base without a link and a
// folder of ours that nobody else can write. Only Open makes one, so every
// sweep that takes one has had its root checked.
class OwnRoot {
 public:
  // `base` as named, each element of `rel` below it without a link. A
  // missing root Is(kNotExist); one of another user, or one that others can
  // write, fails with "... is not a folder of ours that only we can write".
  static Result<OwnRoot> Open(const std::string& base, std::string_view rel);
  // The root's parent as named, its last element without a link.
  static Result<OwnRoot> Open(const std::string& root);

  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  // The path of an entry of the root, for messages.
  std::string Shown(std::string_view name) const;

 private:
  OwnRoot(Fd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  Fd fd_;
  std::string path_;
};

// Removes the entry `name` of the open folder `dir`: a file, a link itself
// (never its target), or a folder with everything below it, reached through
// descriptors only. Folders a test made unreadable or unwritable are made
// ours again first. With a context, the removal stops between entries once
// it ends (what is left stays, and the error Is the context's). A missing
// entry is no error; `shown` names it in errors.
Status RemoveAt(int dir, std::string_view name, const ContextPtr& ctx = Context::Background(),
                std::string_view shown = {});

// RemoveAt for a path whose folder the program made or holds: that folder
// as named, the last element never followed.
Status RemoveTree(const std::string& path, const ContextPtr& ctx = Context::Background());

// Removes the file `name` of the open folder `dir` only while it is still the
// file the program made and holds open as `made` (the same device and
// inode): a file someone put in its place stays. True when it went.
bool RemoveIfStill(int dir, std::string_view name, int made);

}  // namespace core
