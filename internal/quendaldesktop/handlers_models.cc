// The Models page: the merged catalog with install states, its refresh, the
// release metadata, and the installed models, their folder and downloads.
#include <fmt/core.h>

#include "internal/models/registry.h"
#include "internal/quendaldesktop/app.h"
#include "internal/quendaldesktop/appstate/store.h"
#include "internal/quendaldesktop/catalogview/catalog_view.h"
#include "internal/quendaldesktop/dialogs.h"
#include "internal/quendaldesktop/handler_bodies.h"
#include "internal/quendaldesktop/machine/machine.h"
#include "internal/quendaldesktop/models/manager.h"
#include "internal/quendaldesktop/release/release.h"
#include "internal/quendaldesktop/reply/reply.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/core/timefmt.h"
#include "internal/shared/httpserver/router.h"

namespace quendaldesktop {

namespace {

using catalogview::kReleaseOwner;
using catalogview::kReleaseRepo;
using catalogview::kReleaseTag;
using catalogview::ReleaseAssetURL;
using catalogview::ReleasePageURL;

jsonutil::Json OK() { return jsonutil::Object().Put("ok", true); }

}  // namespace

// The catalog is asked for before the registry's status, so that the status includes how that very
// read went. A catalog that cannot be read does not fail the page, it only shows as catalogError;
// a failing list of installed models does, with 500.
void App::handleListModels(W& w, R& r) {
  auto catalog = catalog_->Available(r.ctx());
  auto installed = processStores().models->ListInstalled(r.ctx());
  if (!installed) return writeErr(w, 500, installed.error());
  // Offline, the page says why the catalog is old or empty, and since when
  // the list it shows is.
  ::models::CatalogStatus status;
  // Without a registry the status stays empty, and both optional keys are left out of the reply.
  if (auto registry = processStores().model_catalog) status = registry->Status();
  std::string catalog_error;
  if (!status.last_error.empty()) catalog_error = "last refresh failed: " + status.last_error;
  std::string updated_at;
  // Both texts can be present at once: a list kept from an earlier fetch has its time even when
  // the last refresh failed.
  if (status.fetched_at) updated_at = core::FormatRFC3339(*status.fetched_at);
  writeJSON(w, 200,
            jsonutil::Object()
                .Put("catalog", catalog)
                .PutOmitEmpty("catalogError", catalog_error)
                .PutOmitEmpty("catalogUpdatedAt", updated_at)
                .Put("downloads", processStores().models->Downloads())
                .Put("installed", *installed)
                .Put("modelsDir", processStores().models->Dir())
                .Put("releaseUrl", ReleasePageURL()));
}

void App::handleRefreshModelCatalog(W& w, R& r) {
  auto registry = processStores().model_catalog;
  if (!registry) return writeErr(w, 503, "model catalog unavailable");
  // A failed fetch gives 502, while 503 above means that there is nothing to refresh. The new list
  // is not in the reply; the page gets it from the next handleListModels.
  if (auto st = registry->Refresh(r.ctx()); !st) return writeErr(w, 502, st.error());
  writeJSON(w, 200, jsonutil::Object().Put("status", "refreshed"));
}

void App::handleRelease(W& w, R&) {
  auto meta = release::Local();
  if (!meta) return writeErr(w, 500, meta.error());
  // Starts as an empty object, and models_out below as an empty array, so that a release without
  // builds or models gives {} and [] and not null.
  jsonutil::Json macos = jsonutil::Json::object();
  for (const auto& [arch, b] : meta->desktop.macos) {
    // A build without an asset has no downloadUrl key at all, whereas a model without one keeps
    // the key with an empty text.
    macos[arch] = jsonutil::Object()
                      .PutOmitEmpty("name", b.name)
                      .Put("asset", b.asset)
                      .Put("sha256", b.sha256)
                      .PutOmitEmpty("downloadUrl", b.asset.empty() ? "" : ReleaseAssetURL(b.asset));
  }
  jsonutil::Json models_out = jsonutil::Json::array();
  for (const auto& m : meta->models) {
    models_out.push_back(jsonutil::Object()
                             .Put("asset", m.asset)
                             .Put("downloadUrl", m.asset.empty() ? "" : ReleaseAssetURL(m.asset))
                             .Put("format", m.format)
                             .Put("id", m.id)
                             .Put("name", m.name)
                             .Put("runtime", m.runtime)
                             .Put("sha256", m.sha256));
  }
  writeJSON(w, 200,
            jsonutil::Object()
                .Put("desktop", jsonutil::Json(jsonutil::Object().Put("macos", macos)))
                .Put("metadataUrl", ReleaseAssetURL("release.json"))
                .Put("models", models_out)
                .Put("releaseUrl", ReleasePageURL())
                .Put("repo", fmt::format("{}/{}", kReleaseOwner, kReleaseRepo))
                .Put("tag", kReleaseTag)
                .Put("version", meta->version));
}

void App::handleListInstalledModels(W& w, R& r) {
  auto list = processStores().models->ListInstalled(r.ctx());
  if (!list) return writeErr(w, 500, list.error());
  writeJSON(w, 200, jsonutil::Object().Put("installed", *list));
}

void App::handleGetModelsDir(W& w, R&) {
  writeJSON(w, 200, jsonutil::Object().Put("dir", processStores().models->Dir()));
}

// The manager checks the folder first, so a refused one ends here with 400 before the machine or
// the saved state is touched.
core::Result<App::Json> App::handleSetModelsDir(R& r, const modelsapi::DirBody& body) {
  if (auto st = processStores().models->SetDir(body.dir); !st) return FailWith(400, st.error());
  machine_->SyncPaths();
  // The next start uses the folder too; this run already does.
  if (auto st = processStores().app_state->SetModelsDir(r.ctx(), processStores().models->Dir());
      !st) {
    return FailWith(500, st.error());
  }
  return jsonutil::Object().Put("dir", processStores().models->Dir());
}

// The request names only an id; what to fetch comes from the catalog entry. The reply is the state
// at the start, since the transfer goes on after it, and progress is read from downloads in
// handleListModels.
core::Result<App::Json> App::handleDownloadModel(R& r, const modelsapi::IdBody& body) {
  auto catalog = catalog_->Available(r.ctx());
  for (const auto& m : catalog) {
    if (m.id != body.id) continue;
    auto state = processStores().models->StartDownload(m);
    if (!state) return FailWith(400, state.error());
    return models::ToJson(*state);
  }
  return FailWith(404, "model not found in catalog");
}

// Cancelling a download that has already finished gives ok too; an id that was never downloaded
// gives 400.
core::Result<App::Json> App::handleCancelModelDownload(R& r, const modelsapi::IdBody& body) {
  if (auto st = processStores().models->Cancel(body.id); !st) return FailWith(400, st.error());
  return OK();
}

core::Result<App::Json> App::handleRegisterLocalModel(R& r, const modelsapi::RegisterBody& body) {
  auto entry = processStores().models->RegisterLocal(body.name, body.path, body.copy);
  if (!entry) return FailWith(400, entry.error());
  return models::ToJson(*entry);
}

void App::handleRemoveInstalledModel(W& w, R& r) {
  // An id that is not installed is a 400 too, not a 404, so a second removal of the same model
  // fails.
  if (auto st = processStores().models->Remove(httpserver::Param(r, "id")); !st) {
    return writeErr(w, 400, st.error());
  }
  writeJSON(w, 200, OK());
}

void App::handleChooseModelFile(W& w, R& r) {
  // A dismissed dialog is no error: the path is just empty.
  DialogResult d = chooseGGUFFileDialog(r.ctx());
  // supported tells an empty path after a dismissal from one where no dialog could be shown.
  writeJSON(w, 200, jsonutil::Object().Put("path", d.path).Put("supported", d.supported));
}

core::Result<App::Json> App::handleRevealModel(R& r, const PathRequest& body) {
  if (auto st = revealInFinder(r.ctx(), body.path); !st) return FailWith(400, st.error());
  return OK();
}

}  // namespace quendaldesktop
