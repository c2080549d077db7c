// The workspace tools of one chat turn or run round, and the thread their
// writes are recorded into.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/shared/core/context.h"
#include "internal/shared/core/error.h"

namespace agentloop {
class Registry;
}
namespace docs {
class FileStore;
}

namespace quendaldesktop {
namespace workspacescope {
class WorkspaceScope;
}

namespace chatturns {

class CommandGate;

// The thread that the write tools of one registry record into. `id` is blank
// until the first write creates the thread.
struct chatWriteSession {
  // The open workspace's thread store, read when the thread is made.
  std::function<std::shared_ptr<docs::FileStore>()> threads;
  core::ContextPtr ctx;
  std::string id;
  std::string goal;

  // The thread id, creating the thread first when there is none yet.
  core::Result<std::string> ensure();
};

class AgentTools {
 public:
  // The scope and the gate outlive the tools and every registry they build.
  AgentTools(const workspacescope::WorkspaceScope& scope, const CommandGate& gate);

  // A write session over the open workspace's threads.
  std::shared_ptr<chatWriteSession> Session(const core::ContextPtr& ctx, std::string id,
                                            std::string goal) const;
  // A fresh tool registry over the open workspace's services for one chat
  // turn or run round; empty without a workspace. The session may be null.
  ::agentloop::Registry Build(const std::shared_ptr<chatWriteSession>& session) const;

 private:
  const workspacescope::WorkspaceScope& scope_;
  const CommandGate& gate_;
};

}  // namespace chatturns
}  // namespace quendaldesktop
