// What an open of a file to read that failed met.
#pragma once

#include <string>
#include <string_view>

#include "internal/shared/core/error.h"

struct stat;

namespace core {

// The error of an open of the entry `name` of the open folder `dir`
// (AT_FDCWD for a path) that failed with `err`: a socket, which no open
// reaches (ENXIO, as a device without its driver), fails by the rule of
// OnlyRegularFile, its status in `met` when given; anything else as it is.
Error OpenFailed(int dir, const std::string& name, std::string_view shown, int err,
                 struct stat* met = nullptr);

}  // namespace core
