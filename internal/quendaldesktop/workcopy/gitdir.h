// The scratch copy's own repository. Internal to workcopy.
#pragma once

#include <string>
#include <vector>

#include "internal/quendaldesktop/gitstore/gitstore.h"
#include "internal/shared/core/context.h"
#include "internal/shared/core/error.h"

namespace workcopy {

// Makes `base`/.git, the repository git uses in the copy, whose `base` is the
// copy of the top of the workspace's work tree (`loc`): the workspace's
// repository without its objects, which it reads through alternates. The
// copied .git files named by `gitfiles` (relative to `base`) are pointed at
// it. Nothing of the workspace's repository is written, and no program its
// configuration names runs.
core::Status MakeGitDir(const core::ContextPtr& ctx, const gitstore::Locations& loc,
                        const std::string& base, const std::vector<std::string>& gitfiles,
                        int threads);

}  // namespace workcopy
