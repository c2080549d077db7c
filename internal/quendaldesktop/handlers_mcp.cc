// The linked account's MCP servers: started per chat request (and for the
// listing route), each command only once the user has allowed it through
// the command approval gate.
#include "internal/quendaldesktop/app.h"
#include "internal/quendaldesktop/commandrunner/commandrunner.h"
#include "internal/quendaldesktop/config/file_store.h"
#include "internal/quendaldesktop/managerlink/client.h"
#include "internal/quendaldesktop/mcp/registry.h"
#include "internal/quendaldesktop/reply.h"

namespace quendaldesktop {

std::shared_ptr<mcp::Registry> App::mcpRegistryForChat(const core::ContextPtr& ctx) const {
  auto cfg = stores_.cfg_store->Load(ctx);
  if (!cfg) return nullptr;
  auto client = managerClient(*cfg);
  if (!client) return nullptr;
  // The commands come from the remote account: each one passes the same
  // gate as an agent's command (allowed, trusted once, or asked for).
  std::weak_ptr<const App> self = weak_from_this();
  auto registry = std::make_shared<mcp::Registry>(
      [self](const core::ContextPtr& gate_ctx, const std::string& command,
             const std::vector<std::string>& args) -> core::Status {
        auto app = self.lock();
        if (!app) return core::Fail("application closed");
        commandrunner::Request req;
        req.command = command;
        req.args = args;
        return app->ensureCommandAllowed(gate_ctx, req);
      });
  (void)registry->SyncFromManager(ctx, &*client);
  return registry;
}

void App::handleManagerMCP(W& w, R& r) {
  auto cfg = stores_.cfg_store->Load(r.ctx());
  if (!cfg) return writeErr(w, 500, cfg.error());
  if (!managerClient(*cfg)) {
    return writeJSON(w, 200, jsonutil::Object().Put("servers", jsonutil::Json::array()));
  }
  auto registry = mcpRegistryForChat(r.ctx());
  std::vector<mcp::ServerState> servers;
  if (registry) servers = registry->List();
  writeJSON(w, 200, jsonutil::Object().Put("servers", servers));
}

}  // namespace quendaldesktop
