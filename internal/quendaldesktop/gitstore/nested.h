// The nested repositories of a workspace for the Source Control panel: the
// folders below it are walked again only when one of the folders the last
// walk looked into changed, not on every question.
#pragma once

#include <string>
#include <vector>

#include "internal/quendaldesktop/gitstore/gitstore.h"

namespace gitstore {

// The nested repositories of a workspace (a .git folder at most four folder
// levels down, outside the folders of build output and dependencies), by
// path, each with its branch. Never fails.
std::vector<RepoInfo> DiscoverNestedRepos(const core::ContextPtr& ctx,
                                          const std::string& workspace);

}  // namespace gitstore
