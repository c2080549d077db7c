// Pairing with a manager service and the node information a manager reads.
#include "internal/quendaldesktop/accountlink/account_link.h"
#include "internal/quendaldesktop/agents/profile.h"
#include "internal/quendaldesktop/app.h"
#include "internal/quendaldesktop/cli/cli.h"
#include "internal/quendaldesktop/config/file_store.h"
#include "internal/quendaldesktop/config/mask.h"
#include "internal/quendaldesktop/handler_bodies.h"
#include "internal/quendaldesktop/llama/llama.h"
#include "internal/quendaldesktop/managerlink/client.h"
#include "internal/quendaldesktop/reply/reply.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/core/timefmt.h"
#include "internal/shared/httpserver/json.h"

namespace quendaldesktop {
namespace {

// This program's version as node info and pairing report it.
constexpr std::string_view kNodeVersion = "2.0.0";
constexpr std::string_view kDefaultNodeName = "Tidewell node";

}  // namespace

// Only a config that cannot be read fails the request; an agent list that cannot be read leaves
// agents an empty array.
void App::handleNodeInfo(W& w, R& r) {
  auto cfg = processStores().cfg_store->Load(r.ctx());
  if (!cfg) return writeErr(w, 500, cfg.error());
  jsonutil::Json agents = jsonutil::Json::array();
  if (auto list = processStores().agent_store->List(r.ctx())) {
    for (const auto& p : *list) {
      agents.push_back(jsonutil::Object()
                           .Put("id", p.id)
                           .Put("name", p.name)
                           .Put("kind", p.kind)
                           .Put("model", p.model)
                           .Put("isDefault", p.is_default));
    }
  }
  // The token itself stays out of the reply: authRequired says only whether one is set, and a
  // token of blanks counts as none.
  httpserver::WriteJSON(w, 200,
                        jsonutil::Object()
                            .Put("agents", agents)
                            .Put("authRequired", !core::TrimSpace(cfg->node_token).empty())
                            .Put("deviceType", "tidewell_node")
                            .Put("runtimeStatus", account_->RuntimeStatus(r.ctx()))
                            .Put("tidewellUrl", cli::ResolveBaseURL(app_dir_))
                            .Put("version", kNodeVersion)
                            .Put("workspaceRoot", currentWorkspace()));
}

core::Result<App::Json> App::handleManagerPair(R& r, const PairBody& body) {
  // Blanks go first, then trailing slashes, so that an endpoint of " / " ends up empty and is
  // refused below like a missing one.
  std::string base(core::TrimRightChars(core::TrimSpace(body.endpoint), "/"));
  std::string token = core::TrimSpaceCopy(body.session_token);
  if (base.empty() || token.empty()) {
    return FailWith(400, "endpoint and sessionToken required");
  }
  managerlink::Client client = managerlink::New(base, token);
  managerlink::PairRequest req;
  req.name = core::TrimSpaceCopy(body.name);
  if (req.name.empty()) req.name = kDefaultNodeName;
  // Loses its trailing slashes as the endpoint does, whereas handleNodeInfo reports the same
  // address just as it is resolved.
  req.tidewell_url = std::string(core::TrimRightChars(cli::ResolveBaseURL(app_dir_), "/"));
  req.workspace_root = currentWorkspace();
  req.tidewell_version = kNodeVersion;
  req.runtime_status = account_->RuntimeStatus(r.ctx());
  req.device_id = core::TrimSpaceCopy(body.device_id);

  // The manager must accept the pairing before anything is stored, so a 502 leaves the earlier
  // pairing in place.
  auto resp = client.PairTidewellNode(r.ctx(), req);
  if (!resp) return FailWith(502, resp.error());

  const std::string now = core::FormatRFC3339(core::Now(), /*utc=*/true);
  // The node token and the manager's settings change in one update, since they belong to the same
  // pairing. The device id is the one the manager answered with, not the one requested, and the
  // sync revision starts again from 0.
  auto saved = processStores().cfg_store->Update(r.ctx(), [&](config::Config& cfg) -> core::Status {
    cfg.node_token = resp->node_token;
    cfg.manager = config::ManagerConfig{.endpoint = base,
                                        .session_token = token,
                                        .device_id = resp->device_id,
                                        .last_sync_at = now,
                                        .sync_revision = 0};
    return {};
  });
  if (!saved) return FailWith(500, saved.error());

  (void)client.TidewellHeartbeat(r.ctx(), resp->node_token, req);
  // The node token is a secret: the page gets it masked, as the settings
  // show it.
  managerlink::PairResponse shown = *resp;
  // Masks a copy, made after the full token has been stored and used for the heartbeat.
  shown.node_token = config::MaskToken(shown.node_token);
  return managerlink::ToJson(shown);
}

}  // namespace quendaldesktop
