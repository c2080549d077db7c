#include "internal/quendaldesktop/serve_setup.h"

#include <charconv>

#include "internal/quendaldesktop/testsite/testsite.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/log.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/core/tempfiles.h"
#include "internal/shared/env/env.h"

namespace quendaldesktop {
namespace {

// A temporary file this old belongs to no write in progress.
constexpr auto kStaleTempAge = std::chrono::minutes(1);

}  // namespace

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

void prepareServing(const std::string& app_dir, const std::string& workspace) {
  httpserver::RaiseOpenFileLimit();
  httpserver::SetDefaultLimits(serverLimits());
  auto age = std::chrono::duration_cast<std::chrono::seconds>(kStaleTempAge);
  size_t removed = core::RemoveStaleTempFiles(app_dir, age);
  if (!core::TrimSpace(workspace).empty()) {
    removed += core::RemoveStaleTempFiles(core::JoinPath(workspace, ".quendal"), age);
  }
  if (removed > 0) core::Logf("removed {} stale temporary file(s)", removed);
  // What verifications of a killed server left (their layers or copies).
  testsite::Sweep(testsite::RootIn(app_dir));
  testsite::Sweep(testsite::DefaultRoot());
  if (!core::TrimSpace(workspace).empty()) {
    testsite::SweepThreadFolders(core::JoinPath(workspace, ".quendal/sessions"));
  }
}

}  // namespace quendaldesktop
