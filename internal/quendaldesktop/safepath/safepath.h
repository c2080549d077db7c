// Turns untrusted workspace-relative paths into file-system paths that stay
// inside the workspace root.
#pragma once

#include <string>
#include <string_view>

#include "internal/shared/core/error.h"

namespace safepath {

// A path, or a link on its way, that leads out of the folder it is below.
inline const core::ErrorKind kErrEscapes{"path escapes the workspace"};

// Lexical: the cleaned absolute path of `rel` inside `root`, or an error
// when it would land outside. Symbolic links are not looked at.
core::Result<std::string> Join(std::string_view root, std::string_view rel);

// Join plus the file-system check every read or write on behalf of a request,
// an agent or a restore goes through: the real path of the deepest existing
// ancestor of the result (links resolved) must lie inside the real root.
// Returns the lexical path.
core::Result<std::string> Resolve(std::string_view root, std::string_view rel);

// The file-system check alone, for an absolute path already joined.
core::Status CheckResolved(std::string_view root, const std::string& abs_path,
                           std::string_view shown_rel);

// Opens (creating when needed) a file for writing without following a link
// in its last element. Returns the file descriptor.
core::Result<int> OpenNoFollow(const std::string& abs_path, int flags, unsigned mode);

}  // namespace safepath
