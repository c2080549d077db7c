// The linked account's MCP servers: one pool per open workspace whose
// servers outlive single chat turns. A turn starts what should run (each
// command only once the user allowed it through the command approval gate)
// after its stream has begun, and takes the tools of the connected servers;
// the listing route answers from the states the pool knows.
#include <chrono>

#include "internal/quendaldesktop/app.h"
#include "internal/quendaldesktop/chatturns/chat_turn.h"
#include "internal/quendaldesktop/chatturns/command_gate.h"
#include "internal/quendaldesktop/commandrunner/commandrunner.h"
#include "internal/quendaldesktop/commandrunner/policy.h"
#include "internal/quendaldesktop/config/file_store.h"
#include "internal/quendaldesktop/managerlink/client.h"
#include "internal/quendaldesktop/mcp/pool.h"
#include "internal/quendaldesktop/mcp/pool_slot.h"
#include "internal/quendaldesktop/reply/reply.h"
#include "internal/shared/agentloop/registry.h"

namespace quendaldesktop {
namespace {

// The listing route asks the manager again once its list is older than this.
constexpr std::chrono::seconds kMCPListingFresh{15};

mcp::Limits limitsFrom(const config::Config& cfg) {
  mcp::Limits l;
  l.handshake = std::chrono::milliseconds(cfg.mcp.handshake_timeout_ms);
  l.call = std::chrono::milliseconds(cfg.mcp.call_timeout_ms);
  l.retry_failed = mcp::Limits{}.retry_failed;
  return mcp::WithDefaults(l);
}

}  // namespace

mcp::Gate App::mcpGate(const core::ContextPtr& ctx) const {
  mcp::Gate gate;
  gate.allowed = [this, ctx](const std::string& command, const std::vector<std::string>& args) {
    return !gate_->CurrentPolicy(ctx).NeedsApproval(command, args);
  };
  gate.ask = [this, ctx](const std::string& command,
                         const std::vector<std::string>& args) -> core::Status {
    // Outside a streamed chat nobody can answer; a later chat asks.
    if (!chatturns::commandApprovalNotifierFrom(ctx))
      return core::Fail("needs your approval in a chat");
    commandrunner::Request req;
    req.command = command;
    req.args = args;
    auto st = gate_->EnsureAllowed(ctx, req);
    if (!st && st.error().Is(chatturns::ErrCommandRejected)) {
      return core::Fail(core::Error(st.error().message(), &mcp::kErrRejected));
    }
    if (!st && ctx->Done()) return core::Fail("the chat ended before the command was allowed");
    return st;
  };
  return gate;
}

void App::refreshMCPServers(const core::ContextPtr& ctx, mcp::Pool& pool) const {
  auto cfg = processStores().cfg_store->Load(ctx);
  if (!cfg) return;
  pool.SetLimits(limitsFrom(*cfg));
  auto client = managerClient(*cfg);
  if (!client) {
    pool.SetServers({});
    return;
  }
  auto listed = client->ListMCPServers(ctx);
  if (listed) pool.SetServers(listed->value_or(std::vector<managerlink::MCPServer>{}));
}

void App::addMCPTools(const core::ContextPtr& ctx, chatturns::preparedChat& pc) const {
  if (!pc.offer_mcp) return;
  auto cfg = processStores().cfg_store->Load(ctx);
  if (!cfg) return;
  std::shared_ptr<mcp::Pool> pool = mcp_->Get();
  const mcp::Limits limits = limitsFrom(*cfg);
  {
    // The manager's list, within the same limit a server gets to start.
    auto [list_ctx, cancel] = core::WithTimeout(ctx, limits.handshake);
    refreshMCPServers(list_ctx, *pool);
    cancel();
  }
  pool->StartDue(mcpGate(ctx));
  pool->WaitStarted(ctx);
  const size_t before = pc.registry.Names().size();
  pool->RegisterTools(&pc.registry);
  if (pc.registry.Names().size() != before && pc.rebuild_prompt) {
    pc.messages = pc.rebuild_prompt(pc.registry.Instructions());
  }
}

void App::handleManagerMCP(W& w, R& r) {
  auto cfg = processStores().cfg_store->Load(r.ctx());
  if (!cfg) return writeErr(w, 500, cfg.error());
  std::shared_ptr<mcp::Pool> pool = mcp_->Get();
  if (!managerClient(*cfg)) {
    pool->SetServers({});
    return writeJSON(w, 200, jsonutil::Object().Put("servers", jsonutil::Json::array()));
  }
  // Answered from the known states; a list that is getting old is asked for
  // again in the background (the page asks once more while "refreshing").
  bool refreshing = pool->BackgroundRunning();
  if (std::chrono::steady_clock::now() - pool->ListedAt() > kMCPListingFresh) {
    mcp::Pool* raw = pool.get();
    refreshing = pool->RunInBackground([this, raw](const core::ContextPtr& ctx) {
      refreshMCPServers(ctx, *raw);
    }) || refreshing;
  }
  std::vector<mcp::ServerState> servers = pool->List();
  writeJSON(w, 200, jsonutil::Object().Put("servers", servers).Put("refreshing", refreshing));
}

}  // namespace quendaldesktop
