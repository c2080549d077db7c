// The server side of the job queue: per thread at most one drain task takes
// the "loop" and "step" jobs one after the other and runs them through the
// workspace's loop service; chat jobs are left to clients. Also the queue
// recovery when a workspace opens.
#include "internal/quendaldesktop/app.h"
#include "internal/quendaldesktop/docs/store.h"
#include "internal/quendaldesktop/job_runners.h"
#include "internal/quendaldesktop/loop/service.h"
#include "internal/quendaldesktop/session_tasks.h"
#include "internal/shared/core/strings.h"

namespace quendaldesktop {
namespace {

bool isServerKind(std::string_view kind) {
  kind = core::TrimSpace(kind);
  return kind == "loop" || kind == "step";
}

// Recovery compares this count before and after its pass: a job that was ended lowers it, while
// one put back in the queue still counts.
size_t countActive(const docs::Session& s) {
  size_t n = 0;
  for (const auto& j : s.jobs) n += docs::IsActiveJob(j) ? 1 : 0;
  return n;
}

}  // namespace

void App::SetSessionTimings(SessionTimings t) {
  std::lock_guard lock(session_cfg_mu_);
  session_timings_ = t;
}

// Hands out a copy made under the lock, so a running drain task never reads the timings while a
// setter replaces them.
App::SessionTimings App::sessionTimings() const {
  std::lock_guard lock(session_cfg_mu_);
  return session_timings_;
}

void App::SetLoopGate(LoopGate gate) {
  std::lock_guard lock(session_cfg_mu_);
  loop_gate_ = std::move(gate);
}

App::LoopGate App::loopGate() const {
  std::lock_guard lock(session_cfg_mu_);
  return loop_gate_;
}

void App::SetLoopServiceFactory(LoopServiceFactory factory) {
  std::lock_guard lock(session_cfg_mu_);
  loop_factory_ = std::move(factory);
}

App::LoopServiceFactory App::loopServiceFactory() const {
  std::lock_guard lock(session_cfg_mu_);
  return loop_factory_;
}

std::shared_ptr<loop::Service> App::loopService() const { return scoped().loop; }

bool App::sessionDrainAlive(const std::string& id) const {
  return session_tasks_->Alive(core::TrimSpaceCopy(id));
}

// The gate is a copy, so the hook runs without session_cfg_mu_ held and may take its time. With no
// hook set, the default LoopPreflight stands in and no error is raised.
core::Result<App::LoopPreflight> App::preflightLoopSession(const core::ContextPtr& ctx,
                                                           const std::string& id,
                                                           const std::string& agent_id,
                                                           const docs::Session& record) {
  LoopGate gate = loopGate();
  if (!gate.preflight) return LoopPreflight{};
  return gate.preflight(ctx, id, agent_id, record);
}

// The id is trimmed here as in sessionDrainAlive, so both use the same key for a thread. The task
// captures this, so it must end before the App does.
void App::ensureSessionJobDrain(const std::string& id) {
  std::string key = core::TrimSpaceCopy(id);
  if (key.empty()) return;
  session_tasks_->Start(
      key, [this, key](const core::ContextPtr& ctx) { drainServerSessionJobs(ctx, key); });
}

// Each round claims one job under the thread lock, runs it without the lock, then records the
// outcome under the lock again. The task ends when no loop or step job is left, when the claim
// fails, or when ctx is done.
void App::drainServerSessionJobs(const core::ContextPtr& ctx, const std::string& id) {
  JobRunners& runners = JobRunners::Get();
  // Ends the drain task's hold under the thread lock when the thread is
  // still reachable, else directly.
  auto release = [&](const std::string& job_id) {
    // withSessionJobLock can fail before it calls the lambda; the flag tells that case apart, so
    // the hold is dropped either way.
    bool locked = false;
    (void)withSessionJobLock(id, [&](docs::FileStore&) -> core::Status {
      locked = true;
      runners.Release(job_id);
      return {};
    });
    if (!locked) runners.Release(job_id);
  };
  while (!ctx->Done()) {
    std::optional<docs::Job> job;
    auto claimed = withSessionJobLock(id, [&](docs::FileStore& store) -> core::Status {
      docs::Session s = TRY(store.GetSession(ctx, id));
      RecoverJobQueue(s, /*prune=*/true);
      docs::Job* j =
          TRY(s.ClaimNextJobWhere([](const docs::Job& c) { return isServerKind(c.kind); }));
      if (!j) return {};
      docs::Job copy = *j;
      // Taken under the thread lock and before the save, so whoever gets the lock next finds the
      // running job already held. A failed save gives the hold back, as the job will not run.
      runners.Hold(copy.id, docs::JobHolder::kDrain);
      if (auto saved = store.SaveSession(ctx, s); !saved) {
        runners.Release(copy.id);
        return saved;
      }
      job = std::move(copy);
      return {};
    });
    if (!claimed || !job) return;

    // Runs without the thread lock: runLoopJob takes that lock itself, and a long loop would
    // otherwise keep new jobs from being queued.
    core::Status run = executeServerJob(ctx, id, *job);
    // Must come before the outcome is chosen: on shutdown waitLoopDone returns the context's
    // error, which would otherwise be recorded as the job's end.
    if (ctx->Done()) {
      // Shutting down: the job stays "running" in the record, as after the
      // end of the process, and the next recovery puts it back in the queue.
      release(job->id);
      return;
    }
    std::string outcome = "done";
    std::string text;
    if (!run) {
      if (run.error().Is(core::kCanceled)) {
        outcome = "cancelled";
      } else {
        outcome = "error";
        text = run.error().message();
      }
    }
    bool locked = false;
    (void)withSessionJobLock(id, [&](docs::FileStore& store) -> core::Status {
      locked = true;
      // TRY leaves only this inner lambda, so the Release below runs even when reading, completing
      // or saving fails.
      auto result = [&]() -> core::Status {
        docs::Session s = TRY(store.GetSession(ctx, id));
        TRY(s.CompleteJob(job->id, outcome, text));
        s.PruneFinishedJobs(kJobPruneAge);
        return store.SaveSession(ctx, s);
      }();
      runners.Release(job->id);
      return result;
    });
    if (!locked) runners.Release(job->id);
  }
}

// A kind added to isServerKind needs a branch here too, or its jobs end as "done" without having
// run.
core::Status App::executeServerJob(const core::ContextPtr& ctx, const std::string& id,
                                   const docs::Job& job) {
  std::string_view kind = core::TrimSpace(job.kind);
  if (kind == "loop") return runLoopJob(ctx, id, job);
  if (kind == "step") return runStepJob(ctx, id, job);
  return {};
}

core::Status App::runLoopJob(const core::ContextPtr& ctx, const std::string& id,
                             const docs::Job& job) {
  // The shared pointer keeps this service alive until the job ends, even if loopService() returns
  // another one meanwhile.
  auto service = loopService();
  auto store = docsStore();
  if (!service || !store) return core::Fail("no workspace selected");
  docs::Session record = TRY(store->GetSession(ctx, id));

  std::string goal = core::TrimSpaceCopy(job.text);
  if (!goal.empty()) {
    // Both sides are compared trimmed: job text " First goal " on a thread whose goal is "First
    // goal" appends no message. Otherwise record is replaced by the updated one, so the preflight
    // and the resume check see the new goal's message.
    if (goal != core::TrimSpace(record.goal)) {
      docs::Message m;
      m.role = "user";
      m.content = goal;
      m.at = core::TrimSpaceCopy(job.user_at);
      m.images = job.images;
      record = *TRY(store->AppendMessages(ctx, id, {m}, goal));
    }
  } else {
    goal = core::TrimSpaceCopy(record.goal);
  }
  if (goal.empty()) return core::Fail("loop goal is empty");

  std::string agent = core::TrimSpaceCopy(job.agent_id);
  if (agent.empty()) agent = record.agent_id;

  // A job that asks to resume skips the preflight. When the preflight blocks, the job's result is
  // that of the block hook, so it ends "done" if the hook succeeds; the hook gets a record read
  // anew under the lock, since the preflight ran without it.
  if (!job.resume) {
    LoopPreflight pf = TRY(preflightLoopSession(ctx, id, agent, record));
    if (pf.blocked) {
      LoopGate gate = loopGate();
      return withSessionJobLock(id, [&](docs::FileStore& s) -> core::Status {
        docs::Session fresh = TRY(s.GetSession(ctx, id));
        if (!gate.block) return {};
        return gate.block(ctx, fresh, pf.warning);
      });
    }
  }

  bool resume = job.resume || shouldResumeLoop(*service, *store, id, record);
  // The record is put back to "running" before the service starts, so this write cannot land on
  // top of the loop's own. Its result is ignored: failing to prepare the record does not stop the
  // resume. Failed and blocked steps become "running" but keep their summary, except the
  // "complete" step.
  if (resume) {
    (void)withSessionJobLock(id, [&](docs::FileStore& s) -> core::Status {
      docs::Session fresh = TRY(s.GetSession(ctx, id));
      docs::EnsureUserMessage(fresh);
      if (fresh.status == "failed" || fresh.status == "blocked") {
        fresh.status = "running";
        for (auto& step : fresh.steps) {
          if (step.status != "failed" && step.status != "blocked") continue;
          step.status = "running";
          if (step.name == "complete") step.summary = "Resuming loop…";
        }
        (void)s.SaveSession(ctx, fresh);
      }
      return {};
    });
    if (!service->StartResumeRun(id, goal, agent)) {
      return core::Fail("could not start loop for this session");
    }
  } else if (!service->StartRun(id, goal, agent)) {
    return core::Fail("a loop is already running for this session");
  }
  // The service runs the loop on its own, so the task waits here; otherwise it would claim the
  // next job while this loop still runs.
  return waitLoopDone(ctx, *service, id);
}

// Resumes when the service calls the "running" status stale, or when loop-progress.json holds more
// than blanks. A file that cannot be read counts as no progress, and the loop starts afresh.
bool App::shouldResumeLoop(loop::Service& service, docs::Store& store, const std::string& id,
                           const docs::Session& record) {
  if (service.IsStaleRunning(id, record.status)) return true;
  auto progress = store.ReadDoc(core::Context::Background(), id, "loop-progress.json");
  return progress && !core::TrimSpace(*progress).empty();
}

core::Status App::runStepJob(const core::ContextPtr& ctx, const std::string& id,
                             const docs::Job& job) {
  auto service = loopService();
  if (!service) return core::Fail("no workspace selected");
  std::string step = core::TrimSpaceCopy(job.step);
  if (step.empty()) step = "plan";
  auto result = service->RunStep(ctx, id, job.agent_id, step);
  if (!result) return core::Fail(result.error());
  return {};
}

// Returns success once the loop no longer runs, however it ended. If ctx ends first, only the wait
// is given up; the loop itself is not told to stop.
core::Status App::waitLoopDone(const core::ContextPtr& ctx, loop::Service& service,
                               const std::string& id) {
  auto poll = sessionTimings().loop_poll;
  for (;;) {
    if (ctx->WaitFor(poll)) return core::Fail(*ctx->Err());
    if (!service.IsRunning(id)) return {};
  }
}

core::Result<std::pair<docs::Job, docs::Session>> App::enqueueAndDrainLoopStep(
    const core::ContextPtr& ctx, const std::string& id, const docs::EnqueueJobInput& input) {
  if (!docsStore()) return core::Fail("no workspace selected");
  docs::Job job;
  docs::Session record;
  // The busy check and the enqueue share one hold of the lock, so no claim can start a job between
  // them. A running job of whatever kind refuses the call, chat included.
  TRY(withSessionJobLock(id, [&](docs::FileStore& store) -> core::Status {
    record = TRY(store.GetSession(ctx, id));
    for (const auto& j : record.jobs) {
      if (j.status == "running") return core::Fail(docs::ErrJobBusy);
    }
    job = *record.EnqueueJob(input);
    return store.SaveSession(ctx, record);
  }));
  // Started after the save, so the task finds the new job in the stored record. The returned
  // record is the state at enqueue time and may already be out of date.
  ensureSessionJobDrain(id);
  return std::pair{std::move(job), std::move(record)};
}

// The listing only supplies ids; each record is read again under its lock before it is changed.
// One thread that fails does not stop the others.
void App::recoverSessionJobQueues() {
  auto store = docsStore();
  if (!store) return;
  auto ctx = core::Context::Background();
  auto list = store->ListSessions(ctx);
  if (!list) return;
  for (const auto& listed_record : *list) {
    const docs::Session& listed = *listed_record;
    if (session_tasks_->stopping()) return;
    bool server_job = false;
    (void)withSessionJobLock(listed.id, [&](docs::FileStore& s) -> core::Status {
      docs::Session record = TRY(s.GetSession(ctx, listed.id));
      size_t before = countActive(record);
      RecoverJobQueue(record, /*prune=*/false);
      for (const auto& j : record.jobs) {
        if (docs::IsActiveJob(j) && isServerKind(j.kind)) server_job = true;
      }
      // A record where only chat jobs were requeued is left unsaved, which keeps its file
      // untouched.
      if (countActive(record) != before || server_job) (void)s.SaveSession(ctx, record);
      return {};
    });
    if (server_job) ensureSessionJobDrain(listed.id);
  }
}

}  // namespace quendaldesktop
