// The run routes: a manual step or an automatic loop (POST
// /api/sessions/{id}/step), a resumed loop (POST
// /api/sessions/{id}/loop/resume) and the preflight check (GET
// /api/sessions/{id}/loop/preflight). The first two only queue a job and
// start the thread's drain task; the loop service does the work.
#include "internal/quendaldesktop/agentrun/run.h"
#include "internal/quendaldesktop/agents/agent.h"
#include "internal/quendaldesktop/app.h"
#include "internal/quendaldesktop/docs/store.h"
#include "internal/quendaldesktop/handler_bodies.h"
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

// Step and resume requests become jobs in the session's queue through drain_. A named step is
// queued as kind "step", an empty one as kind "loop", and a resume as "loop" with its resume flag
// set. Each route has its own checks before queueing, and enqueueErr turns a refusal by the queue
// into the reply. Preflight queues nothing: it reads the session and asks runs_ for an estimate.
constexpr std::string_view kOnBatteryMessage =
    "Plug into power before starting an automatic loop. Manual Ask, Plan, Build, Review, and Test "
    "are still available.";
constexpr std::string_view kLoopRunningMessage = "A loop is already running for this session.";
constexpr std::string_view kJobRunningMessage = "A job is already running for this session.";
constexpr std::string_view kNoAgentMessage =
    "No agent connected. Add an API or local agent in Settings.";

// 409 "job_running" for a busy queue, 502 for any other failure.
core::Result<Reply> enqueueErr(const core::Error& err) {
  if (err.Is(docs::ErrJobBusy)) return Reply::Code(409, "job_running", kJobRunningMessage);
  return FailWith(502, err);
}

}  // namespace

core::Result<Reply> App::handleRunStep(R& r, docs::FileStore& store, loop::Service& service,
                                       const runStepRequest& body) {
  std::string id = httpserver::Param(r, "id");
  // Trimming decides the branch below: a step of blanks counts as empty and asks for an automatic
  // loop, while " plan " queues "plan".
  std::string step = core::TrimSpaceCopy(body.step);

  if (!step.empty()) {
    // A manual step skips the power and IsRunning checks. If a loop holds the queue, the busy
    // error comes back as 409 job_running.
    auto queued = drain_->EnqueueLoopStep(
        r.ctx(), id,
        docs::EnqueueJobInput{.kind = "step", .step = step, .agent_id = body.agent_id});
    if (!queued) return enqueueErr(queued.error());
    // started speaks of an automatic loop, so it is false here although the step was queued.
    return jsonutil::Object().Put("session", docs::ToJson(queued->second)).Put("started", false);
  }

  // An automatic loop: power is checked first.
  if (!power::Detect(r.ctx(), runs_->PowerSupplyRoot()).plugged_in) {
    // Since this comes before the running check, a second start on battery gets 400 on_battery
    // even while a loop runs.
    return Reply::Code(400, "on_battery", kOnBatteryMessage);
  }
  if (service.IsRunning(id)) {
    // Stays null if the session cannot be read, so the 409 goes out either way.
    jsonutil::Json session = nullptr;
    if (auto record = store.GetSession(r.ctx(), id)) session = docs::ToJson(*record);
    return Reply{409, jsonutil::Object()
                          .Put("code", "loop_running")
                          .Put("error", kLoopRunningMessage)
                          .Put("session", session)};
  }
  // The queue has the last word: if it is busy although IsRunning said no, the answer is
  // job_running, not loop_running.
  auto queued = drain_->EnqueueLoopStep(
      r.ctx(), id, docs::EnqueueJobInput{.kind = "loop", .agent_id = body.agent_id});
  if (!queued) return enqueueErr(queued.error());
  return jsonutil::Object().Put("session", docs::ToJson(queued->second)).Put("started", true);
}

core::Result<Reply> App::handleResumeLoop(R& r, docs::FileStore& store, loop::Service& service,
                                          const runStepRequest& body) {
  std::string id = httpserver::Param(r, "id");
  auto record = store.GetSession(r.ctx(), id);
  if (!record) return FailWith(404, record.error());

  // Work already under way is a normal answer here, sent as 200 with started false, not as a 409.
  // The session in it is the record read above.
  auto notStarted = [&](bool loop_running) -> jsonutil::Json {
    return jsonutil::Object()
        .Put("loopRunning", loop_running)
        .Put("session", docs::ToJson(*record))
        .Put("started", false);
  };
  if (service.IsRunning(id)) return notStarted(true);
  // A job that came with the folder saying "running" runs nowhere.
  const docs::JobProof proof = store.JobProofs();
  for (const auto& job : record->jobs) {
    if (job.status == "running" && proof.Ours(*record, job)) {
      // A running manual step also blocks the resume, but reports loopRunning false; only a job of
      // kind "loop" reports true.
      return notStarted(job.kind == "loop");
    }
  }
  // There is no power check on this path, so a loop can be resumed on battery, unlike a new one in
  // handleRunStep.
  auto queued = drain_->EnqueueLoopStep(
      r.ctx(), id,
      docs::EnqueueJobInput{.kind = "loop", .agent_id = body.agent_id, .resume = true});
  if (!queued) return enqueueErr(queued.error());
  // The session comes from the queueing result, not from the earlier record, so it already lists
  // the new job.
  return jsonutil::Object()
      .Put("loopRunning", true)
      .Put("resumed", true)
      .Put("session", docs::ToJson(queued->second))
      .Put("started", true);
}

core::Result<Reply> App::handleLoopPreflight(R& r, docs::FileStore& store) {
  std::string id = httpserver::Param(r, "id");
  auto record = store.GetSession(r.ctx(), id);
  if (!record) return FailWith(404, record.error());
  auto result = runs_->LoopPreflight(r.ctx(), id, core::TrimSpaceCopy(r.Query("agentId")), *record);
  if (!result) {
    // Having no agent at all gets its own code and message for the user. Other failures, such as
    // an agentId that matches no agent, answer 502.
    if (result.error().Is(agents::ErrNoAgents)) {
      return Reply::Code(400, "no_agent", kNoAgentMessage);
    }
    return FailWith(502, result.error());
  }
  return agentrun::ToJson(*result);
}

}  // namespace quendaldesktop
