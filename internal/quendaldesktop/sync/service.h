// Settings sync with a linked manager account: push one section, pull the
// account's document and apply the sections this program understands. The
// last known document is cached in sync-cache.json. Nothing stays in memory:
// every call rereads the settings, so a new or removed link counts at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/shared/core/context.h"
#include "internal/shared/core/error.h"
#include "internal/shared/jsonutil/json.h"

namespace config {
class Store;
struct Config;
}  // namespace config
namespace managerlink {
class Client;
}

namespace quendaldesktop::sync {

inline constexpr std::string_view kCacheFile = "sync-cache.json";
inline constexpr std::string_view kNotLinked = "manager account not linked";

// sync-cache.json, and the reply of a push.
struct Cache {
  int64_t revision = 0;
  jsonutil::Json settings = jsonutil::Json::object();  // section name → object
  std::string updated_at;                              // "updatedAt"
};
jsonutil::Json ToJson(const Cache& c);
core::Status FromJson(const jsonutil::Json& j, Cache& c);

class Service {
 public:
  Service(std::shared_ptr<config::Store> cfg_store, const std::string& app_dir);

  // The account's document, cached; the settings remember its revision and
  // the time. Not linked: the cached document. A failed GET is returned.
  core::Result<Cache> Pull(const core::ContextPtr& ctx) const;
  // Sends one section on top of the last seen revision; the returned
  // document becomes the cache. "manager account not linked" without a link.
  core::Result<Cache> PushSection(const core::ContextPtr& ctx, std::string_view section,
                                  const jsonutil::Json& value) const;
  // Applies the understood members of "editor", "resources" and "agents" to
  // the settings and saves them (always); returns the saved settings.
  core::Result<config::Config> ApplyPull(const core::ContextPtr& ctx, const Cache& cache) const;
  // {"cacheRevision", "deviceId", "endpoint", "lastSyncAt", "linked",
  // "syncRevision"}.
  jsonutil::Json Status(const core::ContextPtr& ctx) const;

  // A missing or unparsable file is an empty cache without error.
  core::Result<Cache> LoadCache() const;
  core::Status saveCache(const Cache& c) const;

  const std::string& cachePath() const { return cache_path_; }

 private:
  std::optional<managerlink::Client> clientFromConfig(const config::Config& cfg) const;
  // Records a successful exchange: the document as the cache, its revision
  // and the time in the settings. Failures are dropped.
  Cache remember(const core::ContextPtr& ctx, int64_t revision, const jsonutil::Json& settings,
                 std::string_view updated_at) const;

  std::shared_ptr<config::Store> cfg_store_;
  std::string cache_path_;
};

// Drops fractional seconds from RFC 3339 text, keeping its offset; "" for a
// text that is not RFC 3339.
std::string secondsRFC3339(std::string_view text);

}  // namespace quendaldesktop::sync
