#include "internal/quendaldesktop/jobdrain/drain.h"

#include <algorithm>

#include "internal/quendaldesktop/agentrun/run.h"
#include "internal/quendaldesktop/docs/names.h"
#include "internal/quendaldesktop/docs/store.h"
#include "internal/quendaldesktop/jobdrain/job_runners.h"
#include "internal/quendaldesktop/loop/service.h"
#include "internal/shared/core/filestamp.h"
#include "internal/shared/core/strings.h"

namespace quendaldesktop::jobdrain {
namespace {

bool isServerKind(std::string_view kind) {
  kind = core::TrimSpace(kind);
  return kind == "loop" || kind == "step";
}

size_t countActive(const docs::Session& s) {
  size_t n = 0;
  for (const auto& j : s.jobs) n += docs::IsActiveJob(j) ? 1 : 0;
  return n;
}

// Whether the record holds a queued or running server job of ours.
bool hasOwnServerJob(const docs::Session& s, const docs::JobProof& proof) {
  for (const auto& j : s.jobs) {
    if (docs::IsActiveJob(j) && isServerKind(j.kind) && proof.Ours(s, j)) return true;
  }
  return false;
}

}  // namespace

JobDrain::JobDrain(Deps deps)
    : threads_(std::move(deps.threads)),
      runners_(std::move(deps.runners)),
      gate_(std::move(deps.gate)),
      loop_poll_(deps.loop_poll),
      recovery_delay_(deps.recovery_delay) {}

JobDrain::~JobDrain() { Shutdown(); }

void JobDrain::Shutdown() { tasks_.Shutdown(); }

bool JobDrain::Alive(const std::string& id) { return tasks_.Alive(core::TrimSpaceCopy(id)); }

core::Status JobDrain::WithJobLock(const std::string& id,
                                   const std::function<core::Status(docs::FileStore&)>& fn) {
  auto store = threads_().docs;
  if (!store) return core::Fail("no workspace selected");
  // An id that can never name a thread gets no lock of its own.
  TRY(docs::ValidateSessionID(id));
  std::lock_guard lock(docs::SessionJobLock(id));
  return fn(*store);
}

core::Result<JobDrain::JobEnd> JobDrain::CompleteClientJob(const core::ContextPtr& ctx,
                                                           const std::string& id,
                                                           const std::string& job_id,
                                                           const std::string& status,
                                                           const std::string& error) {
  return endClientJob(ctx, id, job_id, status, error, /*only_held=*/false);
}

core::Result<bool> JobDrain::BeginClientTurn(const std::string& id, const std::string& job_id) {
  bool begun = false;
  TRY(WithJobLock(core::TrimSpaceCopy(id), [&](docs::FileStore&) -> core::Status {
    begun = runners_->BeginClientTurn(core::TrimSpaceCopy(job_id));
    return {};
  }));
  return begun;
}

bool JobDrain::EndAbandonedClientJob(const std::string& id, const std::string& job_id,
                                     const std::string& status, const std::string& error) {
  std::string trimmed_id = core::TrimSpaceCopy(id);
  std::string trimmed_job = core::TrimSpaceCopy(job_id);
  if (trimmed_id.empty() || trimmed_job.empty()) return false;
  // The request's context has ended with its client: the store works on a
  // context of its own.
  auto end = endClientJob(core::Context::Background(), trimmed_id, trimmed_job, status, error,
                          /*only_held=*/true);
  return end && end->ended;
}

core::Result<JobDrain::JobEnd> JobDrain::endClientJob(const core::ContextPtr& ctx,
                                                      const std::string& id,
                                                      const std::string& job_id,
                                                      const std::string& status,
                                                      const std::string& error, bool only_held) {
  JobEnd end;
  bool server_queued = false;
  bool locked = false;
  auto st = WithJobLock(id, [&](docs::FileStore& store) -> core::Status {
    locked = true;
    // Holds change only under this lock, so the test stays true until the
    // save.
    if (only_held && runners_->Holder(job_id) != docs::JobHolder::kClient) return {};
    auto result = [&]() -> core::Status {
      docs::Session s = TRY(store.GetSession(ctx, id));
      const docs::JobProof proof = store.JobProofs();
      auto completed = s.CompleteJob(job_id, status, error, proof);
      if (!completed) {
        // The record no longer shows it running (an older copy was put
        // back): what this process's client ran stays ended.
        if (runners_->Holder(job_id) == docs::JobHolder::kClient) {
          proof.EndedHere(id, job_id, status.empty() ? "done" : status);
        }
        return std::unexpected(completed.error());
      }
      end.job = **completed;
      s.PruneFinishedJobs(kJobPruneAge);
      TRY(store.SaveSession(ctx, s));
      end.active = s.ActiveJobs();
      end.ended = true;
      server_queued = hasOwnServerJob(s, proof);
      return {};
    }();
    // The client's hold ends whatever happened (the drain task ends its own).
    runners_->ReleaseClient(job_id);
    return result;
  });
  if (!locked && !only_held) runners_->ReleaseClient(job_id);
  if (!st) return std::unexpected(st.error());
  if (server_queued) Ensure(id);
  return end;
}

void JobDrain::Ensure(const std::string& id) {
  std::string key = core::TrimSpaceCopy(id);
  if (key.empty()) return;
  tasks_.Start(key, [this, key](const core::ContextPtr& ctx) { drain(ctx, key); });
}

void JobDrain::drain(const core::ContextPtr& ctx, const std::string& id) {
  JobRunners& runners = *runners_;
  // Ends the drain task's hold under the thread lock when the thread is
  // still reachable, else directly.
  auto release = [&](const std::string& job_id) {
    bool locked = false;
    (void)WithJobLock(id, [&](docs::FileStore&) -> core::Status {
      locked = true;
      runners.Release(job_id);
      return {};
    });
    if (!locked) runners.Release(job_id);
  };
  while (!ctx->Done()) {
    std::optional<docs::Job> job;
    auto claimed = WithJobLock(id, [&](docs::FileStore& store) -> core::Status {
      docs::Session s = TRY(store.GetSession(ctx, id));
      const docs::JobProof proof = store.JobProofs();
      runners.Recover(s, /*prune=*/true, proof);
      docs::Job* j =
          TRY(s.ClaimNextJobWhere([](const docs::Job& c) { return isServerKind(c.kind); }, proof));
      if (!j) return {};
      docs::Job copy = *j;
      runners.Hold(copy.id, docs::JobHolder::kDrain);
      if (auto saved = store.SaveSession(ctx, s); !saved) {
        runners.Release(copy.id);
        return saved;
      }
      job = std::move(copy);
      return {};
    });
    if (!claimed || !job) return;

    core::Status run = execute(ctx, id, *job);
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
    (void)WithJobLock(id, [&](docs::FileStore& store) -> core::Status {
      locked = true;
      auto result = [&]() -> core::Status {
        const docs::JobProof proof = store.JobProofs();
        auto s = store.GetSession(ctx, id);
        core::Result<docs::Job*> completed =
            s ? s->CompleteJob(job->id, outcome, text, proof)
              : core::Result<docs::Job*>(std::unexpected(s.error()));
        if (!completed) {
          // The job ran here to its end whatever the record says now (an
          // older copy put back, the thread gone): it never runs again.
          proof.EndedHere(id, job->id, outcome);
          return std::unexpected(completed.error());
        }
        s->PruneFinishedJobs(kJobPruneAge);
        return store.SaveSession(ctx, *s);
      }();
      runners.Release(job->id);
      return result;
    });
    if (!locked) runners.Release(job->id);
  }
}

core::Status JobDrain::execute(const core::ContextPtr& ctx, const std::string& id,
                               const docs::Job& job) {
  std::string_view kind = core::TrimSpace(job.kind);
  if (kind == "loop") return runLoopJob(ctx, id, job);
  if (kind == "step") return runStepJob(ctx, id, job);
  return {};
}

core::Status JobDrain::runLoopJob(const core::ContextPtr& ctx, const std::string& id,
                                  const docs::Job& job) {
  auto service = threads_().loop;
  auto store = threads_().docs;
  if (!service || !store) return core::Fail("no workspace selected");
  docs::Session record = TRY(store->GetSession(ctx, id));

  std::string goal = core::TrimSpaceCopy(job.text);
  if (!goal.empty()) {
    if (goal != core::TrimSpace(record.goal)) {
      docs::Message m;
      m.role = "user";
      m.content = goal;
      m.at = core::TrimSpaceCopy(job.user_at);
      m.images = job.images;
      record = *TRY(store->AppendMessages(ctx, id, {m}, goal));
    }
  } else {
    // A job without text runs the goal its proof covers: one edited in the
    // record since it was claimed (a pull) waits for the user's word.
    const auto it = std::find_if(record.jobs.begin(), record.jobs.end(),
                                 [&](const docs::Job& j) { return j.id == job.id; });
    if (it == record.jobs.end() || !store->JobProofs().Ours(record, *it)) {
      return core::Fail(
          "the thread's goal is not the one this job was queued for; queue the run again to run "
          "the goal as it is now");
    }
    goal = core::TrimSpaceCopy(record.goal);
  }
  if (goal.empty()) return core::Fail("loop goal is empty");

  std::string agent = core::TrimSpaceCopy(job.agent_id);
  if (agent.empty()) agent = record.agent_id;

  if (!job.resume) {
    LoopPreflight pf;
    if (gate_.preflight) pf = TRY(gate_.preflight(ctx, id, agent, record));
    if (pf.blocked) {
      return WithJobLock(id, [&](docs::FileStore& s) -> core::Status {
        docs::Session fresh = TRY(s.GetSession(ctx, id));
        if (!gate_.block) return {};
        return gate_.block(ctx, fresh, pf.warning);
      });
    }
  }

  bool resume = job.resume || shouldResumeLoop(*service, *store, id, record);
  if (resume) {
    (void)WithJobLock(id, [&](docs::FileStore& s) -> core::Status {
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
  return waitLoopDone(ctx, *service, id);
}

bool JobDrain::shouldResumeLoop(loop::Service& service, docs::Store& store, const std::string& id,
                                const docs::Session& record) {
  if (service.IsStaleRunning(id, record.status)) return true;
  return agentrun::HasSavedProgress(core::Context::Background(), &store, id);
}

core::Status JobDrain::runStepJob(const core::ContextPtr& ctx, const std::string& id,
                                  const docs::Job& job) {
  auto service = threads_().loop;
  if (!service) return core::Fail("no workspace selected");
  std::string step = core::TrimSpaceCopy(job.step);
  if (step.empty()) step = "plan";
  auto result = service->RunStep(ctx, id, job.agent_id, step);
  if (!result) return core::Fail(result.error());
  return {};
}

core::Status JobDrain::waitLoopDone(const core::ContextPtr& ctx, loop::Service& service,
                                    const std::string& id) {
  const auto poll = loop_poll_;
  for (;;) {
    if (ctx->WaitFor(poll)) return core::Fail(*ctx->Err());
    if (!service.IsRunning(id)) return {};
  }
}

core::Result<std::pair<docs::Job, docs::Session>> JobDrain::EnqueueLoopStep(
    const core::ContextPtr& ctx, const std::string& id, const docs::EnqueueJobInput& input) {
  if (!threads_().docs) return core::Fail("no workspace selected");
  docs::Job job;
  docs::Session record;
  TRY(WithJobLock(id, [&](docs::FileStore& store) -> core::Status {
    record = TRY(store.GetSession(ctx, id));
    const docs::JobProof proof = store.JobProofs();
    for (const auto& j : record.jobs) {
      if (j.status != "running") continue;
      const auto origin = proof.Of(record, j);
      if (origin == docs::JobProof::Origin::kOurs || origin == docs::JobProof::Origin::kElsewhere) {
        return core::Fail(docs::ErrJobBusy);
      }
    }
    job = *TRY(record.EnqueueJob(input, proof));
    return store.SaveSession(ctx, record);
  }));
  Ensure(id);
  return std::pair{std::move(job), std::move(record)};
}

void JobDrain::RecoverQueues() {
  auto store = threads_().docs;
  if (!store) return;
  // Nothing is read as the workspace opens: a little later the task takes
  // the threads with jobs queued or running from the list reply (the first
  // list, if the page asked for one meanwhile, or one made now), so that
  // every record is read once, by the list. Only the threads there as the
  // workspace opened: one made since is its maker's (this process's routes
  // start its drain), however late the task runs.
  const int64_t opened = core::StampClock();
  tasks_.Go([this, store, opened](const core::ContextPtr& ctx) {
    if (ctx->WaitFor(recovery_delay_)) return;
    // Another workspace opened meanwhile, and recovers its own.
    if (threads_().docs != store) return;
    auto ids = store->ListSessionIDsWithActiveJobs(ctx);
    if (!ids) return;
    std::erase_if(*ids, [&](const std::string& id) { return store->MadeSince(id, opened); });
    recoverAll(*ids);
  });
}

void JobDrain::recoverAll(const std::vector<std::string>& ids) {
  auto ctx = core::Context::Background();
  for (const auto& id : ids) {
    if (tasks_.stopping()) return;
    bool server_job = false;
    (void)WithJobLock(id, [&](docs::FileStore& s) -> core::Status {
      docs::Session record = TRY(s.GetSession(ctx, id));
      // Only the program's own jobs: one that came with the folder is never
      // started, and its record is not written.
      const docs::JobProof proof = s.JobProofs();
      size_t before = countActive(record);
      runners_->Recover(record, /*prune=*/false, proof);
      server_job = hasOwnServerJob(record, proof);
      if (countActive(record) != before || server_job) (void)s.SaveSession(ctx, record);
      return {};
    });
    if (server_job) Ensure(id);
  }
}

}  // namespace quendaldesktop::jobdrain
