// A child that sees folders through a private overlay: in user, mount and
// pid namespaces of its own, each folder's path shows the folder itself as
// the read-only lower layer and a throwaway upper layer that takes every
// write.
// Edits prepared by the caller are written through that view before the
// program starts, so the program sees them at the folder's own path while
// the folder itself is never written. A small init (the pid namespace's first
// process) reaps and ends with the program; when it ends, is killed, or the
// server dies, the kernel ends every process left in the namespace.
#pragma once

#include <string>
#include <vector>

#include "internal/shared/core/error.h"

namespace process {

// One change written through the overlay before the program starts.
struct OverlayEdit {
  // Absolute, below Overlay::lower, with no link on the way (the caller
  // resolves links first); a missing parent folder is created.
  std::string path;
  bool remove = false;  // delete the file (a missing one is fine)
  std::string data;     // the new contents otherwise
};

// A further folder shown the same way as Overlay::lower.
struct OverlayLayer {
  std::string lower;
  std::string upper;
  std::string work;
};

struct Overlay {
  std::string lower;  // absolute folder; the overlay is mounted on this path
  // Empty folders outside every lower folder, on one file system, owned by
  // us.
  std::string upper;
  std::string work;
  // Further folders the program may write (a repository kept elsewhere),
  // each with layers of its own; none lies inside another or `lower`.
  std::vector<OverlayLayer> more;
  std::vector<OverlayEdit> edits;  // below `lower` or one of `more`
};

// The kernel refused the namespaces or the overlay mount: the caller may run
// the program elsewhere.
inline const core::ErrorKind kErrOverlayUnavailable{"overlay unavailable"};
// An edit could not be written through the overlay.
inline const core::ErrorKind kErrOverlayEdit{"overlay edit failed"};

}  // namespace process
