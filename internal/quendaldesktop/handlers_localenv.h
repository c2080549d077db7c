// The replies of the workspace variables' routes, shared by the env
// template routes.
#pragma once

#include <string_view>

#include "internal/quendaldesktop/reply/reply.h"
#include "internal/shared/core/context.h"
#include "internal/shared/core/error.h"

namespace localenv {
class Store;
}

namespace quendaldesktop {

// The variables as the panel shows them, with those that wait for the
// user's word and the key of the question about them: {"applied" (when
// given), "askAtStart" (they waited when the folder was reopened at start:
// the page asks as it loads), "confirmKey" (when any wait), "vars",
// "waiting"}.
core::Result<Reply> varsReply(const core::ContextPtr& ctx, localenv::Store& store,
                              std::string_view applied = {});
// The answer to a write of the variables that failed: 409 "vars_changed"
// (with the variables as they are now) when the question it answers no
// longer names what waits, else 400.
core::Result<Reply> varsWriteFailed(const core::ContextPtr& ctx, localenv::Store& store,
                                    const core::Error& err);

}  // namespace quendaldesktop
