// The git folders the program knows, by identity, and the one refusal every
// write below a workspace goes through: nothing the program writes, renames
// or removes lands in the folder of a repository (its configuration and
// hooks make git run programs), however the path was spelled and whatever
// links it crossed. A git folder is known by what it is (device, inode and
// birth time), never by its name: a link named `tools` may lead into one,
// and a repository may keep its folder under any name.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "internal/shared/core/error.h"
#include "internal/shared/core/filestamp.h"

namespace core {

// A write refused because its target lies in a git folder.
inline const ErrorKind kErrInGitFolder{"a git folder is never written"};

// One git folder (or a `.git` entry that names one) as git's own answer for
// a folder found it: its path then, for messages, and what it is.
struct KnownGitFolder {
  std::string path;
  FileOrigin origin;
};

// Replaces what is known of the git folders reached from `tree` (a
// workspace, as the answer was asked for it). The answers for other trees
// stay: a folder may be reached from several. Without `replace`, the
// folders are added to what is known of the tree (a partial answer never
// makes the program forget one).
void KnowGitFolders(const std::string& tree, std::vector<KnownGitFolder> folders,
                    bool replace = true);

// Whether an answer for `tree` was given less than `age` ago.
bool GitFoldersKnownWithin(const std::string& tree, std::chrono::nanoseconds age);

// The identities of `paths` (links in their last element not followed) as
// KnowGitFolders takes them; paths that cannot be opened are left out.
std::vector<KnownGitFolder> GitFoldersAt(const std::vector<std::string>& paths);

// Fails with kErrInGitFolder when the open folder `dir`, or any folder above
// it, is a known git folder or one git takes for a repository by what it
// holds (a HEAD, with objects and refs or a commondir: one made since the
// last answer), or when its entry `name` (when not empty) is one of
// those, or a `.git` entry that names one. `shown` names the target in the
// message. Looks only at what `dir` really is now, so a folder reached
// through links is judged where it lies.
Status RefuseInGitFolder(int dir, std::string_view name, std::string_view shown);

// The same for the open folder or file `fd` itself only (its parents
// judged already).
Status RefuseIfGitFolder(int fd, std::string_view shown);

}  // namespace core
