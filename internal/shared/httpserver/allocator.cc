#include "internal/shared/httpserver/allocator.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>

namespace httpserver {

namespace {
// What an arena keeps above its last block when it shrinks, and what it
// grows by at least: the default (128 KiB) times the arenas of a many-core
// machine would be a few MiB that never go back.
constexpr int kTopPad = 64 * 1024;
}  // namespace

void SetUpAllocator() {
  long cores = sysconf(_SC_NPROCESSORS_ONLN);
  mallopt(M_ARENA_MAX, static_cast<int>(std::clamp(cores, 2L, 8L)));
  mallopt(M_MXFAST, 0);
  mallopt(M_TOP_PAD, kTopPad);
}

void GiveBackMemory() { malloc_trim(0); }

}  // namespace httpserver
