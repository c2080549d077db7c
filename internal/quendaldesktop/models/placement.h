// The one rule that names files in the models folder. Every writer of the
// folder (a copy by register-local, a download) places its file through
// PlaceFile, so no writer can replace the file of another model.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "internal/shared/core/error.h"

namespace quendaldesktop::models {

// Whether an installed entry names the path (its file may be gone).
using NameTaken = std::function<bool(const std::string& path)>;

struct Placement {
  std::string path;     // where the bytes are now
  bool reused = false;  // a file there already held them; nothing was added
};

// Walks the names `base`, "<stem>-1<ext>", "<stem>-2<ext>", ... of `dir`. A
// name whose file holds the same bytes as the file `bytes` is used as it is.
// A name with another file, or one an entry names, is passed over. The
// first free name receives `incoming` (a complete file in `dir`) by a rename
// that never replaces a file; when `incoming` is empty the walk ends there
// without a placement, so that the caller can make the file and come back.
// `incoming` is left where it is unless it was moved.
core::Result<std::optional<Placement>> PlaceFile(const std::string& dir, const std::string& base,
                                                 const std::string& bytes,
                                                 const std::string& incoming,
                                                 const NameTaken& taken);

// Both paths name one file.
bool SameFile(const std::string& a, const std::string& b);
// Two regular files (`b` not through a link) hold the same bytes.
bool SameContent(const std::string& a, const std::string& b);

}  // namespace quendaldesktop::models
