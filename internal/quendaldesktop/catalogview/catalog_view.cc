/*
 * Builds the list of models on offer and the web addresses of the program's own release. Available
 * fills one list from the default catalog, then the local release data, then the registry, and
 * that order decides which source wins an id. Only afterwards does it mark the entries from the
 * installed models. A source that fails adds nothing, and a failed registry read also asks for a
 * background refresh.
 */
#include "internal/quendaldesktop/catalogview/catalog_view.h"

#include <fmt/core.h>

#include <map>
#include <set>

#include "internal/models/registry.h"
#include "internal/quendaldesktop/models/manager.h"
#include "internal/quendaldesktop/models/model.h"
#include "internal/quendaldesktop/release/release.h"
#include "internal/shared/core/log.h"
#include "internal/shared/core/strings.h"

namespace quendaldesktop::catalogview {
namespace {

constexpr std::string_view kGitHubWeb = "https://github.com";

}  // namespace

std::string ReleasePageURL() {
  return fmt::format("{}/{}/{}/releases/tag/{}", kGitHubWeb, kReleaseOwner, kReleaseRepo,
                     kReleaseTag);
}

// The asset name goes in as it is, without escaping, so it must already be fit for a URL path.
std::string ReleaseAssetURL(std::string_view asset) {
  return fmt::format("{}/{}/{}/releases/download/{}/{}", kGitHubWeb, kReleaseOwner, kReleaseRepo,
                     kReleaseTag, asset);
}

CatalogView::CatalogView(Deps deps) : deps_(std::move(deps)) {}

// Does nothing without a refresher. The registry is passed on unchecked; Available calls this only
// once it has one.
void CatalogView::scheduleRefresh() const {
  if (deps_.refresher) deps_.refresher->Schedule(deps_.registry, deps_.refresh_limit);
}

std::vector<models::Model> CatalogView::Available(const core::ContextPtr& ctx) const {
  std::vector<models::Model> out;
  std::set<std::string> seen;
  // The first source that names an id wins; entries without a URL are not
  // offered.
  auto add = [&](models::Model m) {
    // An entry without a URL is dropped before its id is recorded, so a later source can still
    // offer that id.
    if (core::TrimSpace(m.url).empty() || seen.contains(m.id)) return;
    seen.insert(m.id);
    out.push_back(std::move(m));
  };

  if (auto defaults = models::DefaultCatalog()) {
    for (auto& m : *defaults) add(std::move(m));
  }
  if (auto meta = release::Local()) {
    for (const auto& rm : meta->models) {
      // Checked before the URL is built: ReleaseAssetURL gives non-empty text even for an empty
      // asset, which `add` would let through.
      if (core::TrimSpace(rm.asset).empty()) continue;
      models::Model m;
      m.id = rm.id;
      m.name = rm.name;
      m.runtime = rm.runtime;
      m.format = rm.format;
      m.asset = rm.asset;
      m.sha256 = rm.sha256;
      m.source = "github-release";
      m.url = ReleaseAssetURL(rm.asset);
      add(std::move(m));
    }
  }
  if (auto registry = deps_.registry) {
    // The time limit covers the registry read alone; the installed models below are listed under
    // the caller's own context.
    core::ScopedContext read_ctx(core::WithTimeout(ctx, deps_.read_limit));
    auto list = registry->ListModels(read_ctx.get(), {.format = "gguf"});
    if (!list) {
      core::Logf("trusted model catalog: {} (serving embedded catalog)", list.error().message());
      scheduleRefresh();
    } else {
      for (const auto& rec : *list) {
        if (rec.download_url.empty()) continue;
        add(modelcatalog::ToCatalogModel(rec));
      }
    }
  }

  std::map<std::string, std::string> installed;  // id -> path; a later entry wins
  // A listing that fails leaves the map empty, so the models then show as not installed. Unlike
  // the registry and the refresher, `models` must be set.
  if (auto list = deps_.models->ListInstalled(ctx)) {
    for (const auto& m : *list) installed[m.id] = m.path;
  }
  // Marks only what the sources offered: an installed model that none of them names isn't added.
  for (auto& m : out) {
    auto it = installed.find(m.id);
    if (it != installed.end()) {
      m.installed = true;
      m.installed_path = it->second;
      m.install_status = "installed";
    } else {
      m.install_status = "not-installed";
    }
  }
  return out;
}

}  // namespace quendaldesktop::catalogview
