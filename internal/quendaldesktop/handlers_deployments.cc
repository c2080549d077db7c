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
#include "internal/quendaldesktop/handler_bodies.h"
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

// The answer of stop and destroy: the record, or 400 with why not.
core::Result<jsonutil::Json> finishDeployment(const core::Result<::deployments::Deployment>& d) {
  if (!d) return FailWith(400, d.error());
  return ::deployments::ToJson(*d);
}

}  // namespace

void App::handleDeploymentRuntime(W& w, R&) {
  writeJSON(w, 200, deployments::ToJson(deployments::DetectRuntime()));
}

core::Result<App::Json> App::handleAnalyzeDeployments(R& r,
                                                      const workspacescope::DeploymentDeps& deps) {
  auto plan = deployments::Analyze(deps.workspace);
  if (!plan) return FailWith(500, plan.error());
  return ::deployments::ToJson(*plan);
}

core::Result<App::Json> App::handleAnalyzeDeploymentsAI(R& r,
                                                        const Decoded<AgentIdRequest>& decoded) {
  auto cfg = processStores().cfg_store->Load(r.ctx());
  if (!cfg) return FailWith(500, cfg.error());
  if (!cfg->ui.ExperimentalEnabled()) return FailWith(403, errExperimentalOff);
  auto deps = TRY(scope_->Deployments());
  if (!decoded.status) return FailWith(400, decoded.status.error());
  const AgentIdRequest& body = decoded.value;
  auto base = deployments::Analyze(deps.workspace);
  if (!base) return FailWith(500, base.error());
  auto agent = agents_->Resolve(r.ctx(), body.agent_id);
  if (!agent) return FailWith(400, agent.error());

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
  return std::move(reply).Build();
}

core::Result<App::Json> App::handleListDeployments(R& r,
                                                   const workspacescope::DeploymentDeps& deps) {
  auto list = deps.store->List(r.ctx());
  if (!list) return FailWith(500, list.error());
  return jsonutil::Object().Put("deployments", *list);
}

core::Result<Reply> App::handleCreateDeployment(R& r, const workspacescope::DeploymentDeps& deps,
                                                const deployments::CreateRequest& body) {
  // The resolver is only called from the pipeline, which this App stops and
  // joins before it goes away (workspace switch, Shutdown, destructor).
  auto prov = deployments::NewLocalProvisioner(deps.workspace, deps.store);
  prov.WithAgentResolver([this, id = body.agent_id](const core::ContextPtr& ctx) {
    return agents_->Resolve(ctx, id);
  });
  if (deps.local_env) {
    prov.WithSecretValues([env = deps.local_env](const core::ContextPtr& ctx) {
      return env->SecretValues(ctx).value_or(std::vector<std::string>{});
    });
  }
  auto created = prov.Create(r.ctx(), body);
  if (!created) return FailWith(400, created.error());
  return Reply{202, ::deployments::ToJson(*created)};
}

core::Result<App::Json> App::handleDeploymentEvents(R& r,
                                                    const workspacescope::DeploymentDeps& deps) {
  auto events = deps.store->Events(r.ctx(), httpserver::Param(r, "id"));
  if (!events) return FailWith(500, events.error());
  return jsonutil::Object().Put("events", *events);
}

core::Result<App::Json> App::handleDeploymentLogs(R& r,
                                                  const workspacescope::DeploymentDeps& deps) {
  auto logs = deployments::NewLocalProvisioner(deps.workspace, deps.store)
                  .Logs(r.ctx(), httpserver::Param(r, "id"));
  if (!logs) return FailWith(400, logs.error());
  return jsonutil::Object().Put("logs", *logs);
}

core::Result<App::Json> App::handleStopDeployment(R& r,
                                                  const workspacescope::DeploymentDeps& deps) {
  auto prov = deployments::NewLocalProvisioner(deps.workspace, deps.store);
  return finishDeployment(prov.Stop(r.ctx(), httpserver::Param(r, "id")));
}

core::Result<App::Json> App::handleDestroyDeployment(R& r,
                                                     const workspacescope::DeploymentDeps& deps) {
  auto prov = deployments::NewLocalProvisioner(deps.workspace, deps.store);
  return finishDeployment(prov.Destroy(r.ctx(), httpserver::Param(r, "id")));
}

}  // namespace quendaldesktop
