/*
 * Limits malloc to a single arena and passes the give-back on to core.
 */
#include "internal/shared/httpserver/allocator.h"

#include <malloc.h>

#include "internal/shared/core/memory.h"

namespace httpserver {

void SetUpAllocator() { mallopt(M_ARENA_MAX, 1); }

void GiveBackMemory() { core::GiveBackMemory(); }

}  // namespace httpserver
