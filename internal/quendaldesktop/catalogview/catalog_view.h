// The catalog the Models page shows and downloads come from: the default
// list, the program's release and the catalog registry, merged and marked
// with their install state.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/quendaldesktop/modelcatalog/modelcatalog.h"
#include "internal/shared/core/context.h"

namespace quendaldesktop {
namespace models {
class Manager;
struct Model;
}  // namespace models

namespace catalogview {

// Where the program's own release lives, whatever the catalog settings say.
inline constexpr std::string_view kReleaseOwner = modelcatalog::kDefaultOwner;
inline constexpr std::string_view kReleaseRepo = "quendal-models";
inline constexpr std::string_view kReleaseTag = "v2.0.0";

// Its release page and assets.
std::string ReleasePageURL();
std::string ReleaseAssetURL(std::string_view asset);

class CatalogView {
 public:
  struct Deps {
    std::shared_ptr<models::Manager> models;
    // None when no catalog could be built.
    std::shared_ptr<::models::Registry> registry;
    // The process's refresher; it outlives the CatalogView.
    modelcatalog::BackgroundRefresher* refresher = nullptr;
    // How long a registry read and a background refresh may take.
    std::chrono::milliseconds read_limit{};
    std::chrono::milliseconds refresh_limit{};
  };
  explicit CatalogView(Deps deps);

  // The default list, the release's models and the registry's entries,
  // marked with their install state. Never fails: a registry that cannot be
  // read is left out and refreshed in the background.
  std::vector<models::Model> Available(const core::ContextPtr& ctx) const;

 private:
  void scheduleRefresh() const;

  const Deps deps_;
};

}  // namespace catalogview
}  // namespace quendaldesktop
