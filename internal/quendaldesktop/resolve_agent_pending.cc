// Agent resolution is built with the agent profiles and the local runtime;
// until then no agent is connected.
#include "internal/quendaldesktop/agents/agent.h"
#include "internal/quendaldesktop/app.h"

namespace quendaldesktop {

core::Result<std::shared_ptr<agents::Agent>> App::resolveAgent(const core::ContextPtr&,
                                                               std::string_view) const {
  return core::Fail(core::Error(agents::ErrNoAgents));
}

}  // namespace quendaldesktop
