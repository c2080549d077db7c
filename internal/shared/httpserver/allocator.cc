#include "internal/shared/httpserver/allocator.h"

#include <malloc.h>

namespace httpserver {

void SetUpAllocator() { mallopt(M_ARENA_MAX, 1); }

void GiveBackMemory() { malloc_trim(0); }

}  // namespace httpserver
