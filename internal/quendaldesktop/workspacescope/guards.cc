// The guards: a service of the open workspace, or the error that answers
// there is none.
#include "internal/quendaldesktop/reply/outcome.h"
#include "internal/quendaldesktop/workspacescope/scope.h"
#include "internal/shared/core/strings.h"

namespace quendaldesktop::workspacescope {

core::Result<DeploymentDeps> WorkspaceScope::Deployments() const {
  Scoped s = Get();
  if (s.workspace.empty() || !s.deployments) {
    return FailWith(400, "open a workspace folder before using deployments");
  }
  return DeploymentDeps{s.workspace, s.deployments, s.local_env};
}

core::Result<gitstore::Store> WorkspaceScope::GitForRepo(std::string_view repo) const {
  Scoped s = Get();
  if (s.workspace.empty()) return core::Fail(kErrNoWorkspace);
  auto abs = gitstore::AbsPath(s.workspace, core::TrimSpace(repo));
  if (!abs) return FailWith(400, abs.error());
  return gitstore::New(*abs, s.repo_config_trusted);
}

}  // namespace quendaldesktop::workspacescope
