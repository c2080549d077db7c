/*
 * Reads the HTTP connection cap from the environment and installs it, along with a raised
 * descriptor limit.
 */
#include "internal/quendaldesktop/serve_setup.h"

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
  // from_chars stops at the first character that does not fit: "12x" yields 12 without an error,
  // and the end-pointer test is what refuses it.
  if (ec != std::errc() || p != raw.data() + raw.size() || n <= 0) {
    core::Logf("QUENDAL_DESKTOP_MAX_CONNECTIONS: {} is not a positive number; using {}",
               core::GoQuote(raw), limits.max_connections);
    return limits;
  }
  limits.max_connections = n;
  return limits;
}

void prepareServing() {
  httpserver::RaiseOpenFileLimit();
  httpserver::SetDefaultLimits(serverLimits());
}

}  // namespace quendaldesktop
