// The linked account's data-only packages: listing them, installing those
// the workspace lacks, and installing one manifest the page posts. Only the
// manifest and its install record are written; nothing is downloaded.
#include <algorithm>
#include <map>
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
#include "internal/shared/core/files.h"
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
  // The installed packages by the folder they live in.
  std::map<std::string, packages::Summary> by_folder;
  if (auto installed = registry->ListInstalled(r.ctx())) {
    for (const auto& s : *installed) {
      by_folder.emplace(core::BaseName(s.path), s);
      auto m = registry->ReadManifest(r.ctx(), s.id);
      if (m) have.insert(packages::ManifestHash(packages::CompactManifest(*m)));
    }
  }
  int64_t count = 0;
  jsonutil::Json conflicts = jsonutil::Json::array();
  for (const auto& p : account) {
    const auto hashes = accountPackageHashes(p);
    if (std::any_of(hashes.begin(), hashes.end(), [&](const auto& h) { return have.count(h); })) {
      continue;
    }
    auto manifest = packages::ParseManifest(p.manifest);
    if (!manifest || !manifest->Validate()) continue;
    // A package of that id the user installed (from a folder, an archive,
    // the forge or a posted manifest) is theirs: it is never replaced by
    // the account's copy, only named. One the sync put there is updated.
    if (auto folder = packages::safeID(manifest->id)) {
      auto it = by_folder.find(*folder);
      const bool taken = core::PathExists(core::JoinPath(registry->root(), *folder));
      if (taken && (it == by_folder.end() || it->second.source != packages::kSourceRegistry)) {
        conflicts.push_back(
            jsonutil::Object()
                .Put("id", *folder)
                .Put("installedVersion", it == by_folder.end() ? "" : it->second.version)
                .Put("accountVersion", manifest->version)
                .Put("reason",
                     "a package of this id is installed in the workspace with other "
                     "content; it was left as it is")
                .Build());
        continue;
      }
    }
    if (!registry->WritePackage(r.ctx(), {}, packages::kSourceRegistry, *manifest)) continue;
    have.insert(hashes.begin(), hashes.end());
    ++count;
  }
  return jsonutil::Object()
      .Put("installed", count)
      .Put("total", static_cast<int64_t>(account.size()))
      .Put("conflicts", conflicts);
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
