// Job routes of a thread's queue: list, enqueue, claim, drain, recover,
// cancel and complete. Every change holds the thread lock from the read of
// the record to the end of its save.
#include <set>

#include "internal/quendaldesktop/app.h"
#include "internal/quendaldesktop/docs/names.h"
#include "internal/quendaldesktop/docs/store.h"
#include "internal/quendaldesktop/handler_bodies.h"
#include "internal/quendaldesktop/jobdrain/drain.h"
#include "internal/quendaldesktop/jobdrain/job_runners.h"
#include "internal/quendaldesktop/reply/reply.h"
#include "internal/quendaldesktop/workspacescope/scope.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/httpserver/router.h"
#include "internal/shared/jsonutil/json.h"

namespace quendaldesktop {
namespace {

// An empty list is written as null, while activeJobs is written as an empty array; clients see
// both forms in one reply.
jsonutil::Json jobsOrNull(const docs::Session& record) {
  if (record.jobs.empty()) return jsonutil::Json(nullptr);
  return jsonutil::Encode(record.jobs);
}

jsonutil::Json jobOrNull(const std::optional<docs::Job>& job) {
  return job ? jsonutil::Encode(*job) : jsonutil::Json(nullptr);
}

// Tells the jobs that the drain runs from chat jobs, which a client claims. The kind is trimmed
// first, but the match is case-sensitive.
bool isServerKind(std::string_view kind) {
  kind = core::TrimSpace(kind);
  return kind == "loop" || kind == "step";
}

// Builds the whole answer of the list route. folderJobs is left out when there are none, so a
// client must treat a missing member as an empty list.
jsonutil::Json sessionJobs(const docs::Session& record, const docs::JobProof& proof) {
  return jsonutil::Object()  // members in byte order of their keys
      .Put("activeJobs", record.ActiveJobs())
      .PutOmitEmpty("folderJobs", docs::FolderJobsOf(record, proof))
      .Put("jobs", jobsOrNull(record))
      .Put("session", record);
}

}  // namespace

// Reads without the thread lock because it changes nothing. A failed read of the thread is
// answered with 404.
core::Result<App::Json> App::handleListSessionJobs(R& r, docs::FileStore& store) {
  auto record = store.GetSession(r.ctx(), httpserver::Param(r, "id"));
  if (!record) return FailWith(404, record.error());
  return sessionJobs(*record, store.JobProofs());
}

// Checks the whole request before taking the lock, so a refused one leaves the record untouched.
// The work under the lock uses the store that WithJobLock passes in, not the unnamed parameter.
// The drain is started after the lock call has returned.
core::Result<App::Json> App::handleEnqueueSessionJob(R& r, docs::FileStore&,
                                                     const Decoded<enqueueJobRequest>& decoded) {
  std::string id = httpserver::Param(r, "id");
  if (!decoded.status) return FailWith(400, "invalid json");
  const enqueueJobRequest& req = decoded.value;
  std::string kind = core::TrimSpaceCopy(req.kind);
  // A missing or blank kind means chat, so {"text":"x"} queues a chat job. The comparison below is
  // case-sensitive: " chat " passes after trimming, "Chat" is refused.
  if (kind.empty()) kind = "chat";
  if (kind != "chat" && kind != "loop" && kind != "step") {
    return FailWith(400, "invalid job kind");
  }
  std::string text = core::TrimSpaceCopy(req.text);
  // Images alone are enough for a chat job. Loop and step jobs may come without text; a step job
  // needs its step instead.
  if (kind == "chat" && text.empty() && req.images.empty()) {
    return FailWith(400, "text or images required");
  }
  if (kind == "step" && core::TrimSpace(req.step).empty()) {
    return FailWith(400, "step is required for step jobs");
  }
  // The code to answer with depends on how far the closure got: 404 while the thread is being
  // read, 500 once queueing or saving fails.
  int fail_code = 404;
  std::optional<docs::Job> job;
  docs::Session saved;
  auto st = drain_->WithJobLock(id, [&](docs::FileStore& store) -> core::Status {
    docs::Session s = TRY(store.GetSession(r.ctx(), id));
    // Starts from the request as sent and overwrites just the two fields cleaned above; step is
    // checked for being blank but passed on untrimmed.
    docs::EnqueueJobInput input = req;
    input.kind = kind;
    input.text = text;
    fail_code = 500;
    // EnqueueJob gives a pointer to the job in the record, so the job is copied out here, before s
    // is moved away below.
    job = *TRY(s.EnqueueJob(input, store.JobProofs()));
    TRY(store.SaveSession(r.ctx(), s));
    saved = std::move(s);
    return {};
  });
  if (!st) return FailWith(fail_code, st.error());
  // A job queued behind a running one waits for its turn.
  if (isServerKind(kind)) drain_->Ensure(id);
  return jsonutil::Object()  // members in byte order of their keys
      .Put("activeJobs", saved.ActiveJobs())
      .Put("job", *job)
      .Put("jobs", jobsOrNull(saved));
}

// Hands the next queued job to a client. Under one lock it recovers stale jobs, picks the next job
// that the kinds filter accepts, marks it as held by a client and saves. Having nothing to claim
// is a normal answer: 200 with a null job.
void App::handleClaimSessionJob(W& w, R& r) {
  std::string id = httpserver::Param(r, "id");
  std::string kinds = core::TrimSpaceCopy(r.Query("kinds"));
  // Decided from the raw parameter, not from the parsed set. With "?kinds=,%20," the text is not
  // blank but the set stays empty, so no job is accepted; without the parameter accept stays empty
  // and no filter applies.
  bool filtered = !kinds.empty();
  std::set<std::string, std::less<>> allowed;
  for (const auto& piece : core::Split(kinds, ",")) {
    std::string k = core::TrimSpaceCopy(piece);
    if (!k.empty()) allowed.insert(std::move(k));
  }
  std::function<bool(const docs::Job&)> accept;
  if (filtered) {
    accept = [&](const docs::Job& j) { return allowed.contains(core::TrimSpace(j.kind)); };
  }
  std::optional<docs::Job> claimed;
  auto st = drain_->WithJobLock(id, [&](docs::FileStore& store) -> core::Status {
    docs::Session s = TRY(store.GetSession(r.ctx(), id));
    const docs::JobProof proof = store.JobProofs();
    // Recovery has to come before the claim: a job still marked running from an earlier process
    // would otherwise block the queue as busy, when it can be requeued and claimed right here.
    drain_->runners().Recover(s, /*prune=*/true, proof);
    docs::Job* j = TRY(s.ClaimNextJobWhere(accept, proof));
    // Nothing claimed: the recovery stays unsaved until a later save.
    if (!j) return {};
    // Copied because j points into s; the copy is what outlives the closure and goes into the
    // reply.
    docs::Job copy = *j;
    // The hold is kept in the runners and not in the record, so a failed save must release it by
    // hand; otherwise the job would stay held for a client that was not given it.
    drain_->runners().Hold(copy.id, docs::JobHolder::kClient);
    if (auto saved = store.SaveSession(r.ctx(), s); !saved) {
      drain_->runners().Release(copy.id);
      return saved;
    }
    claimed = std::move(copy);
    return {};
  });
  if (!st) {
    // A running job gets its own code, so a client can tell "try again later" from a thread that
    // can't be read.
    if (st.error().Is(docs::ErrJobBusy)) {
      return writeErrCode(w, 409, "job_running", st.error().message());
    }
    return writeErr(w, 404, st.error());
  }
  writeJSON(w, 200, jsonutil::Object().Put("job", jobOrNull(claimed)));
}

// A blank status counts as "done", so a client may complete a job with an empty body. The change
// to the record is left to CompleteClientJob, which also reports the jobs still active afterwards.
core::Result<App::Json> App::handleCompleteSessionJob(R& r,
                                                      const Decoded<completeJobRequest>& decoded) {
  std::string id = httpserver::Param(r, "id");
  std::string job_id = httpserver::Param(r, "jobId");
  if (!decoded.status) return FailWith(400, "invalid json");
  const completeJobRequest& req = decoded.value;
  std::string status = core::TrimSpaceCopy(req.status);
  if (status.empty()) status = "done";
  auto end = drain_->CompleteClientJob(r.ctx(), id, job_id, status, req.error);
  if (!end) {
    const auto& e = end.error();
    // A job that is unknown or no longer running is the caller's mistake and gets 400; other
    // failures, such as a missing thread, get 404.
    return FailWith(e.Is(docs::ErrJobNotFound) || e.Is(docs::ErrJobNotRunning) ? 400 : 404, e);
  }
  return jsonutil::Object().Put("activeJobs", end->active).Put("job", end->job);
}

// Cancels one job that is still queued; a running one is refused by CancelQueuedJob, and the early
// return then skips the save.
void App::handleCancelSessionJob(W& w, R& r) {
  std::string id = httpserver::Param(r, "id");
  std::string job_id = httpserver::Param(r, "jobId");
  std::optional<docs::Job> cancelled;
  std::vector<docs::Job> active;
  auto st = drain_->WithJobLock(id, [&](docs::FileStore& store) -> core::Status {
    docs::Session s = TRY(store.GetSession(r.ctx(), id));
    // Copied out because the result points into s, which ends with the closure.
    cancelled = *TRY(s.CancelQueuedJob(job_id, store.JobProofs()));
    TRY(store.SaveSession(r.ctx(), s));
    active = s.ActiveJobs();
    return {};
  });
  if (!st) return writeErr(w, 400, st.error());
  writeJSON(w, 200, jsonutil::Object().Put("activeJobs", active).Put("job", *cancelled));
}

// Cancels whatever is queued and leaves a running job alone, so the reply may still list that one
// as active. With nothing queued it still saves and answers 200.
void App::handleCancelQueuedSessionJobs(W& w, R& r) {
  std::string id = httpserver::Param(r, "id");
  std::vector<docs::Job> active;
  auto st = drain_->WithJobLock(id, [&](docs::FileStore& store) -> core::Status {
    docs::Session s = TRY(store.GetSession(r.ctx(), id));
    s.CancelAllQueued(store.JobProofs());
    active = s.ActiveJobs();
    return store.SaveSession(r.ctx(), s);
  });
  if (!st) return writeErr(w, 404, st.error());
  writeJSON(w, 200, jsonutil::Object().Put("activeJobs", active));
}

// Runs the same recovery as a claim but takes no job, and saves the outcome. The active jobs are
// read after Recover, so requeued ones are listed and timed-out ones are gone.
void App::handleRecoverSessionJobs(W& w, R& r) {
  std::string id = httpserver::Param(r, "id");
  std::vector<docs::Job> active;
  auto st = drain_->WithJobLock(id, [&](docs::FileStore& store) -> core::Status {
    docs::Session s = TRY(store.GetSession(r.ctx(), id));
    drain_->runners().Recover(s, /*prune=*/true, store.JobProofs());
    active = s.ActiveJobs();
    return store.SaveSession(r.ctx(), s);
  });
  if (!st) return writeErr(w, 404, st.error());
  writeJSON(w, 200, jsonutil::Object().Put("activeJobs", active));
}

// Recovers with prune off, unlike the claim and recover routes, then starts the drain. The answer
// is 202 because the jobs run after the reply; activeJobs shows them as they stood before the
// drain was started.
core::Result<Reply> App::handleDrainSessionJobs(R& r, docs::FileStore&) {
  std::string id = httpserver::Param(r, "id");
  std::vector<docs::Job> active;
  auto st = drain_->WithJobLock(id, [&](docs::FileStore& store) -> core::Status {
    docs::Session s = TRY(store.GetSession(r.ctx(), id));
    drain_->runners().Recover(s, /*prune=*/false, store.JobProofs());
    (void)store.SaveSession(r.ctx(), s);
    active = s.ActiveJobs();
    return {};
  });
  if (!st) return FailWith(404, st.error());
  drain_->Ensure(id);
  return Reply{202, jsonutil::Object().Put("activeJobs", active)};
}

// The user's answer to the question about a job that came with the folder
// ("Run it?"): the job the question named becomes this program's, queued,
// and runs like any other (a loop or step job on the thread's drain, a chat
// job by the page that asked). 409 "job_changed" with the thread's jobs as
// they are now when the record no longer holds that job as asked about.
core::Result<Reply> App::handleAdoptSessionJob(R& r, docs::FileStore&,
                                               const ConfirmKeyRequest& body) {
  std::string id = httpserver::Param(r, "id");
  std::string job_id = httpserver::Param(r, "jobId");
  std::optional<docs::Job> adopted;
  // now and proof live outside the closure because the 409 answer needs them: when AdoptJob
  // refuses, the closure returns early with both already set, and the reply lists the jobs as read
  // under the lock.
  docs::Session now;
  docs::JobProof proof;
  auto st = drain_->WithJobLock(id, [&](docs::FileStore& store) -> core::Status {
    now = TRY(store.GetSession(r.ctx(), id));
    proof = store.JobProofs();
    // The confirm key ties the answer to the job as the question showed it; a mismatch comes back
    // as ErrJobChanged and nothing is saved.
    adopted = *TRY(now.AdoptJob(job_id, body.confirm_key, proof));
    return store.SaveSession(r.ctx(), now);
  });
  if (!st) {
    if (st.error().Is(docs::ErrJobChanged)) {
      return Reply{409, jsonutil::Object()
                            .Put("activeJobs", now.ActiveJobs())
                            .Put("code", "job_changed")
                            .Put("error", st.error().message())
                            .Put("folderJobs", docs::FolderJobsOf(now, proof))};
    }
    if (st.error().Is(docs::ErrJobNotFound)) return FailWith(404, st.error());
    // Gone since the route looked (deleted in another window): said in a
    // sentence, naming no folder.
    if (st.error().Is(core::kNotExist)) return FailWith(404, "thread not found");
    return FailWith(400, st.error());
  }
  // An adopted chat job stays queued here, since the page that asked has to claim it.
  if (isServerKind(adopted->kind)) drain_->Ensure(id);
  // folderJobs is put even when empty, unlike in the list route, so the page can see that no
  // question is left.
  return jsonutil::Object()  // members in byte order of their keys
      .Put("activeJobs", now.ActiveJobs())
      .Put("folderJobs", docs::FolderJobsOf(now, proof))
      .Put("job", *adopted);
}

}  // namespace quendaldesktop
