// The repo gist of the open workspace: the cached one kept fresh, and a
// rebuild on request.
#include "internal/quendaldesktop/app.h"
#include "internal/quendaldesktop/reply/reply.h"
#include "internal/quendaldesktop/repogist/repogist.h"
#include "internal/quendaldesktop/workspacescope/scope.h"

namespace quendaldesktop {
namespace {

constexpr std::string_view kNoWorkspaceSelected = "no workspace selected";

jsonutil::Json GistReply(const std::string& text) {
  return jsonutil::Object().Put("content", text).Put("path", repogist::kGistPath);
}

}  // namespace

void App::handleWorkspaceGist(W& w, R& r) {
  if (currentWorkspace().empty()) return writeErr(w, 400, kNoWorkspaceSelected);
  writeJSON(w, 200, GistReply(scope_->EnsureRepoGist(r.ctx())));
}

void App::handleWorkspaceGistRefresh(W& w, R& r) {
  workspacescope::WorkspaceGitInfo info = scope_->GitInfo(r.ctx());
  if (info.path.empty()) return writeErr(w, 400, kNoWorkspaceSelected);
  auto fresh = repogist::Refresh(info.path, {.branch = info.branch, .head = info.head});
  if (!fresh.status) return writeErr(w, 500, fresh.status.error());
  writeJSON(w, 200, GistReply(fresh.text));
}

}  // namespace quendaldesktop
