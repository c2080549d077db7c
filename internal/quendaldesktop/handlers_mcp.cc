// The linked account's MCP servers (mcpservers/): the listing route answers
// from the states the pool of the open workspace knows.
#include <chrono>

#include "internal/quendaldesktop/app.h"
#include "internal/quendaldesktop/config/file_store.h"
#include "internal/quendaldesktop/managerlink/client.h"
#include "internal/quendaldesktop/mcp/pool.h"
#include "internal/quendaldesktop/mcpservers/mcp_servers.h"
#include "internal/quendaldesktop/reply/reply.h"

namespace quendaldesktop {
namespace {

// The listing route asks the manager again once its list is older than this.
constexpr std::chrono::seconds kMCPListingFresh{15};

}  // namespace

void App::handleManagerMCP(W& w, R& r) {
  auto cfg = processStores().cfg_store->Load(r.ctx());
  if (!cfg) return writeErr(w, 500, cfg.error());
  std::shared_ptr<mcp::Pool> pool = mcp_->Get();
  if (!managerlink::FromConfig(*cfg)) {
    pool->SetServers({});
    return writeJSON(w, 200, jsonutil::Object().Put("servers", jsonutil::Json::array()));
  }
  // Answered from the known states; a list that is getting old is asked for
  // again in the background (the page asks once more while "refreshing").
  bool refreshing = pool->BackgroundRunning();
  if (std::chrono::steady_clock::now() - pool->ListedAt() > kMCPListingFresh) {
    mcp::Pool* raw = pool.get();
    refreshing = pool->RunInBackground([this, raw](const core::ContextPtr& ctx) {
      mcp_->Refresh(ctx, *raw);
    }) || refreshing;
  }
  std::vector<mcp::ServerState> servers = pool->List();
  writeJSON(w, 200, jsonutil::Object().Put("servers", servers).Put("refreshing", refreshing));
}

}  // namespace quendaldesktop
