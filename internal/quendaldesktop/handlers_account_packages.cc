// The linked account's data-only packages: listing them, installing those
// the workspace lacks, and installing one manifest the page posts. Only the
// manifest and its install record are written; nothing is downloaded.
#include <set>

#include "internal/quendaldesktop/app.h"
#include "internal/quendaldesktop/config/file_store.h"
#include "internal/quendaldesktop/managerlink/client.h"
#include "internal/quendaldesktop/packages/registry.h"
#include "internal/quendaldesktop/reply.h"
#include "internal/quendaldesktop/sync/service.h"
#include "internal/shared/core/strings.h"

namespace quendaldesktop {
namespace {

struct manifestBody {
  std::string manifest;
};

core::Status FromJson(const jsonutil::Json& j, manifestBody& b) {
  jsonutil::ObjectReader rd(j);
  rd("manifest", b.manifest);
  return rd.status();
}

// The hash an account package is known by: its "contentHash", else the hash
// of its manifest text as sent.
std::string accountPackageHash(const managerlink::AccountPackage& p) {
  std::string given = core::TrimSpaceCopy(p.content_hash);
  return given.empty() ? packages::ManifestHash(p.manifest) : given;
}

}  // namespace

void App::handleManagerPackages(W& w, R& r) {
  auto cfg = stores_.cfg_store->Load(r.ctx());
  if (!cfg) return writeErr(w, 500, cfg.error());
  auto client = managerClient(*cfg);
  if (!client) {
    return writeJSON(w, 200, jsonutil::Object().Put("packages", jsonutil::Json::array()));
  }
  auto list = client->ListPackages(r.ctx());
  if (!list) return writeErr(w, 502, list.error());
  writeJSON(w, 200, jsonutil::Object().Put("packages", *list));
}

void App::handleManagerPackagesSync(W& w, R& r) {
  auto cfg = stores_.cfg_store->Load(r.ctx());
  if (!cfg) return writeErr(w, 500, cfg.error());
  auto client = managerClient(*cfg);
  if (!client) return writeErr(w, 400, sync::kNotLinked);
  auto registry = packagesOr(w);
  if (!registry) return;
  auto listed = client->ListPackages(r.ctx());
  if (!listed) return writeErr(w, 502, listed.error());
  const auto account = listed->value_or(std::vector<managerlink::AccountPackage>{});

  std::set<std::string> have;
  if (auto installed = registry->ListInstalled(r.ctx())) {
    for (const auto& s : *installed) {
      auto m = registry->ReadManifest(r.ctx(), s.id);
      if (m) have.insert(packages::ManifestHash(packages::CompactManifest(*m)));
    }
  }
  int64_t count = 0;
  for (const auto& p : account) {
    std::string hash = accountPackageHash(p);
    if (have.count(hash)) continue;
    auto manifest = packages::ParseManifest(p.manifest);
    if (!manifest || !manifest->Validate()) continue;
    if (!registry->WritePackage(r.ctx(), {}, packages::kSourceRegistry, *manifest)) continue;
    have.insert(hash);
    ++count;
  }
  writeJSON(w, 200,
            jsonutil::Object()
                .Put("installed", count)
                .Put("total", static_cast<int64_t>(account.size())));
}

void App::handleInstallPackageFromManifest(W& w, R& r) {
  manifestBody body;
  if (auto st = readJSON(r, body); !st) return writeErr(w, 400, st.error());
  auto registry = packagesOr(w);
  if (!registry) return;
  auto manifest = packages::ParseManifest(body.manifest);
  if (!manifest) return writeErr(w, 400, manifest.error());
  if (auto st = manifest->Validate(); !st) return writeErr(w, 400, st.error());
  auto summary = registry->WritePackage(r.ctx(), {}, packages::kSourceLocal, *manifest);
  if (!summary) return writeErr(w, 400, summary.error());
  writeJSON(w, 200, packages::ToJson(*summary));
}

}  // namespace quendaldesktop
