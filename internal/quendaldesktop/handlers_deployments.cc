// The deployments panel: the container runtime check, the repository scan
// and its AI refinement, and local deployments with their events, logs,
// stop and destroy.
#include "internal/quendaldesktop/agents/agent.h"
#include "internal/quendaldesktop/app.h"
#include "internal/quendaldesktop/config/file_store.h"
#include "internal/quendaldesktop/deployments/provisioner.h"
#include "internal/quendaldesktop/deployments/refine.h"
#include "internal/quendaldesktop/deployments/runtime.h"
#include "internal/quendaldesktop/deployments/scan.h"
#include "internal/quendaldesktop/reply/reply.h"
#include "internal/quendaldesktop/resources/limits.h"
#include "internal/quendaldesktop/resources/monitor.h"
#include "internal/quendaldesktop/runsetup/agents.h"
#include "internal/quendaldesktop/workspacescope/scope.h"
#include "internal/shared/httpserver/router.h"

namespace quendaldesktop {
namespace {

constexpr std::string_view errExperimentalOff =
    "experimental features disabled — enable in Settings → Advanced";

struct agentIdRequest {
  std::string agent_id;
};

core::Status FromJson(const jsonutil::Json& j, agentIdRequest& r) {
  jsonutil::ObjectReader rd(j);
  rd("agentId", r.agent_id);
  return rd.status();
}

// The answer of stop and destroy: the record, or 400 with why not.
void finishDeployment(App::W& w, const core::Result<::deployments::Deployment>& d) {
  if (!d) return writeErr(w, 400, d.error());
  writeJSON(w, 200, ::deployments::ToJson(*d));
}

}  // namespace

void App::handleDeploymentRuntime(W& w, R&) {
  writeJSON(w, 200, deployments::ToJson(deployments::DetectRuntime()));
}

void App::handleAnalyzeDeployments(W& w, R&) {
  auto deps = scope_->DeploymentsOr(w);
  if (!deps.store) return;
  auto plan = deployments::Analyze(deps.workspace);
  if (!plan) return writeErr(w, 500, plan.error());
  writeJSON(w, 200, ::deployments::ToJson(*plan));
}

void App::handleAnalyzeDeploymentsAI(W& w, R& r) {
  auto cfg = processStores().cfg_store->Load(r.ctx());
  if (!cfg) return writeErr(w, 500, cfg.error());
  if (!cfg->ui.ExperimentalEnabled()) return writeErr(w, 403, errExperimentalOff);
  auto deps = scope_->DeploymentsOr(w);
  if (!deps.store) return;
  agentIdRequest body;
  if (auto st = readJSON(r, body); !st) return writeErr(w, 400, st.error());
  auto base = deployments::Analyze(deps.workspace);
  if (!base) return writeErr(w, 500, base.error());
  auto agent = agents_->Resolve(r.ctx(), body.agent_id);
  if (!agent) return writeErr(w, 400, agent.error());

  // The context size of the user's resource limits.
  deployments::AnalyzeOptions opts;
  if (resource_mon_ && resource_mon_->Limits().max_context_size > 0) {
    opts.context_tokens = resource_mon_->Limits().max_context_size;
  } else if (auto settings = processStores().cfg_store->Load(r.ctx())) {
    opts.context_tokens = resources::LimitsFromConfig(settings->resources).max_context_size;
  } else {
    opts.context_tokens = resources::DefaultLimits().max_context_size;
  }
  auto out = deployments::AnalyzeWithAIOptions(r.ctx(), *agent, deps.workspace, opts, *base);
  jsonutil::Object reply;
  if (out.error) reply.Put("aiError", out.error->message());
  reply.Put("plan", out.plan);
  writeJSON(w, 200, std::move(reply).Build());
}

void App::handleListDeployments(W& w, R& r) {
  auto deps = scope_->DeploymentsOr(w);
  if (!deps.store) return;
  auto list = deps.store->List(r.ctx());
  if (!list) return writeErr(w, 500, list.error());
  writeJSON(w, 200, jsonutil::Object().Put("deployments", *list));
}

void App::handleCreateDeployment(W& w, R& r) {
  auto deps = scope_->DeploymentsOr(w);
  if (!deps.store) return;
  deployments::CreateRequest body;
  if (auto st = readJSON(r, body); !st) return writeErr(w, 400, st.error());
  // The resolver is only called from the pipeline, which this App stops and
  // joins before it goes away (workspace switch, Shutdown, destructor).
  auto prov = deployments::NewLocalProvisioner(deps.workspace, deps.store);
  prov.WithAgentResolver([this, id = body.agent_id](const core::ContextPtr& ctx) {
    return agents_->Resolve(ctx, id);
  });
  auto created = prov.Create(r.ctx(), body);
  if (!created) return writeErr(w, 400, created.error());
  writeJSON(w, 202, ::deployments::ToJson(*created));
}

void App::handleDeploymentEvents(W& w, R& r) {
  auto deps = scope_->DeploymentsOr(w);
  if (!deps.store) return;
  auto events = deps.store->Events(r.ctx(), httpserver::Param(r, "id"));
  if (!events) return writeErr(w, 500, events.error());
  writeJSON(w, 200, jsonutil::Object().Put("events", *events));
}

void App::handleDeploymentLogs(W& w, R& r) {
  auto deps = scope_->DeploymentsOr(w);
  if (!deps.store) return;
  auto logs = deployments::NewLocalProvisioner(deps.workspace, deps.store)
                  .Logs(r.ctx(), httpserver::Param(r, "id"));
  if (!logs) return writeErr(w, 400, logs.error());
  writeJSON(w, 200, jsonutil::Object().Put("logs", *logs));
}

void App::handleStopDeployment(W& w, R& r) {
  auto deps = scope_->DeploymentsOr(w);
  if (!deps.store) return;
  auto prov = deployments::NewLocalProvisioner(deps.workspace, deps.store);
  finishDeployment(w, prov.Stop(r.ctx(), httpserver::Param(r, "id")));
}

void App::handleDestroyDeployment(W& w, R& r) {
  auto deps = scope_->DeploymentsOr(w);
  if (!deps.store) return;
  auto prov = deployments::NewLocalProvisioner(deps.workspace, deps.store);
  finishDeployment(w, prov.Destroy(r.ctx(), httpserver::Param(r, "id")));
}

}  // namespace quendaldesktop
