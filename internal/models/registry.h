// The catalog registry: the entries of every provider merged into one list,
// cached for a while, with the last good list served when the providers
// fail (also after a restart, when a cache file is given), and the reason of
// the last failed fetch kept for the page to show.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "internal/models/catalog.h"

namespace models {

struct ModelFilter {
  std::string source;  // matches the entry's source or provider
  std::string format;
  std::string search;
  std::string family;
};

struct RegistryConfig {
  std::chrono::nanoseconds cache_ttl{0};
  // Where the last good list is kept between runs ("" keeps it in memory
  // only).
  std::string cache_path;
};

// What the registry can say about the list it serves.
struct CatalogStatus {
  // The failure of the latest fetch; "" once a fetch succeeded.
  std::string last_error;
  // When the list served was fetched; none before any good fetch.
  std::optional<core::SystemTime> fetched_at;
};

class Registry {
 public:
  virtual ~Registry() = default;
  virtual core::Result<ModelRelease> GetModel(const core::ContextPtr& ctx,
                                              const std::string& id) = 0;
  virtual core::Result<std::vector<ModelRelease>> ListModels(const core::ContextPtr& ctx,
                                                             const ModelFilter& filter) = 0;
  virtual core::Status Refresh(const core::ContextPtr& ctx) = 0;
  virtual CatalogStatus Status() const { return {}; }
};

using RegistryPtr = std::shared_ptr<Registry>;

// A registry over the providers in order; absent (null) ones are left out.
RegistryPtr NewRegistry(std::vector<ProviderPtr> providers, RegistryConfig cfg);

// The entries that match every non-empty field of the filter, in order.
std::vector<ModelRelease> filterModels(const std::vector<ModelRelease>& list,
                                       const ModelFilter& filter);

}  // namespace models
