// JSON forms of the git records the routes answer with.
#pragma once

#include "internal/quendaldesktop/gitstore/gitstore.h"
#include "internal/shared/jsonutil/json.h"

namespace gitstore {

jsonutil::Json ToJson(const StatusEntry& e);
core::Status FromJson(const jsonutil::Json& j, StatusEntry& e);
// `unmerged` is null when empty.
jsonutil::Json ToJson(const MergeState& s);
jsonutil::Json ToJson(const RepoInfo& r);

}  // namespace gitstore
