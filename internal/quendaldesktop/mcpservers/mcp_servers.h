// The account's MCP servers of the open workspace: one pool per open folder
// whose servers outlive single chat turns. A turn starts what should run
// (each command only once the user allowed it through the command approval
// gate) after its stream has begun, and takes the tools of the connected
// servers.
#pragma once

#include <memory>

#include "internal/shared/core/context.h"

namespace config {
class FileStore;
}
namespace mcp {
class Pool;
class PoolSlot;
struct Gate;
}  // namespace mcp

namespace quendaldesktop {
namespace chatturns {
class CommandGate;
struct preparedChat;
}  // namespace chatturns

namespace mcpservers {

class MCPServers {
 public:
  // The gate outlives the MCPServers.
  MCPServers(std::shared_ptr<config::FileStore> cfg, const chatturns::CommandGate& gate);
  ~MCPServers();
  MCPServers(const MCPServers&) = delete;
  MCPServers& operator=(const MCPServers&) = delete;

  // The pool of the open workspace; one made after Close starts nothing.
  std::shared_ptr<mcp::Pool> Get() const;
  // Stops the servers of the folder that was open; the next Get makes a
  // fresh pool.
  void Reset();
  // Stops the servers for good.
  void Close();

  // Takes the account's server list into the pool (none when not linked); a
  // failed listing keeps the known list.
  void Refresh(const core::ContextPtr& ctx, mcp::Pool& pool) const;
  // Adds the tools of the account's connected servers to a prepared turn
  // (and rebuilds its prompt). Called once the turn has begun: it starts the
  // servers that should run, asking through the chat's approval notifier in
  // ctx, and waits at most the handshake limit for them.
  void AddTools(const core::ContextPtr& ctx, chatturns::preparedChat& pc) const;

 private:
  // How a server's command passes the approval gate for one chat.
  mcp::Gate gateFor(const core::ContextPtr& ctx) const;

  const std::shared_ptr<config::FileStore> cfg_;
  const chatturns::CommandGate& gate_;
  const std::unique_ptr<mcp::PoolSlot> slot_;
};

}  // namespace mcpservers
}  // namespace quendaldesktop
