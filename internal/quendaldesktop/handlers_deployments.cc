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

// The answer when the record names a container of another's: 409
// "container_not_ours" (nothing was done) with the offer to take it over
// for that act, which names the container, its image, its ports and the
// act.
core::Result<Reply> notOurs(httpserver::Request& r, deployments::LocalProvisioner& prov,
                            const core::Error& err, std::string_view act) {
  jsonutil::Json offer = nullptr;
  if (auto o = prov.Offer(r.ctx(), httpserver::Param(r, "id"), act); o && *o) {
    offer = deployments::ToJson(**o);
  }
  return Reply{409, jsonutil::Object()
                        .Put("code", "container_not_ours")
                        .Put("error", err.message())
                        .Put("takeover", offer)};
}

// The answer of stop and destroy: the record, or 400 with why not.
core::Result<Reply> finishDeployment(httpserver::Request& r, deployments::LocalProvisioner& prov,
                                     const core::Result<::deployments::Deployment>& d,
                                     std::string_view act) {
  if (!d) {
    if (d.error().Is(deployments::kErrContainerNotOurs)) return notOurs(r, prov, d.error(), act);
    return FailWith(400, d.error());
  }
  return Reply{200, ::deployments::ToJson(*d)};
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
  if (!created) {
    // The question before a build whose mounts the tool may follow out of
    // the build's copy: 409 "build_mounts" with what it names; nothing was
    // created.
    if (created.error().Is(deployments::kErrBuildMounts)) {
      jsonutil::Json question = nullptr;
      if (auto q = prov.MountsQuestionFor(r.ctx(), body.app_path); q && *q) {
        question = deployments::ToJson(**q);
      }
      return Reply{409, jsonutil::Object()
                            .Put("code", "build_mounts")
                            .Put("error", created.error().message())
                            .Put("mounts", question)};
    }
    return FailWith(400, created.error());
  }
  return Reply{202, ::deployments::ToJson(*created)};
}

core::Result<App::Json> App::handleDeploymentEvents(R& r,
                                                    const workspacescope::DeploymentDeps& deps) {
  auto events = deps.store->Events(r.ctx(), httpserver::Param(r, "id"));
  if (!events) return FailWith(500, events.error());
  return jsonutil::Object().Put("events", *events);
}

core::Result<Reply> App::handleDeploymentLogs(R& r, const workspacescope::DeploymentDeps& deps) {
  auto prov = deployments::NewLocalProvisioner(deps.workspace, deps.store);
  auto logs = prov.Logs(r.ctx(), httpserver::Param(r, "id"));
  if (!logs) {
    if (logs.error().Is(deployments::kErrContainerNotOurs)) {
      return notOurs(r, prov, logs.error(), deployments::kActRead);
    }
    return FailWith(400, logs.error());
  }
  return Reply{200, jsonutil::Object().Put("logs", *logs)};
}

core::Result<Reply> App::handleStopDeployment(R& r, const workspacescope::DeploymentDeps& deps) {
  auto prov = deployments::NewLocalProvisioner(deps.workspace, deps.store);
  return finishDeployment(r, prov, prov.Stop(r.ctx(), httpserver::Param(r, "id")),
                          deployments::kActStop);
}

core::Result<Reply> App::handleDestroyDeployment(R& r, const workspacescope::DeploymentDeps& deps) {
  auto prov = deployments::NewLocalProvisioner(deps.workspace, deps.store);
  return finishDeployment(r, prov, prov.Destroy(r.ctx(), httpserver::Param(r, "id")),
                          deployments::kActRemove);
}

// The user's answer to the question about a container of another's that a
// record names ("Take it over to stop it?", naming it, its image, its ports
// and the act): the deployment does that act with it by that name from now
// on, and asks again before any other. 409 "container_changed" with the
// offer as it is now when it is not the container asked about.
core::Result<Reply> App::handleTakeOverDeployment(R& r, const workspacescope::DeploymentDeps& deps,
                                                  const TakeoverRequest& body) {
  auto prov = deployments::NewLocalProvisioner(deps.workspace, deps.store);
  auto taken = prov.TakeOver(r.ctx(), httpserver::Param(r, "id"), body.confirm_key, body.act);
  if (!taken) {
    if (taken.error().Is(deployments::kErrTakeoverChanged)) {
      jsonutil::Json offer = nullptr;
      if (auto o = prov.Offer(r.ctx(), httpserver::Param(r, "id"), body.act); o && *o) {
        offer = deployments::ToJson(**o);
      }
      return Reply{409, jsonutil::Object()
                            .Put("code", "container_changed")
                            .Put("error", taken.error().message())
                            .Put("takeover", offer)};
    }
    if (taken.error().Is(deployments::kErrDeploymentNotFound)) return FailWith(404, taken.error());
    return FailWith(400, taken.error());
  }
  return Reply{200, ::deployments::ToJson(*taken)};
}

}  // namespace quendaldesktop
