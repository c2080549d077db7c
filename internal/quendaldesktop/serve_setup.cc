#include "internal/quendaldesktop/serve_setup.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

#include "internal/shared/core/log.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/env/env.h"

namespace quendaldesktop {
httpserver::Limits serverLimits() {
  httpserver::Limits limits;
  std::string raw(core::TrimSpace(env::String("QUENDAL_DESKTOP_MAX_CONNECTIONS", "")));
  if (raw.empty()) return limits;
  int n = 0;
  auto [p, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), n);
  if (ec != std::errc() || p != raw.data() + raw.size() || n <= 0) {
    core::Logf("QUENDAL_DESKTOP_MAX_CONNECTIONS: {} is not a positive number; using {}",
               core::GoQuote(raw), limits.max_connections);
    return limits;
  }
  limits.max_connections = n;
  return limits;
}

void prepareServing() {
  // Every connection has a thread, and by default each new thread may get a
  // malloc arena of its own (up to eight per core). Memory freed in an arena
  // mostly stays with it, so after a burst of connections tens of MiB stayed
  // resident for good. One arena per core keeps that bounded; the small
  // allocations of a request come from the per-thread cache anyway.
  mallopt(M_ARENA_MAX, static_cast<int>(std::max(2L, sysconf(_SC_NPROCESSORS_ONLN))));
  httpserver::RaiseOpenFileLimit();
  httpserver::SetDefaultLimits(serverLimits());
}

}  // namespace quendaldesktop
