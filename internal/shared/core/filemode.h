// The mode of a file the program writes, on file systems that may not keep
// modes at all.
#pragma once

#include <sys/types.h>

#include <string_view>

#include "internal/shared/core/error.h"

namespace core {

// Gives the open file `mode` (the umask may have narrowed it at create
// time). A file that has it already is left as it is, and a file system
// that cannot set modes (EPERM, ENOTSUP, ENOSYS: FAT, FUSE file systems
// without chmod) is no error: what it shows is all it can hold. Other
// failures name `path`.
Status ApplyMode(int fd, mode_t mode, std::string_view path);
// Set, ApplyMode calls it instead of fchmod: tests stand in a file system
// without modes.
inline int (*fchmodForTest)(int, mode_t) = nullptr;

}  // namespace core
