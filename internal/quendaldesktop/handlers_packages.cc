// The workspace's data-only package routes. Every route but the list of
// sources needs an open workspace.
#include "internal/quendaldesktop/app.h"
#include "internal/quendaldesktop/packages/registry.h"
#include "internal/quendaldesktop/reply/reply.h"
#include "internal/quendaldesktop/workspacescope/scope.h"

namespace quendaldesktop {
namespace {

struct installLocalRequest {
  std::string path;
};

core::Status FromJson(const jsonutil::Json& j, installLocalRequest& r) {
  jsonutil::ObjectReader rd(j);
  rd("path", r.path);
  return rd.status();
}

struct exportPackageRequest {
  std::string dest;
};

core::Status FromJson(const jsonutil::Json& j, exportPackageRequest& r) {
  jsonutil::ObjectReader rd(j);
  rd("dest", r.dest);
  return rd.status();
}

void writeOK(App::W& w) { writeJSON(w, 200, jsonutil::Object().Put("ok", true)); }

}  // namespace

void App::handleListPackages(W& w, R& r) {
  auto registry = scope_->PackagesOr(w);
  if (!registry) return;
  auto list = registry->ListInstalled(r.ctx());
  if (!list) return writeErr(w, 500, list.error());
  writeJSON(w, 200,
            jsonutil::Object().Put("packages", *list).Put("trustNote", packages::kTrustNote));
}

void App::handlePackageSources(W& w, R&) {
  writeJSON(w, 200, jsonutil::Object().Put("sources", packages::Sources()));
}

void App::handleReadPackageManifest(W& w, R& r) {
  auto registry = scope_->PackagesOr(w);
  if (!registry) return;
  auto m = registry->ReadManifest(r.ctx(), httpserver::Param(r, "id"));
  if (!m) return writeErr(w, 404, m.error());
  writeJSON(w, 200, packages::ToJson(*m));
}

void App::handleUninstallPackage(W& w, R& r) {
  auto registry = scope_->PackagesOr(w);
  if (!registry) return;
  if (auto st = registry->Uninstall(r.ctx(), httpserver::Param(r, "id")); !st) {
    return writeErr(w, 400, st.error());
  }
  writeOK(w);
}

void App::handleInstallLocalPackage(W& w, R& r) {
  auto registry = scope_->PackagesOr(w);
  if (!registry) return;
  installLocalRequest body;
  if (auto st = readJSON(r, body); !st) return writeErr(w, 400, st.error());
  auto s = registry->InstallLocal(r.ctx(), body.path);
  if (!s) return writeErr(w, 400, s.error());
  writeJSON(w, 200, packages::ToJson(*s));
}

void App::handleExportPackage(W& w, R& r) {
  auto registry = scope_->PackagesOr(w);
  if (!registry) return;
  exportPackageRequest body;
  if (auto st = readJSON(r, body); !st) return writeErr(w, 400, st.error());
  if (auto st = registry->ExportPackage(r.ctx(), httpserver::Param(r, "id"), body.dest); !st) {
    return writeErr(w, 400, st.error());
  }
  writeOK(w);
}

}  // namespace quendaldesktop
