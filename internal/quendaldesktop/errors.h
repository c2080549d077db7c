// Error values of the application object that handlers compare with.
#pragma once

#include "internal/shared/core/error.h"

namespace quendaldesktop {

inline const core::ErrorKind errHandoffTextRequired{"text required"};
// Answers a request that names no known section.
inline const core::ErrorKind errSectionRequired{"section required"};

}  // namespace quendaldesktop
