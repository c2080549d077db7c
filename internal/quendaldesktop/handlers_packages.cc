// The workspace's data-only package routes. Every route but the list of
// sources needs an open workspace.
#include "internal/quendaldesktop/app.h"
#include "internal/quendaldesktop/handler_bodies.h"
#include "internal/quendaldesktop/packages/registry.h"
#include "internal/quendaldesktop/reply/reply.h"

namespace quendaldesktop {

namespace {

// Each handler makes one call and shapes its result as JSON. On the registry calls, WithStatus
// fixes the HTTP status a failure gets and TRY returns at once, so the lines after it see only
// success. Routes with no result of their own to show answer with the bare ok object.
jsonutil::Json OK() { return jsonutil::Object().Put("ok", true); }

}  // namespace

core::Result<App::Json> App::handleListPackages(R& r, packages::LocalRegistry& registry) {
  auto list = TRY(WithStatus(500, registry.ListInstalled(r.ctx())));
  return jsonutil::Object().Put("packages", list).Put("trustNote", packages::kTrustNote);
}

// Needs no registry and has no failure path, so it writes its 200 itself instead of returning a
// Result.
void App::handlePackageSources(W& w, R&) {
  writeJSON(w, 200, jsonutil::Object().Put("sources", packages::Sources()));
}

core::Result<App::Json> App::handleReadPackageManifest(R& r, packages::LocalRegistry& registry) {
  // Any failed read answers 404, not just an unknown id.
  auto m = TRY(WithStatus(404, registry.ReadManifest(r.ctx(), httpserver::Param(r, "id"))));
  return packages::ToJson(m);
}

core::Result<App::Json> App::handleUninstallPackage(R& r, packages::LocalRegistry& registry) {
  TRY(WithStatus(400, registry.Uninstall(r.ctx(), httpserver::Param(r, "id"))));
  return OK();
}

core::Result<App::Json> App::handleInstallLocalPackage(R& r, packages::LocalRegistry& registry,
                                                       const PathRequest& body) {
  auto s = TRY(WithStatus(400, registry.InstallLocal(r.ctx(), body.path)));
  return packages::ToJson(s);
}

core::Result<App::Json> App::handleExportPackage(R& r, packages::LocalRegistry& registry,
                                                 const ExportPackageRequest& body) {
  auto st = registry.ExportPackage(r.ctx(), httpserver::Param(r, "id"), body.dest, body.overwrite);
  if (!st) {
    // Only a destination that already exists answers 409; every other export failure is a 400.
    return FailWith(st.error().Is(packages::kErrExportTargetExists) ? 409 : 400, st.error());
  }
  return OK();
}

}  // namespace quendaldesktop
