// The linked account's data-only packages: listing them, installing those
// the workspace lacks, and installing one manifest the page posts. Only the
// manifest and its install record are written; nothing is downloaded.
#include <algorithm>
#include <set>
#include <vector>

#include "internal/quendaldesktop/app.h"
#include "internal/quendaldesktop/config/file_store.h"
#include "internal/quendaldesktop/handler_bodies.h"
#include "internal/quendaldesktop/managerlink/client.h"
#include "internal/quendaldesktop/packages/registry.h"
#include "internal/quendaldesktop/reply/reply.h"
#include "internal/quendaldesktop/sync/service.h"
#include "internal/quendaldesktop/workspacescope/scope.h"
#include "internal/shared/core/strings.h"

namespace quendaldesktop {

namespace {

// The hashes an account package is known by: its "contentHash" when the
// manager sends one, and the hash of its manifest's compact form, which is
// what an installed package is known by. The same content in another layout
// or member order is then recognised as installed.
std::vector<std::string> accountPackageHashes(const managerlink::AccountPackage& p) {
  std::vector<std::string> out;
  if (std::string given = core::TrimSpaceCopy(p.content_hash); !given.empty()) {
    out.push_back(std::move(given));
  }
  if (auto m = packages::ParseManifest(p.manifest)) {
    out.push_back(packages::ManifestHash(packages::CompactManifest(*m)));
  } else {
    out.push_back(packages::ManifestHash(p.manifest));
  }
  return out;
}

}  // namespace

void App::handleManagerPackages(W& w, R& r) {
  auto cfg = processStores().cfg_store->Load(r.ctx());
  if (!cfg) return writeErr(w, 500, cfg.error());
  auto client = managerlink::FromConfig(*cfg);
  if (!client) {
    return writeJSON(w, 200, jsonutil::Object().Put("packages", jsonutil::Json::array()));
  }
  auto list = client->ListPackages(r.ctx());
  if (!list) return writeErr(w, 502, list.error());
  writeJSON(w, 200, jsonutil::Object().Put("packages", *list));
}

core::Result<App::Json> App::handleManagerPackagesSync(R& r) {
  auto cfg = processStores().cfg_store->Load(r.ctx());
  if (!cfg) return FailWith(500, cfg.error());
  auto client = managerlink::FromConfig(*cfg);
  if (!client) return FailWith(400, sync::kNotLinked);
  auto registry = TRY(scope_->Need(&workspacescope::Scoped::packages));
  auto listed = client->ListPackages(r.ctx());
  if (!listed) return FailWith(502, listed.error());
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
    const auto hashes = accountPackageHashes(p);
    if (std::any_of(hashes.begin(), hashes.end(), [&](const auto& h) { return have.count(h); })) {
      continue;
    }
    auto manifest = packages::ParseManifest(p.manifest);
    if (!manifest || !manifest->Validate()) continue;
    if (!registry->WritePackage(r.ctx(), {}, packages::kSourceRegistry, *manifest)) continue;
    have.insert(hashes.begin(), hashes.end());
    ++count;
  }
  return jsonutil::Object()
      .Put("installed", count)
      .Put("total", static_cast<int64_t>(account.size()));
}

core::Result<App::Json> App::handleInstallPackageFromManifest(R& r, const ManifestBody& body,
                                                              packages::LocalRegistry& registry) {
  auto manifest = packages::ParseManifest(body.manifest);
  if (!manifest) return FailWith(400, manifest.error());
  if (auto st = manifest->Validate(); !st) return FailWith(400, st.error());
  auto summary = registry.WritePackage(r.ctx(), {}, packages::kSourceLocal, *manifest);
  if (!summary) return FailWith(400, summary.error());
  return packages::ToJson(*summary);
}

}  // namespace quendaldesktop
