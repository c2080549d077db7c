/*
 * Marks the entries of a listing that git ignores, passing all their paths to the workspace's git
 * store in one call and matching the answer back by path.
 */
#include <chrono>
#include <set>

#include "internal/quendaldesktop/files/types.h"
#include "internal/quendaldesktop/gitstore/gitstore.h"
#include "internal/quendaldesktop/workspacescope/scope.h"

namespace quendaldesktop::workspacescope {
namespace {

// The git question of a listing may take this long.
constexpr std::chrono::seconds kListGitTimeout{5};

}  // namespace

void WorkspaceScope::MarkGitIgnored(const core::ContextPtr& ctx,
                                    std::vector<files::TreeItem>& items) const {
  if (items.empty()) return;
  auto [git_ctx, cancel] = core::WithTimeout(ctx, kListGitTimeout);
  // A copy taken under the lock, so folder and trust flag stay paired if another workspace opens
  // meanwhile.
  Scoped s = Get();
  if (s.workspace.empty()) {
    cancel();
    return;
  }
  std::vector<std::string> paths;
  paths.reserve(items.size());
  for (const auto& item : items) paths.push_back(item.path);
  std::set<std::string> ignored =
      gitstore::New(s.workspace, s.repo_config_trusted).IgnoredPaths(git_ctx, paths);
  cancel();
  for (auto& item : items) {
    // Only ever set: an item already flagged stays so when the answer lacks it.
    if (ignored.contains(item.path)) item.ignored = true;
  }
}

}  // namespace quendaldesktop::workspacescope
