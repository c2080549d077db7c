/*
 * Runs the job routes against threads in a test workspace and checks both the replies and the
 * saved records. Some jobs are queued through the route; others are written into the record with
 * Edit, which skips the route and so starts no drain. The tests also ask the drain's runners who
 * holds a job, because that is not part of the record. Where a drain works in the background, they
 * wait for it to end or for a visible result before checking.
 */
#include <gtest/gtest.h>

#include "internal/quendaldesktop/jobdrain/drain.h"
#include "internal/quendaldesktop/jobdrain/job_runners.h"
#include "internal/quendaldesktop/threads_fixture_test.h"
#include "internal/quendaldesktop/workspacescope/scope.h"
#include "internal/shared/core/timefmt.h"

namespace quendaldesktop {
namespace {

// Gives "" for a missing member and for one that is not a string, so a test that expects "" as the
// error also passes when the reply has no error member.
std::string Str(const jsonutil::Json& j, const char* key) {
  return j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : "";
}

// A UTC time the given span in the past, in the text form used for started_at, so tests can age a
// job without waiting.
std::string Ago(std::chrono::seconds d) {
  return core::FormatRFC3339(core::Now() - d, /*utc=*/true);
}

// Adds the job paths to the thread fixture. Enqueue expects success but does not stop the test on
// failure; it then returns "" as the id.
class JobRoutesTest : public ThreadsTest {
 protected:
  std::string Jobs(const std::string& id) { return "/api/sessions/" + id + "/jobs"; }
  std::string Enqueue(const std::string& id, const std::string& body) {
    auto r = Call("POST", Jobs(id), body);
    EXPECT_EQ(r.code, 200) << r.body;
    return Str(r.json["job"], "id");
  }
};

// Covers the input checks of the enqueue route, the shape of the list reply, and how the routes
// answer for an unknown thread and with no workspace selected.
TEST_F(JobRoutesTest, EnqueueChecksInput) {
  std::string id = NewThread();
  struct Case {
    std::string body;
    int code;
    std::string error;
  };
  // An empty body is not bad JSON: it passes as a request with no fields, becomes a chat job and
  // fails for want of text. The last two rows are the ones that queue a job, which is why the list
  // below holds two.
  std::vector<Case> cases = {
      {"{bad", 400, "invalid json"},
      {R"({"kind":"Chat","text":"x"})", 400, "invalid job kind"},
      {R"({"kind":"deploy","text":"x"})", 400, "invalid job kind"},
      {"", 400, "text or images required"},
      {R"({"text":"  "})", 400, "text or images required"},
      {R"({"kind":"step","step":"  "})", 400, "step is required for step jobs"},
      {R"({"images":["data:image/png;base64,AA"]})", 200, ""},
      {R"({"kind":" chat ","text":" hello ","mode":"ask","userAt":"2024-05-05T00:00:00Z"})", 200,
       ""},
  };
  for (const auto& c : cases) {
    auto r = Call("POST", Jobs(id), c.body);
    EXPECT_EQ(r.code, c.code) << c.body;
    EXPECT_EQ(Str(r.json, "error"), c.error) << c.body;
    if (c.code == 200) {
      EXPECT_EQ(Str(r.json["job"], "status"), "queued");
      EXPECT_EQ(Str(r.json["job"], "kind"), "chat");
    }
  }
  auto list = Call("GET", Jobs(id));
  ASSERT_EQ(list.code, 200);
  ASSERT_EQ(list.json["jobs"].size(), 2u);
  EXPECT_EQ(Str(list.json["jobs"][1], "text"), "hello");
  EXPECT_EQ(Str(list.json["jobs"][1], "userAt"), "2024-05-05T00:00:00Z");
  EXPECT_EQ(list.json["activeJobs"].size(), 2u);
  EXPECT_EQ(Str(list.json["session"], "id"), id);

  std::string fresh = NewThread();
  // Checked on the raw text because the difference between [] and null matters here, and because
  // it shows that folderJobs is absent between the two members.
  EXPECT_NE(Call("GET", Jobs(fresh)).body.find("{\"activeJobs\":[],\"jobs\":null,\"session\":"),
            std::string::npos);
  auto ghost = Call("POST", Jobs("ghost"), R"({"text":"x"})");
  EXPECT_EQ(ghost.code, 404);
  EXPECT_EQ(Call("GET", Jobs("..")).code, 400);  // no thread's id

  app_->workspace().Clear();
  // The handlers of these three routes are given a store as a parameter, and without a workspace
  // they answer with the no_workspace code.
  for (const auto& [method, suffix] : std::vector<std::pair<std::string, std::string>>{
           {"GET", ""}, {"POST", ""}, {"POST", "/drain"}}) {
    auto r = Call(method, Jobs(id) + suffix, R"({"text":"x"})");
    EXPECT_EQ(r.code, 400) << suffix;
    EXPECT_EQ(Str(r.json, "code"), "no_workspace") << suffix;
  }
  struct NoWs {
    std::string suffix;
    int code;
  };
  // These handlers get their store from the job lock instead, so the error passes through their
  // own mapping: cancel answers 400, the others 404.
  for (const auto& c : std::vector<NoWs>{{"/claim", 404},
                                         {"/recover", 404},
                                         {"/cancel-queued", 404},
                                         {"/j1/complete", 404},
                                         {"/j1/cancel", 400}}) {
    auto r = Call("POST", Jobs(id) + c.suffix);
    EXPECT_EQ(r.code, c.code) << c.suffix;
    EXPECT_EQ(Str(r.json, "error"), "no workspace selected") << c.suffix;
  }
}

// Follows one chat job from a filtered claim to its completion, with a step job ahead of it and a
// loop job behind it in the queue.
TEST_F(JobRoutesTest, ClaimFiltersAndRefusesWhileRunning) {
  std::string id = NewThread();
  // Written straight into the record: posting the step or loop job would start the drain, which
  // could take them before the claims below.
  Edit(id, [&](docs::Session& s) {
    EXPECT_TRUE(s.EnqueueJob({.kind = "step", .step = "plan"}, Own()));
    EXPECT_TRUE(s.EnqueueJob({.kind = "chat", .text = "one"}, Own()));
    EXPECT_TRUE(s.EnqueueJob({.kind = "loop"}, Own()));
  });
  std::string file = store().SessionDir(id) + "/session.json";
  std::string before = testutil::ReadFileOrEmpty(file);

  struct Case {
    std::string kinds;
    std::string want_kind;  // "" for no job
  };
  // Claims that admit nothing write nothing.
  for (const auto& c : std::vector<Case>{{"?kinds=,%20,", ""}, {"?kinds=review", ""}}) {
    auto r = Call("POST", Jobs(id) + "/claim" + c.kinds);
    EXPECT_EQ(r.body, "{\"job\":null}\n") << c.kinds;
  }
  // The file must be the same byte for byte, since a claim that finds nothing returns before its
  // save.
  EXPECT_EQ(testutil::ReadFileOrEmpty(file), before);

  // Decodes to " chat ,,loop ", which gives the set chat and loop. The step job is first in the
  // queue but not in the set, so it is passed over and the chat job is claimed.
  auto chat = Call("POST", Jobs(id) + "/claim?kinds=%20chat%20,,loop%20");
  ASSERT_EQ(chat.code, 200);
  EXPECT_EQ(Str(chat.json["job"], "kind"), "chat");
  std::string chat_id = Str(chat.json["job"], "id");
  EXPECT_EQ(app_->jobDrain().runners().Holder(chat_id), docs::JobHolder::kClient);

  // Without a filter the step job would qualify, yet the claim is refused: one running job blocks
  // the whole thread.
  auto busy = Call("POST", Jobs(id) + "/claim");
  EXPECT_EQ(busy.code, 409);
  EXPECT_EQ(busy.body,
            "{\"code\":\"job_running\",\"error\":\"a job is already running for this session\"}\n");
  // Held by a client, the job is not requeued however old its start.
  Edit(id, [&](docs::Session& s) {
    // Ten minutes is well below the 20 minutes after which even a held job is failed, so the hold
    // alone decides here.
    for (auto& j : s.jobs) {
      if (j.id == chat_id) j.started_at = Ago(std::chrono::seconds(600));
    }
  });
  EXPECT_EQ(Call("POST", Jobs(id) + "/recover").code, 200);
  EXPECT_EQ(Call("POST", Jobs(id) + "/claim").code, 409);

  // Complete: a second time is refused, and the hold is gone.
  auto done = Call("POST", Jobs(id) + "/" + chat_id + "/complete", "");
  ASSERT_EQ(done.code, 200) << done.body;
  EXPECT_EQ(Str(done.json["job"], "status"), "done");
  // The step and loop jobs are still queued; the finished chat job no longer counts as active.
  EXPECT_EQ(done.json["activeJobs"].size(), 2u);
  EXPECT_EQ(app_->jobDrain().runners().Holder(chat_id), docs::JobHolder::kNone);
  auto twice = Call("POST", Jobs(id) + "/" + chat_id + "/complete", R"({"status":"done"})");
  EXPECT_EQ(twice.code, 400);
  EXPECT_EQ(Str(twice.json, "error"), "job is not running");
  EXPECT_EQ(Str(Call("POST", Jobs(id) + "/nope/complete").json, "error"), "job not found");
  // The job does not exist either, but the body is checked first, so the JSON error wins.
  EXPECT_EQ(Str(Call("POST", Jobs(id) + "/nope/complete", "{bad").json, "error"), "invalid json");
  EXPECT_EQ(Call("POST", "/api/sessions/ghost/jobs/x/complete").code, 404);
}

// A job marked running that no runner holds is taken for a leftover. The claim requeues it and
// hands it out in the same request; later the same job is aged past the time limit.
TEST_F(JobRoutesTest, ClaimRequeuesJobsLeftByAnEarlierProcess) {
  std::string id = NewThread();
  // Ten seconds back, so that a fresh start time differs from it even when written in whole
  // seconds.
  std::string old_start = Ago(std::chrono::seconds(10));
  Edit(id, [&](docs::Session& s) {
    docs::Job* j = *s.EnqueueJob({.kind = "chat", .text = "left over"}, Own());
    // Only the record says the job is running. Nothing called Hold for it, and that is how it
    // looks to a program that has just started.
    j->status = "running";
    j->started_at = old_start;
    EXPECT_TRUE(Own().Prove(s, *j));  // as the program left it
  });
  auto r = Call("POST", Jobs(id) + "/claim?kinds=chat");
  ASSERT_EQ(r.code, 200);
  EXPECT_EQ(Str(r.json["job"], "text"), "left over");
  EXPECT_EQ(Str(r.json["job"], "status"), "running");
  EXPECT_NE(Str(r.json["job"], "startedAt"), old_start);  // claimed afresh
  EXPECT_EQ(JobStatuses(id), "chat:running");

  // Failed with "error" after 20 minutes even though a client holds it.
  Edit(id, [](docs::Session& s) { s.jobs[0].started_at = Ago(std::chrono::seconds(21 * 60)); });
  auto rec = Call("POST", Jobs(id) + "/recover");
  EXPECT_EQ(rec.body, "{\"activeJobs\":[]}\n");
  EXPECT_EQ(Read(id).jobs[0].error, "job timed out (no response from runner)");
  // Failing the job must also drop the client's hold, or the runners would go on listing a holder
  // for a finished job.
  EXPECT_EQ(app_->jobDrain().runners().Holder(Read(id).jobs[0].id), docs::JobHolder::kNone);
}

// A page that claims a chat job and goes away before its turn begins (closed
// between the claim and its chat stream) holds the thread no longer than the
// client turn start limit: the job then goes back to the queue, in its
// place, and the next claim takes it. A claim within the limit, or one whose
// turn began, stays its client's.
TEST_F(JobRoutesTest, AClaimWhoseTurnNeverBeganGoesBackToTheQueue) {
  using namespace std::chrono_literals;
  struct Case {
    std::string name;
    bool begin;
    std::chrono::milliseconds limit;
    bool requeued;
  };
  // A limit of 0ms has passed as soon as the job is claimed, and 1h can't pass during the test, so
  // no row needs to sleep. The last row uses 0ms too, which shows that a turn once begun takes the
  // limit out of play.
  for (const auto& c : std::vector<Case>{{"turn never began, limit passed", false, 0ms, true},
                                         {"turn never began, within the limit", false, 1h, false},
                                         {"turn began", true, 0ms, false}}) {
    SCOPED_TRACE(c.name);
    app_->jobDrain().runners().SetClientTurnStart(c.limit);
    // Each round gets its own thread, because the job left running by the round before would block
    // the claim.
    std::string id = NewThread();
    Enqueue(id, R"({"text":"first"})");
    Enqueue(id, R"({"text":"second"})");
    std::string job = Str(Call("POST", Jobs(id) + "/claim?kinds=chat").json["job"], "id");
    ASSERT_FALSE(job.empty());
    if (c.begin) {
      // The result has two layers: whether the call worked, and whether this caller is the one
      // that may run the turn. Both are needed here.
      auto begun = app_->jobDrain().BeginClientTurn(id, job);
      ASSERT_TRUE(begun && *begun);
    }
    // Claimed a while ago, as far as the record goes.
    Edit(id, [](docs::Session& s) { s.jobs[0].started_at = Ago(std::chrono::seconds(60)); });
    auto again = Call("POST", Jobs(id) + "/claim?kinds=chat");
    if (!c.requeued) {
      EXPECT_EQ(again.code, 409) << again.body;
      EXPECT_EQ(app_->jobDrain().runners().Holder(job), docs::JobHolder::kClient);
      continue;
    }
    ASSERT_EQ(again.code, 200) << again.body;
    EXPECT_EQ(Str(again.json["job"], "id"), job);
    EXPECT_EQ(Str(again.json["job"], "text"), "first");
    // The job kept its place: "first" runs again while "second" still waits behind it.
    EXPECT_EQ(JobStatuses(id), "chat:running chat:queued");
    // One turn for the job: the first request to begin it runs it.
    auto first = app_->jobDrain().BeginClientTurn(id, job);
    auto second = app_->jobDrain().BeginClientTurn(id, job);
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(*first);
    EXPECT_FALSE(*second);
  }
  // Puts the normal limit back, since the loop leaves the last row's 0ms in the runners.
  app_->jobDrain().runners().SetClientTurnStart(jobdrain::kClientTurnStart);
}

// With a running and b and c queued, cancels b by its id and then the rest of the queue; the
// running job must survive both.
TEST_F(JobRoutesTest, CancelAndCancelQueued) {
  std::string id = NewThread();
  std::string a = Enqueue(id, R"({"text":"a"})");
  std::string b = Enqueue(id, R"({"text":"b"})");
  Enqueue(id, R"({"text":"c"})");
  ASSERT_EQ(Call("POST", Jobs(id) + "/claim").code, 200);  // a runs

  auto running = Call("POST", Jobs(id) + "/" + a + "/cancel");
  EXPECT_EQ(running.code, 400);
  EXPECT_EQ(Str(running.json, "error"), "job is not queued");
  EXPECT_EQ(Str(Call("POST", Jobs(id) + "/zzz/cancel").json, "error"), "job not found");
  // An unknown thread is told apart from an unknown job in a known thread, which reports "job not
  // found".
  EXPECT_EQ(Call("POST", "/api/sessions/ghost/jobs/zzz/cancel").code, 404);

  auto one = Call("POST", Jobs(id) + "/" + b + "/cancel");
  ASSERT_EQ(one.code, 200);
  EXPECT_EQ(Str(one.json["job"], "status"), "cancelled");
  // Still active are a, which runs, and c, which is queued; after cancel-queued just a is left.
  EXPECT_EQ(one.json["activeJobs"].size(), 2u);
  auto all = Call("POST", Jobs(id) + "/cancel-queued");
  ASSERT_EQ(all.code, 200);
  ASSERT_EQ(all.json["activeJobs"].size(), 1u);
  EXPECT_EQ(Str(all.json["activeJobs"][0], "id"), a);
  // Cancelled jobs stay in the record with their status; they are not removed from the list.
  EXPECT_EQ(JobStatuses(id), "chat:running chat:cancelled chat:cancelled");
  EXPECT_EQ(Call("POST", "/api/sessions/ghost/jobs/cancel-queued").code, 404);
}

// Shows three ways to start the drain: queueing a server job, completing the client job that
// blocked it, and the drain route.
TEST_F(JobRoutesTest, ServerJobsStartTheDrain) {
  std::string id = NewThread("Goal");
  // A chat job claimed by a client blocks the queue; the step job waits.
  Enqueue(id, R"({"text":"hi"})");
  auto chat = Call("POST", Jobs(id) + "/claim?kinds=chat");
  std::string chat_id = Str(chat.json["job"], "id");
  auto step = Call("POST", Jobs(id), R"({"kind":"step","step":"review","agentId":" a2 "})");
  ASSERT_EQ(step.code, 200);
  // Queueing the step job started a drain that finds the chat job running and ends. Waiting for
  // that end gives the empty call list its meaning; checked sooner, it could just mean that the
  // drain had not got that far.
  ASSERT_TRUE(Eventually([&] { return !app_->jobDrain().Alive(id); }));
  EXPECT_TRUE(loop_->Calls().empty());
  EXPECT_EQ(JobStatuses(id), "chat:running step:queued");

  // Completing the chat job leaves a server job queued: the drain starts.
  ASSERT_EQ(Call("POST", Jobs(id) + "/" + chat_id + "/complete",
                 R"({"status":"error","error":"Job failed"})")
                .code,
            200);
  // The chat job ended in error, but that does not hold up the queue: the step job behind it still
  // runs.
  ASSERT_TRUE(Eventually([&] { return JobStatuses(id) == "chat:error step:done"; }))
      << JobStatuses(id);
  // The agent id was sent as " a2 " and reaches the runner trimmed.
  EXPECT_EQ(loop_->Calls(), std::vector<std::string>{"step:" + id + ":a2:review"});
  EXPECT_EQ(Read(id).jobs[0].error, "Job failed");

  // The drain route answers 202 with the active jobs and re-arms the drain.
  ASSERT_TRUE(Eventually([&] { return !app_->jobDrain().Alive(id); }));
  // Added behind the route's back once the earlier drain has ended, so the request to the drain
  // route is what gets this job run.
  Edit(id, [&](docs::Session& s) {
    EXPECT_TRUE(s.EnqueueJob({.kind = "step", .step = "tests"}, Own()));
  });
  auto drain = Call("POST", Jobs(id) + "/drain");
  EXPECT_EQ(drain.code, 202);
  EXPECT_EQ(drain.json["activeJobs"].size(), 1u);
  // The count goes on from the review step above, so the second call is the one for "tests".
  ASSERT_TRUE(loop_->WaitCalls(2));
  EXPECT_EQ(Call("POST", "/api/sessions/ghost/jobs/drain").code, 404);
}

}  // namespace
}  // namespace quendaldesktop
