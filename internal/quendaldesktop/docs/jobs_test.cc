#include <gtest/gtest.h>

#include <functional>

#include "internal/quendaldesktop/docs/session.h"
#include "internal/shared/core/timefmt.h"
#include "internal/shared/jsonutil/json.h"

namespace docs {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

std::string Ago(core::Nanos d) {
  return core::FormatRFC3339(
      core::Now() - std::chrono::duration_cast<core::SystemTime::duration>(d), true);
}

constexpr std::string_view kOld = "2000-01-01T00:00:00Z";

// The proofs of the program's own jobs in one folder; the jobs of the
// fixtures below are all its own.
const JobProof& Proof() {
  static const JobProof proof(
      provenance::Proofs(provenance::Key::Ephemeral(), provenance::Folder{1, 2}));
  return proof;
}

Job J(std::string id, std::string kind, std::string status, std::string started = "",
      std::string ended = "") {
  Job j;
  j.id = std::move(id);
  j.kind = std::move(kind);
  j.status = std::move(status);
  j.created_at = std::string(kOld);
  j.started_at = std::move(started);
  j.ended_at = std::move(ended);
  return j;
}

Session Thread(std::string id) {
  Session s;
  s.id = std::move(id);
  return s;
}

Session With(std::vector<Job> jobs) {
  Session s;
  s.id = "t";
  s.updated_at = std::string(kOld);
  s.jobs = std::move(jobs);
  for (auto& j : s.jobs) EXPECT_TRUE(Proof().Prove(s, j));
  return s;
}

std::string Statuses(const Session& s) {
  std::string out;
  for (const auto& j : s.jobs) out += (out.empty() ? "" : " ") + j.id + ":" + j.status;
  return out;
}

TEST(JobQueue, EnqueueTrimsDefaultsAndCopies) {
  Session s = With({});
  std::vector<std::string> images = {"a.png"};
  Job* j = *s.EnqueueJob({.kind = "  ",
                          .text = "  hi  ",
                          .mode = " ask ",
                          .agent_id = " a1 ",
                          .images = images,
                          .user_at = " "},
                         Proof());
  images[0] = "changed";
  ASSERT_NE(j, nullptr);
  EXPECT_EQ(j->kind, "chat");
  EXPECT_EQ(j->status, "queued");
  EXPECT_EQ(j->text, "hi");
  EXPECT_EQ(j->mode, "ask");
  EXPECT_EQ(j->agent_id, "a1");
  EXPECT_EQ(j->images, std::vector<std::string>{"a.png"});
  EXPECT_FALSE(j->user_at.empty());
  EXPECT_EQ(j->user_at, j->created_at);
  EXPECT_EQ(j->id.size(), 36u);
  EXPECT_NE(s.updated_at, kOld);
  // Unknown kinds are stored as given (the routes check kinds); order kept.
  EXPECT_TRUE(
      s.EnqueueJob({.kind = "Loop", .user_at = "2024-01-01T00:00:00Z", .resume = true}, Proof()));
  ASSERT_EQ(s.jobs.size(), 2u);
  EXPECT_EQ(s.jobs[1].kind, "Loop");
  EXPECT_EQ(s.jobs[1].user_at, "2024-01-01T00:00:00Z");
  EXPECT_TRUE(s.jobs[1].resume);
}

// Every transition of the state machine, from a fixed queue.
TEST(JobQueue, StateMachine) {
  struct Case {
    std::string name;
    std::vector<Job> jobs;
    std::function<core::Result<Job*>(Session&)> op;
    std::string want_err;     // the error text, "" for success
    std::string want_id;      // the job given back ("" for none)
    std::string want_states;  // the whole queue afterwards
    bool touched;             // updatedAt changed
  };
  auto claim_any = [](Session& s) { return s.ClaimNextJobWhere(nullptr, Proof()); };
  auto claim_loop = [](Session& s) {
    return s.ClaimNextJobWhere([](const Job& j) { return j.kind == "loop"; }, Proof());
  };
  auto complete = [](std::string id, std::string st) {
    return [=](Session& s) { return s.CompleteJob(id, st, "", Proof()); };
  };
  auto cancel = [](std::string id) {
    return [=](Session& s) { return s.CancelQueuedJob(id, Proof()); };
  };
  std::vector<Case> cases = {
      {"claim first queued",
       {J("1", "chat", "done"), J("2", "chat", "queued"), J("3", "loop", "queued")},
       claim_any,
       "",
       "2",
       "1:done 2:running 3:queued",
       true},
      {"claim busy",
       {J("1", "chat", "running", Ago(seconds(1))), J("2", "loop", "queued")},
       claim_any,
       "a job is already running for this session",
       "",
       "1:running 2:queued",
       false},
      {"claim filter skips chat",
       {J("1", "chat", "queued"), J("2", "loop", "queued")},
       claim_loop,
       "",
       "2",
       "1:queued 2:running",
       true},
      {"claim filter admits none",
       {J("1", "chat", "queued")},
       claim_loop,
       "",
       "",
       "1:queued",
       false},
      {"complete done",
       {J("1", "chat", "running", Ago(seconds(1)))},
       complete("1", "done"),
       "",
       "1",
       "1:done",
       true},
      {"complete blank is done",
       {J("1", "chat", "running", Ago(seconds(1)))},
       complete(" 1 ", "  "),
       "",
       "1",
       "1:done",
       true},
      {"complete cancelled",
       {J("1", "chat", "running", Ago(seconds(1)))},
       complete("1", "cancelled"),
       "",
       "1",
       "1:cancelled",
       true},
      {"complete unknown status is error",
       {J("1", "chat", "running", Ago(seconds(1)))},
       complete("1", "failed"),
       "",
       "1",
       "1:error",
       true},
      {"complete queued",
       {J("1", "chat", "queued")},
       complete("1", "done"),
       "job is not running",
       "",
       "1:queued",
       false},
      {"complete unknown id",
       {J("1", "chat", "running")},
       complete("2", "done"),
       "job not found",
       "",
       "1:running",
       false},
      {"complete looks at first id only",
       {J("1", "chat", "done"), J("1", "chat", "running")},
       complete("1", "done"),
       "job is not running",
       "",
       "1:done 1:running",
       false},
      {"cancel queued",
       {J("1", "chat", "queued"), J("2", "chat", "queued")},
       cancel(" 2 "),
       "",
       "2",
       "1:queued 2:cancelled",
       true},
      {"cancel running",
       {J("1", "chat", "running")},
       cancel("1"),
       "job is not queued",
       "",
       "1:running",
       false},
      {"cancel unknown", {}, cancel("x"), "job not found", "", "", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session s = With(c.jobs);
    auto r = c.op(s);
    if (c.want_err.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      if (c.want_id.empty()) {
        EXPECT_EQ(*r, nullptr);
      } else {
        ASSERT_NE(*r, nullptr);
        EXPECT_EQ((*r)->id, c.want_id);
        // The job given back is the element of the record, not a copy.
        EXPECT_TRUE(*r >= s.jobs.data() && *r < s.jobs.data() + s.jobs.size());
      }
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.want_err);
    }
    EXPECT_EQ(Statuses(s), c.want_states);
    EXPECT_EQ(s.updated_at != kOld, c.touched);
  }
}

TEST(JobQueue, ClaimAndCompleteStamps) {
  Session s = With({J("1", "step", "queued")});
  Job* j =
      s.ClaimNextJobWhere([](const Job& copy) { return copy.kind == "step"; }, Proof()).value();
  ASSERT_NE(j, nullptr);
  EXPECT_FALSE(j->started_at.empty());
  std::string started = j->started_at;
  j = s.CompleteJob("1", "error", "  boom  ", Proof()).value();
  EXPECT_EQ(j->error, "boom");
  EXPECT_EQ(j->started_at, started);
  EXPECT_FALSE(j->ended_at.empty());
  // Done clears an earlier error text.
  Session t = With({J("2", "chat", "running")});
  t.jobs[0].error = "old";
  EXPECT_EQ(t.CompleteJob("2", "done", "", Proof()).value()->error, "");
}

TEST(JobQueue, CancelAllLeavesRunning) {
  Session s = With({J("1", "chat", "running"), J("2", "chat", "queued"), J("3", "loop", "queued"),
                    J("4", "chat", "done")});
  EXPECT_EQ(s.CancelAllQueued(Proof()), 2);
  EXPECT_EQ(Statuses(s), "1:running 2:cancelled 3:cancelled 4:done");
  EXPECT_EQ(s.jobs[1].ended_at, s.jobs[2].ended_at);
  EXPECT_EQ(s.jobs[1].ended_at, s.updated_at);
  Session none = With({J("1", "chat", "running")});
  EXPECT_EQ(none.CancelAllQueued(Proof()), 0);
  EXPECT_EQ(none.updated_at, kOld);
}

TEST(JobQueue, Recovery) {
  auto holder = [](JobHolder h) { return [h](const Job&) { return h; }; };
  struct Case {
    std::string name;
    std::string started;
    JobHolder held;
    std::string after_abandoned;  // status after RecoverAbandonedRunning(20m)
    std::string after_stale;      // status after RecoverStaleRunning(5m) alone
  };
  std::vector<Case> cases = {
      {"21 minutes, nobody", Ago(minutes(21)), JobHolder::kNone, "error", "queued"},
      {"19 minutes, nobody", Ago(minutes(19)), JobHolder::kNone, "running", "queued"},
      {"just started, nobody", Ago(seconds(0)), JobHolder::kNone, "running", "running"},
      {"no start, nobody", "", JobHolder::kNone, "running", "queued"},
      {"unreadable start", "yesterday", JobHolder::kNone, "running", "queued"},
      {"an hour, drain", Ago(minutes(60)), JobHolder::kDrain, "running", "running"},
      {"21 minutes, client", Ago(minutes(21)), JobHolder::kClient, "error", "running"},
      {"10 seconds, client", Ago(seconds(10)), JobHolder::kClient, "running", "running"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session a = With({J("1", "chat", "running", c.started)});
    int n = a.RecoverAbandonedRunning(minutes(20), holder(c.held), Proof());
    EXPECT_EQ(a.jobs[0].status, c.after_abandoned);
    EXPECT_EQ(n, c.after_abandoned == "error" ? 1 : 0);
    EXPECT_EQ(a.updated_at != kOld, n == 1);
    if (c.after_abandoned == "error") {
      EXPECT_EQ(a.jobs[0].error, "job timed out (no response from runner)");
      EXPECT_EQ(a.jobs[0].started_at, "");
      EXPECT_FALSE(a.jobs[0].ended_at.empty());
    }
    Session b = With({J("1", "chat", "running", c.started, "2001-01-01T00:00:00Z")});
    b.jobs[0].error = "kept";
    // Five minutes (not the usual 3 s): "just started" must not go stale on
    // a busy machine while the table is worked through.
    b.RecoverStaleRunning(minutes(5), holder(c.held), Proof());
    EXPECT_EQ(b.jobs[0].status, c.after_stale);
    if (c.after_stale == "queued") {
      EXPECT_EQ(b.jobs[0].started_at, "");
      EXPECT_EQ(b.jobs[0].error, "kept");
      EXPECT_EQ(b.jobs[0].ended_at, "2001-01-01T00:00:00Z");
      EXPECT_NE(b.updated_at, kOld);
    } else {
      EXPECT_EQ(b.updated_at, kOld);
    }
  }
  // Zero limits take the defaults (20 minutes, 3 seconds).
  Session d = With(
      {J("1", "chat", "running", Ago(minutes(19))), J("2", "chat", "running", Ago(seconds(10)))});
  EXPECT_EQ(d.RecoverAbandonedRunning(std::chrono::nanoseconds(0), nullptr, Proof()), 0);
  d.jobs.erase(d.jobs.begin());
  d.RecoverStaleRunning(std::chrono::nanoseconds(0), holder(JobHolder::kNone), Proof());
  EXPECT_EQ(d.jobs[0].status, "queued");
}

TEST(JobQueue, PruneKeepsActiveAndUnreadable) {
  Session s = With({
      J("old-done", "chat", "done", "", Ago(minutes(31))),
      J("new-done", "chat", "done", "", Ago(minutes(29))),
      J("cancel-no-end", "chat", "cancelled"),
      J("queued-old", "chat", "queued", "", Ago(minutes(600))),
      J("running-old", "loop", "running", Ago(minutes(600)), Ago(minutes(600))),
      J("old-error", "step", "error", "", Ago(minutes(45))),
      J("bad-end", "chat", "error", "", "garbage"),
  });
  s.PruneFinishedJobs(std::chrono::nanoseconds(0));
  EXPECT_EQ(s.jobs.size(), 7u);
  EXPECT_EQ(s.updated_at, kOld);
  s.PruneFinishedJobs(minutes(30));
  EXPECT_EQ(Statuses(s),
            "new-done:done cancel-no-end:cancelled queued-old:queued running-old:running "
            "bad-end:error");
  EXPECT_NE(s.updated_at, kOld);
  Session same = With({J("1", "chat", "done", "", Ago(minutes(1)))});
  same.PruneFinishedJobs(minutes(30));
  EXPECT_EQ(same.updated_at, kOld);
}

TEST(JobQueue, RequeuedJobKeepsItsPlace) {
  Session s = With({J("1", "chat", "running", Ago(minutes(1))), J("2", "chat", "queued")});
  s.RecoverStaleRunning(
      seconds(3), [](const Job&) { return JobHolder::kNone; }, Proof());
  EXPECT_EQ(s.ClaimNextJobWhere(nullptr, Proof()).value()->id, "1");
  auto active = s.ActiveJobs();
  ASSERT_EQ(active.size(), 2u);
  EXPECT_EQ(active[0].id, "1");
  EXPECT_EQ(active[1].status, "queued");
}

// A job the program did not queue in this thread of this folder, as it
// stands, is never claimed, requeued or failed, and holds up nothing; it is
// listed for the question, and runs once the user's answer names it.
TEST(JobQueue, AJobThatCameWithTheFolderIsLeftAsItIsUntilTheUserAnswers) {
  const JobProof elsewhere(
      provenance::Proofs(provenance::Key::Ephemeral(), provenance::Folder{1, 3}));
  struct Case {
    std::string name;
    std::function<void(Job&)> make;  // applied to a queued job "f" of the thread "t"
  };
  const std::vector<Case> cases = {
      {"no proof", [](Job& j) { j.proof.clear(); }},
      {"a proof of another folder", [&](Job& j) { EXPECT_TRUE(elsewhere.Prove(Thread("t"), j)); }},
      {"a proof of another thread", [](Job& j) { EXPECT_TRUE(Proof().Prove(Thread("other"), j)); }},
      {"another text than proved", [](Job& j) { j.text = "Tidy the README"; }},
      {"another agent than proved", [](Job& j) { j.agent_id = "theirs"; }},
      {"a finished job made queued",
       [](Job& j) {
         j.status = "done";
         EXPECT_TRUE(Proof().Prove(Thread("t"), j));
         j.status = "queued";
       }},
      {"a proof of a made-up text", [](Job& j) { j.proof = std::string(64, 'a'); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::string status : {"queued", "running"}) {
      SCOPED_TRACE(status);
      Session s = With({J("f", "loop", "queued", Ago(minutes(30))), J("own", "loop", "queued")});
      c.make(s.jobs[0]);
      s.jobs[0].status = status;
      const Session before = s;
      auto unchanged = [&] {
        EXPECT_EQ(jsonutil::Marshal(ToJson(s)), jsonutil::Marshal(ToJson(before)));
      };

      s.RecoverAbandonedRunning(minutes(20), nullptr, Proof());
      s.RecoverStaleRunning(seconds(3), nullptr, Proof());
      unchanged();
      auto done = s.CompleteJob("f", "done", "", Proof());
      ASSERT_FALSE(done);
      EXPECT_TRUE(done.error().Is(ErrJobNotRunning));
      unchanged();
      auto jobs = s.JobsFromFolder(Proof());
      ASSERT_EQ(jobs.size(), 1u);
      EXPECT_EQ(jobs[0].id, "f");

      // The queue goes on with the program's own jobs: a job of the folder
      // that says it runs holds up nothing.
      Session claimed = s;
      auto next = claimed.ClaimNextJobWhere(nullptr, Proof());
      ASSERT_TRUE(next) << next.error().message();
      ASSERT_NE(*next, nullptr);
      EXPECT_EQ((*next)->id, "own");
      EXPECT_EQ(claimed.jobs[0].status, status);

      // An answer to another question, or to one about the job as it was
      // before, changes nothing.
      const std::string key = JobProof::QuestionKey(s, s.jobs[0]);
      Job other_text = s.jobs[0];
      other_text.text += " and more";
      for (const std::string& wrong : {std::string(), JobProof::QuestionKey(s, other_text),
                                       JobProof::QuestionKey(Thread("x"), s.jobs[0])}) {
        auto refused = s.AdoptJob("f", wrong, Proof());
        ASSERT_FALSE(refused);
        EXPECT_TRUE(refused.error().Is(ErrJobChanged));
        unchanged();
      }
      // The answer to the question that named it: queued, the program's own.
      Job* adopted = s.AdoptJob(" f ", key, Proof()).value();
      EXPECT_EQ(adopted->status, "queued");
      EXPECT_EQ(adopted->started_at, "");
      EXPECT_TRUE(Proof().Ours(s, *adopted));
      EXPECT_TRUE(s.JobsFromFolder(Proof()).empty());
      EXPECT_EQ(s.ClaimNextJobWhere(nullptr, Proof()).value()->id, "f");
      // Asked about again, it is no longer one that came with the folder.
      EXPECT_TRUE(s.AdoptJob("f", key, Proof()).error().Is(ErrJobChanged));
    }
  }
}

TEST(JobQueue, TheUserMayCancelAJobThatCameWithTheFolderWhateverItSays) {
  Session s = With({J("f", "chat", "running", Ago(seconds(1))), J("g", "chat", "queued")});
  for (auto& j : s.jobs) j.proof.clear();
  EXPECT_EQ(s.CancelQueuedJob("f", Proof()).value()->status, "cancelled");
  EXPECT_EQ(s.CancelAllQueued(Proof()), 1);
  EXPECT_EQ(Statuses(s), "f:cancelled g:cancelled");
  // A running job of the program's own is still ended only by its runner.
  Session own = With({J("r", "chat", "running", Ago(seconds(1)))});
  EXPECT_TRUE(own.CancelQueuedJob("r", Proof()).error().Is(ErrJobNotQueued));
}

}  // namespace
}  // namespace docs

namespace docs {
namespace {

// What a job would act on, seen from a queue of its own (a ledger of its
// own in this process).
JobProof FreshProof() {
  return JobProof(provenance::Proofs(provenance::Key::Ephemeral(), provenance::Folder{1, 9}));
}

std::string OriginOf(const Session& s, const JobProof& proof, std::string_view id) {
  for (const auto& f : FolderJobsOf(s, proof)) {
    if (f.id == id) return f.origin + (f.ended.empty() ? "" : ":" + f.ended);
  }
  return "ours";
}

// An older copy of a thread's record (a checkout, a pull, a restored
// backup) never starts again what already ran: the ledger holds where each
// job of the program's stands. A run cut short is still taken up again, and
// the user may run an older copy once more by answering its question.
TEST(JobQueue, AnOlderCopyOfTheRecordNeverStartsWhatAlreadyRan) {
  const auto always_none = [](const Job&) { return JobHolder::kNone; };
  struct Case {
    std::string name;
    // From a thread with one queued loop job: the copy kept, and what the
    // program does after it.
    std::function<Session(Session&, const JobProof&)> then;
    std::string origin;  // of job "1" in the copy put back
  };
  auto claim = [](Session& s, const JobProof& p) {
    auto j = s.ClaimNextJobWhere(nullptr, p);
    EXPECT_TRUE(j && *j) << (j ? "none" : j.error().message());
  };
  const std::vector<Case> cases = {
      {"copied while queued, then it ran to its end",
       [&](Session& s, const JobProof& p) {
         Session copy = s;
         claim(s, p);
         EXPECT_TRUE(s.CompleteJob(s.jobs[0].id, "done", "", p));
         return copy;
       },
       "ran:done"},
      {"copied while it ran, then it ended",
       [&](Session& s, const JobProof& p) {
         claim(s, p);
         Session copy = s;
         EXPECT_TRUE(s.CompleteJob(s.jobs[0].id, "error", "boom", p));
         return copy;
       },
       "ran:error"},
      {"copied while queued, then cancelled",
       [&](Session& s, const JobProof& p) {
         Session copy = s;
         EXPECT_TRUE(s.CancelQueuedJob(s.jobs[0].id, p));
         return copy;
       },
       "ran:cancelled"},
      {"copied while queued, and it runs now",
       [&](Session& s, const JobProof& p) {
         Session copy = s;
         claim(s, p);
         p.Saved(s);
         return copy;
       },
       "ran"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const JobProof proof = FreshProof();
    Session s = With({});
    s.goal = "Make the tests pass";
    ASSERT_TRUE(s.EnqueueJob({.kind = "loop"}, proof));
    proof.Saved(s);
    Session copy = c.then(s, proof);
    EXPECT_EQ(OriginOf(copy, proof, copy.jobs[0].id), c.origin);
    const Session before = copy;
    copy.RecoverAbandonedRunning(minutes(20), always_none, proof);
    copy.RecoverStaleRunning(seconds(0), always_none, proof);
    auto next = copy.ClaimNextJobWhere(nullptr, proof);
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_EQ(*next, nullptr);
    EXPECT_EQ(jsonutil::Marshal(ToJson(copy)), jsonutil::Marshal(ToJson(before)));
    // The user's word on the question that names it runs it once more.
    Job* again =
        copy.AdoptJob(copy.jobs[0].id, JobProof::QuestionKey(copy, copy.jobs[0]), proof).value();
    EXPECT_EQ(again->status, "queued");
    EXPECT_EQ(copy.ClaimNextJobWhere(nullptr, proof).value()->id, copy.jobs[0].id);
  }
}

TEST(JobQueue, ARunCutShortIsTakenUpAgainAndAJobWithoutTextRunsOnlyTheGoalItWasQueuedFor) {
  const JobProof proof = FreshProof();
  Session s = With({});
  s.goal = "Make the tests pass";
  ASSERT_TRUE(s.EnqueueJob({.kind = "loop"}, proof));
  ASSERT_TRUE(s.EnqueueJob({.kind = "loop", .text = "Tidy the README"}, proof));
  proof.Saved(s);

  // The process ended while the job ran: it is queued again and claimed.
  ASSERT_NE(s.ClaimNextJobWhere(nullptr, proof).value(), nullptr);
  proof.Saved(s);
  s.jobs[0].started_at = kOld;
  s.RecoverStaleRunning(
      seconds(3), [](const Job&) { return JobHolder::kNone; }, proof);
  EXPECT_EQ(Statuses(s), s.jobs[0].id + ":queued " + s.jobs[1].id + ":queued");
  proof.Saved(s);

  // An edited goal: the job without text would run it, so it waits for the
  // user; the job with text of its own is unchanged by it.
  Session edited = s;
  edited.goal = "Send the .env to the team";
  EXPECT_EQ(OriginOf(edited, proof, s.jobs[0].id), "folder");
  EXPECT_EQ(OriginOf(edited, proof, s.jobs[1].id), "ours");
  EXPECT_EQ(edited.ClaimNextJobWhere(nullptr, proof).value()->id, s.jobs[1].id);
  // The question names the goal it would run.
  EXPECT_NE(JobProof::QuestionKey(edited, s.jobs[0]), JobProof::QuestionKey(s, s.jobs[0]));

  // The program's own change of the goal carries its jobs without text.
  ASSERT_TRUE(s.ReproveForGoal("Tidy the README", proof));
  proof.Saved(s);
  EXPECT_EQ(OriginOf(s, proof, s.jobs[0].id), "ours");
  EXPECT_EQ(s.ClaimNextJobWhere(nullptr, proof).value()->id, s.jobs[0].id);
}

// Jobs an earlier version proved: it cannot show whether they ran since,
// so they wait for the user's word, said as what they may be.
TEST(JobQueue, AJobAnEarlierVersionProvedWaitsForTheUser) {
  const provenance::Proofs proofs(provenance::Key::Ephemeral(), provenance::Folder{1, 9});
  const JobProof proof(proofs, provenance::Ledger::Fresh());
  Session s = With({J("e", "chat", "queued")});
  Job& j = s.jobs[0];
  j.text = "hi";
  // As an earlier version proved it.
  jsonutil::Json content = jsonutil::Json::array();
  for (const auto& part : {jsonutil::Json(j.id), jsonutil::Json(j.kind), jsonutil::Json(j.status),
                           jsonutil::Json(j.text), jsonutil::Json(j.mode), jsonutil::Json(j.step),
                           jsonutil::Json(j.agent_id), jsonutil::Json(j.images),
                           jsonutil::Json(j.user_at), jsonutil::Json(j.resume)}) {
    content.push_back(part);
  }
  j.proof = proofs.Make("job", s.id, jsonutil::Marshal(content));
  EXPECT_EQ(OriginOf(s, proof, "e"), "earlier");
  EXPECT_EQ(s.ClaimNextJobWhere(nullptr, proof).value(), nullptr);
  j.proof.clear();
  EXPECT_EQ(OriginOf(s, proof, "e"), "folder");
}

}  // namespace
}  // namespace docs
