// The run routes: a manual step or an automatic loop (POST
// /api/sessions/{id}/step), a resumed loop (POST
// /api/sessions/{id}/loop/resume) and the preflight check (GET
// /api/sessions/{id}/loop/preflight). The first two only queue a job and
// start the thread's drain task; the loop service does the work.
#include "internal/quendaldesktop/agentrun/run.h"
#include "internal/quendaldesktop/agents/agent.h"
#include "internal/quendaldesktop/app.h"
#include "internal/quendaldesktop/docs/store.h"
#include "internal/quendaldesktop/jobdrain/drain.h"
#include "internal/quendaldesktop/loop/service.h"
#include "internal/quendaldesktop/power/power.h"
#include "internal/quendaldesktop/reply/reply.h"
#include "internal/quendaldesktop/runsetup/run_setup.h"
#include "internal/quendaldesktop/workspacescope/scope.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/httpserver/router.h"
#include "internal/shared/jsonutil/json.h"

namespace quendaldesktop {
namespace {

constexpr std::string_view kOnBatteryMessage =
    "Plug into power before starting an automatic loop. Manual Ask, Plan, Build, Review, and Test "
    "are still available.";
constexpr std::string_view kLoopRunningMessage = "A loop is already running for this session.";
constexpr std::string_view kJobRunningMessage = "A job is already running for this session.";
constexpr std::string_view kNoAgentMessage =
    "No agent connected. Add an API or local agent in Settings.";

struct runStepRequest {
  std::string agent_id;
  std::string step;
};
core::Status FromJson(const jsonutil::Json& j, runStepRequest& b) {
  jsonutil::ObjectReader r(j);
  r("agentId", b.agent_id)("step", b.step);
  return r.status();
}

// 409 "job_running" for a busy queue, 502 for any other failure.
void writeEnqueueErr(App::W& w, const core::Error& err) {
  if (err.Is(docs::ErrJobBusy)) return writeErrCode(w, 409, "job_running", kJobRunningMessage);
  writeErr(w, 502, err);
}

}  // namespace

void App::handleRunStep(W& w, R& r) {
  auto store = scope_->DocsOr(w);
  if (!store) return;
  auto service = scope_->Read(&workspacescope::Scoped::loop);
  if (!service) return writeNoWorkspace(w);
  runStepRequest body;
  if (auto st = readJSON(r, body); !st) return writeErr(w, 400, st.error());
  std::string id = httpserver::Param(r, "id");
  std::string step = core::TrimSpaceCopy(body.step);

  if (!step.empty()) {
    auto queued = drain_->EnqueueLoopStep(
        r.ctx(), id,
        docs::EnqueueJobInput{.kind = "step", .step = step, .agent_id = body.agent_id});
    if (!queued) return writeEnqueueErr(w, queued.error());
    return writeJSON(
        w, 200,
        jsonutil::Object().Put("session", docs::ToJson(queued->second)).Put("started", false));
  }

  // An automatic loop: power is checked first.
  if (!power::Detect(r.ctx(), runs_->PowerSupplyRoot()).plugged_in) {
    return writeErrCode(w, 400, "on_battery", kOnBatteryMessage);
  }
  if (service->IsRunning(id)) {
    jsonutil::Json session = nullptr;
    if (auto record = store->GetSession(r.ctx(), id)) session = docs::ToJson(*record);
    return writeJSON(w, 409,
                     jsonutil::Object()
                         .Put("code", "loop_running")
                         .Put("error", kLoopRunningMessage)
                         .Put("session", session));
  }
  auto queued = drain_->EnqueueLoopStep(
      r.ctx(), id, docs::EnqueueJobInput{.kind = "loop", .agent_id = body.agent_id});
  if (!queued) return writeEnqueueErr(w, queued.error());
  writeJSON(w, 200,
            jsonutil::Object().Put("session", docs::ToJson(queued->second)).Put("started", true));
}

void App::handleResumeLoop(W& w, R& r) {
  auto store = scope_->DocsOr(w);
  if (!store) return;
  auto service = scope_->Read(&workspacescope::Scoped::loop);
  if (!service) return writeNoWorkspace(w);
  runStepRequest body;
  if (auto st = readJSON(r, body); !st) return writeErr(w, 400, st.error());
  std::string id = httpserver::Param(r, "id");
  auto record = store->GetSession(r.ctx(), id);
  if (!record) return writeErr(w, 404, record.error());

  auto notStarted = [&](bool loop_running) {
    writeJSON(w, 200,
              jsonutil::Object()
                  .Put("loopRunning", loop_running)
                  .Put("session", docs::ToJson(*record))
                  .Put("started", false));
  };
  if (service->IsRunning(id)) return notStarted(true);
  for (const auto& job : record->jobs) {
    if (job.status == "running") return notStarted(job.kind == "loop");
  }
  auto queued = drain_->EnqueueLoopStep(
      r.ctx(), id,
      docs::EnqueueJobInput{.kind = "loop", .agent_id = body.agent_id, .resume = true});
  if (!queued) return writeEnqueueErr(w, queued.error());
  writeJSON(w, 200,
            jsonutil::Object()
                .Put("loopRunning", true)
                .Put("resumed", true)
                .Put("session", docs::ToJson(queued->second))
                .Put("started", true));
}

void App::handleLoopPreflight(W& w, R& r) {
  auto store = scope_->DocsOr(w);
  if (!store) return;
  std::string id = httpserver::Param(r, "id");
  auto record = store->GetSession(r.ctx(), id);
  if (!record) return writeErr(w, 404, record.error());
  auto result = runs_->LoopPreflight(r.ctx(), id, core::TrimSpaceCopy(r.Query("agentId")), *record);
  if (!result) {
    if (result.error().Is(agents::ErrNoAgents)) {
      return writeErrCode(w, 400, "no_agent", kNoAgentMessage);
    }
    return writeErr(w, 502, result.error());
  }
  writeJSON(w, 200, agentrun::ToJson(*result));
}

}  // namespace quendaldesktop
