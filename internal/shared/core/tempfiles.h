// The temporary names of whole-file writes: ".<name>.tmp-<8 hex digits>"
// in the folder of the file they replace. A write names its new file so
// only for the moment of the rename (files.h, WriteFileAt), and removes the
// name on every failure it sees; nothing sweeps such names, since a name
// proves nothing about who made the file.
#pragma once

#include <string>
#include <string_view>

namespace core {

// A fresh temporary name for replacing the file `name`.
std::string AtomicTempName(std::string_view name);

// A fresh temporary path beside `path`.
std::string AtomicTempPath(const std::string& path);

// `digits` random lower-case hex digits (at most 16), for a name that only
// has to be unlikely to collide.
std::string TempSuffix(size_t digits);

}  // namespace core
