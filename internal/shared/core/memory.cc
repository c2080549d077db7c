/*
 * Asks glibc to release free heap pages, with no padding kept.
 */
#include "internal/shared/core/memory.h"

#include <malloc.h>

namespace core {

void GiveBackMemory() { malloc_trim(0); }

}  // namespace core
