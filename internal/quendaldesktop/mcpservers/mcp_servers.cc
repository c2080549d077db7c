/*
 * Connects a chat turn to the account's MCP servers. AddTools is the main path: it takes the
 * shared pool from the slot, has Refresh load the limits and the server list into it, starts what
 * is due behind an approval gate bound to that chat, waits, and then registers the tools. The slot
 * owns the pool between turns, so servers started for one turn can serve the next.
 */
#include "internal/quendaldesktop/mcpservers/mcp_servers.h"

#include <chrono>

#include "internal/quendaldesktop/chatturns/chat_turn.h"
#include "internal/quendaldesktop/chatturns/command_gate.h"
#include "internal/quendaldesktop/commandrunner/commandrunner.h"
#include "internal/quendaldesktop/commandrunner/policy.h"
#include "internal/quendaldesktop/config/file_store.h"
#include "internal/quendaldesktop/managerlink/client.h"
#include "internal/quendaldesktop/mcp/pool.h"
#include "internal/quendaldesktop/mcp/pool_slot.h"
#include "internal/shared/agentloop/registry.h"

namespace quendaldesktop::mcpservers {
namespace {

mcp::Limits limitsFrom(const config::Config& cfg) {
  mcp::Limits l;
  l.handshake = std::chrono::milliseconds(cfg.mcp.handshake_timeout_ms);
  l.call = std::chrono::milliseconds(cfg.mcp.call_timeout_ms);
  // Only the two timeouts are read from the configuration; this one keeps the built-in value.
  l.retry_failed = mcp::Limits{}.retry_failed;
  return mcp::WithDefaults(l);
}

}  // namespace

MCPServers::MCPServers(std::shared_ptr<config::FileStore> cfg, const chatturns::CommandGate& gate)
    : cfg_(std::move(cfg)), gate_(gate), slot_(std::make_unique<mcp::PoolSlot>()) {}

// Defined here because the header only forward-declares PoolSlot, and unique_ptr needs the
// complete type to delete it.
MCPServers::~MCPServers() = default;

std::shared_ptr<mcp::Pool> MCPServers::Get() const { return slot_->Get(); }

void MCPServers::Reset() { slot_->Reset(); }

void MCPServers::Close() { slot_->Close(); }

mcp::Gate MCPServers::gateFor(const core::ContextPtr& ctx) const {
  mcp::Gate gate;
  // Both callbacks hold a raw this, so a gate must not be used after the MCPServers is gone. The
  // policy is read anew on each call.
  gate.allowed = [this, ctx](const std::string& command, const std::vector<std::string>& args) {
    return !gate_.CurrentPolicy(ctx).NeedsApproval(command, args);
  };
  gate.ask = [this, ctx](const std::string& command,
                         const std::vector<std::string>& args) -> core::Status {
    // Outside a streamed chat nobody can answer; a later chat asks.
    if (!chatturns::commandApprovalNotifierFrom(ctx))
      return core::Fail("needs your approval in a chat");
    commandrunner::Request req;
    req.command = command;
    req.args = args;
    auto st = gate_.EnsureAllowed(ctx, req);
    // A refusal by the user keeps its message but becomes the mcp error, which the pool's side can
    // tell from other failures. It is tested before ctx, so a refusal still counts as one when the
    // chat has ended too.
    if (!st && st.error().Is(chatturns::ErrCommandRejected)) {
      return core::Fail(core::Error(st.error().message(), &mcp::kErrRejected));
    }
    if (!st && ctx->Done()) return core::Fail("the chat ended before the command was allowed");
    return st;
  };
  return gate;
}

void MCPServers::Refresh(const core::ContextPtr& ctx, mcp::Pool& pool) const {
  auto cfg = cfg_->Load(ctx);
  if (!cfg) return;
  pool.SetLimits(limitsFrom(*cfg));
  auto client = managerlink::FromConfig(*cfg);
  if (!client) {
    pool.SetServers({});
    return;
  }
  auto listed = client->ListMCPServers(ctx);
  // A successful answer without a list empties the pool, unlike a failed one.
  if (listed) pool.SetServers(listed->value_or(std::vector<managerlink::MCPServer>{}));
}

void MCPServers::AddTools(const core::ContextPtr& ctx, chatturns::preparedChat& pc) const {
  if (!pc.offer_mcp) return;
  auto cfg = cfg_->Load(ctx);
  if (!cfg) return;
  // Holding the shared_ptr keeps the pool object alive for this call even if Reset runs meanwhile.
  std::shared_ptr<mcp::Pool> pool = slot_->Get();
  const mcp::Limits limits = limitsFrom(*cfg);
  {
    // The manager's list, within the same limit a server gets to start.
    auto [list_ctx, cancel] = core::WithTimeout(ctx, limits.handshake);
    Refresh(list_ctx, *pool);
    cancel();
  }
  // The gate gets the turn's ctx, not list_ctx, which is already cancelled here.
  pool->StartDue(gateFor(ctx));
  pool->WaitStarted(ctx);
  const size_t before = pc.registry.Names().size();
  pool->RegisterTools(&pc.registry);
  // The prompt is rebuilt only when the number of names changed; it replaces the whole message
  // list.
  if (pc.registry.Names().size() != before && pc.rebuild_prompt) {
    pc.messages = pc.rebuild_prompt(pc.registry.Instructions());
  }
}

}  // namespace quendaldesktop::mcpservers
