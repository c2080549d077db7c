/*
 * Answers a write session's thread id from the session itself: a non-empty id is returned as it
 * stands, an empty one is an error.
 */
#include "internal/quendaldesktop/agent_tools.h"

#include "internal/quendaldesktop/app.h"
#include "internal/shared/agentloop/registry.h"

namespace quendaldesktop {

core::Result<std::string> chatWriteSession::ensure() {
  if (!id.empty()) return id;
  return core::Fail("no thread to write into");
}

::agentloop::Registry App::buildAgentTools(const std::shared_ptr<chatWriteSession>& session) {
  (void)session;
  return ::agentloop::Registry();
}

}  // namespace quendaldesktop
