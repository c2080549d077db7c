// The guards: a service of the open workspace, or the reply that there is
// none.
#include "internal/quendaldesktop/reply/reply.h"
#include "internal/quendaldesktop/workspacescope/scope.h"
#include "internal/shared/core/strings.h"

namespace quendaldesktop::workspacescope {
namespace {

template <typename T>
std::shared_ptr<T> orNoWorkspace(httpserver::ResponseWriter& w, std::shared_ptr<T> s) {
  if (!s) writeNoWorkspace(w);
  return s;
}

}  // namespace

std::shared_ptr<docs::FileStore> WorkspaceScope::DocsOr(httpserver::ResponseWriter& w) const {
  return orNoWorkspace(w, Read(&Scoped::doc_store));
}

std::shared_ptr<commandrunner::Runner> WorkspaceScope::CommandsOr(
    httpserver::ResponseWriter& w) const {
  return orNoWorkspace(w, Read(&Scoped::commands));
}

std::shared_ptr<localenv::Store> WorkspaceScope::LocalEnvOr(httpserver::ResponseWriter& w) const {
  return orNoWorkspace(w, Read(&Scoped::local_env));
}

std::shared_ptr<changes::Store> WorkspaceScope::ChangesOr(httpserver::ResponseWriter& w) const {
  return orNoWorkspace(w, Read(&Scoped::changes));
}

std::shared_ptr<files::Browser> WorkspaceScope::FilesOr(httpserver::ResponseWriter& w) const {
  return orNoWorkspace(w, Read(&Scoped::files));
}

std::shared_ptr<packages::LocalRegistry> WorkspaceScope::PackagesOr(
    httpserver::ResponseWriter& w) const {
  return orNoWorkspace(w, Read(&Scoped::packages));
}

DeploymentDeps WorkspaceScope::DeploymentsOr(httpserver::ResponseWriter& w) const {
  Scoped s = Get();
  DeploymentDeps deps{s.workspace, s.deployments};
  if (deps.workspace.empty() || !deps.store) {
    deps.store.reset();
    writeErr(w, 400, "open a workspace folder before using deployments");
  }
  return deps;
}

std::optional<gitstore::Store> WorkspaceScope::GitForRepo(httpserver::ResponseWriter& w,
                                                          std::string_view repo) const {
  Scoped s = Get();
  if (s.workspace.empty()) {
    writeNoWorkspace(w);
    return std::nullopt;
  }
  auto abs = gitstore::AbsPath(s.workspace, core::TrimSpace(repo));
  if (!abs) {
    writeErr(w, 400, abs.error());
    return std::nullopt;
  }
  return gitstore::New(*abs, s.repo_config_trusted);
}

}  // namespace quendaldesktop::workspacescope
