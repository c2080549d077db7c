// The application's model catalog: the registry of the GitHub release and
// Hugging Face providers configured from the environment, the conversion of
// catalog entries into the items the API shows, and the owner of background
// catalog refreshes.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "internal/models/github.h"
#include "internal/models/huggingface.h"
#include "internal/models/registry.h"
#include "internal/quendaldesktop/models/model.h"
#include "internal/shared/core/context.h"
#include "internal/shared/core/task_group.h"

namespace modelcatalog {

// The account that publishes the catalog releases (MODEL_REGISTRY_GITHUB_OWNER
// overrides it).
inline constexpr std::string_view kDefaultOwner = "quendal";
inline constexpr std::string_view kDefaultRepo = "quendal-models";
inline constexpr std::string_view kDefaultTag = "v0.0.1";
inline constexpr std::chrono::seconds kCacheTTL{600};

extern const std::vector<std::string> defaultHFRepos;
extern const std::vector<std::string> defaultHFQuants;

// The provider settings the environment gives.
struct Settings {
  models::GitHubReleaseConfig github;
  bool huggingface_wanted = false;
  models::HuggingFaceConfig huggingface;
};
Settings SettingsFromEnv();

// The application's registry, from the environment; its last good list is
// kept in `cache_path` ("" for none) between runs.
models::RegistryPtr NewDefaultRegistry(const std::string& cache_path = "");
// A registry for given settings (the GitHub provider is left out when owner,
// repository or tag is blank).
models::RegistryPtr NewRegistryFor(const Settings& s, const std::string& cache_path = "");

// A comma list with blank items dropped, or a copy of the defaults.
std::vector<std::string> csvOrDefault(std::string_view text,
                                      const std::vector<std::string>& defaults);

// A catalog entry as the API shows it; runtime and format are always
// "llama.cpp" and "gguf".
quendaldesktop::models::Model ToCatalogModel(const models::ModelRelease& m);

// Background refreshes of a registry, each on a task of its own with its own
// deadline; Shutdown cancels and joins them.
class BackgroundRefresher {
 public:
  static constexpr std::chrono::seconds kRefreshLimit{45};

  BackgroundRefresher() = default;
  ~BackgroundRefresher();
  BackgroundRefresher(const BackgroundRefresher&) = delete;
  BackgroundRefresher& operator=(const BackgroundRefresher&) = delete;

  // Starts one refresh and returns at once; nothing for an absent registry
  // or after Shutdown.
  void Schedule(models::RegistryPtr registry,
                std::chrono::nanoseconds limit = std::chrono::seconds(kRefreshLimit));
  void Shutdown();

 private:
  core::TaskGroup tasks_{"background model catalog refresh"};
};

}  // namespace modelcatalog
