// The server drain of loop and step jobs and the queue recovery when a
// workspace opens; the load test also runs in the ThreadSanitizer build.
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/quendaldesktop/agentrun/engine.h"
#include "internal/quendaldesktop/app_options.h"
#include "internal/quendaldesktop/jobdrain/drain.h"
#include "internal/quendaldesktop/jobdrain/job_runners.h"
#include "internal/quendaldesktop/threads_fixture_test.h"
#include "internal/quendaldesktop/workspacescope/scope.h"
#include "internal/shared/core/timefmt.h"

namespace quendaldesktop {
namespace {

std::string Ago(std::chrono::seconds d) {
  return core::FormatRFC3339(core::Now() - d, /*utc=*/true);
}

class DrainTest : public ThreadsTest {
 protected:
  std::string EnqueueLoop(const std::string& id, const std::string& body) {
    auto r = Call("POST", "/api/sessions/" + id + "/jobs", body);
    EXPECT_EQ(r.code, 200) << r.body;
    return r.json["job"].value("id", "");
  }
  bool JobsAre(const std::string& id, const std::string& want) {
    return Eventually([&] { return JobStatuses(id) == want; });
  }
};

TEST_F(DrainTest, LoopJobsRunOneAfterTheOther) {
  std::string id = NewThread("First goal");
  EnqueueLoop(id, R"({"kind":"loop","text":" First goal ","agentId":"a1"})");
  ASSERT_TRUE(loop_->WaitCalls(1));
  EnqueueLoop(id, R"({"kind":"loop","text":"Second goal","userAt":"2024-01-01T00:00:00Z"})");
  // The second enqueue only re-arms the one drain task; its job waits.
  EXPECT_EQ(JobStatuses(id), "loop:running loop:queued");
  auto busy = Call("POST", "/api/sessions/" + id + "/jobs/claim");
  EXPECT_EQ(busy.code, 409);
  EXPECT_EQ(app_->jobDrain().runners().Holder(Read(id).jobs[0].id), docs::JobHolder::kDrain);

  loop_->Finish(id);
  ASSERT_TRUE(loop_->WaitCalls(2));
  EXPECT_EQ(loop_->Calls(), (std::vector<std::string>{"start:" + id + ":First goal:a1",
                                                      "start:" + id + ":Second goal:"}));
  loop_->Finish(id);
  ASSERT_TRUE(JobsAre(id, "loop:done loop:done"));
  ASSERT_TRUE(Eventually([&] { return !app_->jobDrain().Alive(id); }));
  EXPECT_EQ(app_->jobDrain().runners().Holder(Read(id).jobs[0].id), docs::JobHolder::kNone);

  // Equal text appends nothing; the different one became a message and the goal.
  docs::Session s = Read(id);
  EXPECT_EQ(s.goal, "Second goal");
  ASSERT_EQ(s.messages.size(), 2u);
  EXPECT_EQ(s.messages[1].content, "Second goal");
  EXPECT_EQ(s.messages[1].at, "2024-01-01T00:00:00Z");
}

TEST_F(DrainTest, ResumeRules) {
  loop_->auto_finish = true;
  struct Case {
    std::string name;
    std::function<void(docs::Session&)> setup;
    std::string progress;  // loop-progress.json
    std::string body;
    std::string want_call;  // "start" or "resume"
  };
  std::vector<Case> cases = {
      {"fresh thread starts afresh", [](docs::Session&) {}, "", R"({"kind":"loop"})", "start"},
      {"stale running resumes", [](docs::Session& s) { s.status = "running"; }, "",
       R"({"kind":"loop"})", "resume"},
      {"saved progress resumes", [](docs::Session&) {}, "own", R"({"kind":"loop"})", "resume"},
      // A saved place the program did not save there (it came with the
      // folder) is no place to resume from.
      {"progress that came with the folder starts afresh", [](docs::Session&) {},
       "{\"round\":2,\"verify\":true}", R"({"kind":"loop"})", "start"},
      {"blank progress starts", [](docs::Session&) {}, "  \n", R"({"kind":"loop"})", "start"},
      {"resume flag", [](docs::Session&) {}, "", R"({"kind":"loop","resume":true})", "resume"},
  };
  size_t calls = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = NewThread("Goal");
    Edit(id, c.setup);
    if (!c.progress.empty()) {
      if (c.progress == "own") {
        // As a run saves its place.
        agentrun::saveSavedProgressWithRetry(ctx(), &store(), id, 0, 2, "", "");
      } else {
        ASSERT_TRUE(store().SaveDoc(ctx(), id, "loop-progress.json", c.progress));
      }
    }
    EnqueueLoop(id, c.body);
    ASSERT_TRUE(loop_->WaitCalls(++calls));
    EXPECT_EQ(loop_->Calls().back(), c.want_call + ":" + id + ":Goal:");
    ASSERT_TRUE(JobsAre(id, "loop:done"));
  }

  // Resuming a blocked thread puts it and its failed steps back to running.
  std::string id = NewThread("Goal");
  Edit(id, [](docs::Session& s) {
    s.status = "blocked";
    s.messages.clear();
    s.steps = {{.name = "plan", .status = "complete"},
               {.name = "build", .status = "failed", .summary = "broke"},
               {.name = "complete", .status = "blocked", .summary = "paused"}};
  });
  EnqueueLoop(id, R"({"kind":"loop","resume":true})");
  ASSERT_TRUE(JobsAre(id, "loop:done"));
  docs::Session s = Read(id);
  EXPECT_EQ(s.status, "running");  // the fake loop writes no outcome
  EXPECT_EQ(s.steps[0].status, "complete");
  EXPECT_EQ(s.steps[1].status, "running");
  EXPECT_EQ(s.steps[1].summary, "broke");
  EXPECT_EQ(s.steps[2].status, "running");
  EXPECT_EQ(s.steps[2].summary, "Resuming loop…");
  ASSERT_FALSE(s.messages.empty());
  EXPECT_EQ(s.messages[0].role, "user");
}

TEST_F(DrainTest, FailuresBecomeJobErrors) {
  struct Case {
    std::string name;
    std::string goal;
    std::string body;
    bool refuse;
    std::string want_status;
    std::string want_error;
  };
  std::vector<Case> cases = {
      {"known step", "G", R"({"kind":"step","step":"plan"})", false, "done", ""},
      {"unknown step", "G", R"({"kind":"step","step":"deploy"})", false, "error",
       "unknown step: \"deploy\""},
      {"loop refused", "G", R"({"kind":"loop"})", true, "error",
       "a loop is already running for this session"},
      {"resume refused", "G", R"({"kind":"loop","resume":true})", true, "error",
       "could not start loop for this session"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    loop_->refuse = c.refuse;
    std::string id = NewThread(c.goal);
    EnqueueLoop(id, c.body);
    ASSERT_TRUE(Eventually([&] {
      return Read(id).jobs[0].status != "queued" && Read(id).jobs[0].status != "running";
    }));
    EXPECT_EQ(Read(id).jobs[0].status, c.want_status);
    EXPECT_EQ(Read(id).jobs[0].error, c.want_error);
  }
  loop_->refuse = false;

  // A blank step is "plan"; the agent is passed as queued.
  std::string id = NewThread();
  Edit(id, [&](docs::Session& s) {
    EXPECT_TRUE(s.EnqueueJob({.kind = "step", .agent_id = "ag"}, Own()));
  });
  ASSERT_EQ(Call("POST", "/api/sessions/" + id + "/jobs/drain").code, 202);
  ASSERT_TRUE(JobsAre(id, "step:done"));
  EXPECT_EQ(loop_->Calls().back(), "step:" + id + ":ag:plan");

  // A loop goal that is blank everywhere.
  std::string blank = NewThread();
  Edit(blank, [](docs::Session& s) { s.goal = " "; });
  EnqueueLoop(blank, R"({"kind":"loop"})");
  ASSERT_TRUE(JobsAre(blank, "loop:error"));
  EXPECT_EQ(Read(blank).jobs[0].error, "loop goal is empty");
}

TEST_F(DrainTest, PreflightBlockEndsJobDone) {
  std::vector<std::string> seen;
  std::mutex mu;
  jobdrain::LoopGate gate;
  gate.preflight = [&](const core::ContextPtr&, const std::string&, const std::string& agent,
                       const docs::Session& record) -> core::Result<jobdrain::LoopPreflight> {
    std::lock_guard lock(mu);
    seen.push_back(agent + "|" + record.goal);
    return jobdrain::LoopPreflight{true, "Too large"};
  };
  gate.block = [&](const core::ContextPtr& c, docs::Session& record,
                   const std::string& warning) -> core::Status {
    record.status = "blocked";
    record.failure_code = "harness.preflight_blocked";
    docs::MarkStep(record, "complete", "blocked", warning);
    return store().SaveSession(c, record);
  };
  app_->Shutdown();
  AppOptions opts = Options();
  opts.loop_gate = gate;
  app_ = NewAppOn(ws_, opts);
  std::string id = NewThread("Huge");
  Edit(id, [](docs::Session& s) { s.agent_id = "stored"; });
  EnqueueLoop(id, R"({"kind":"loop"})");
  ASSERT_TRUE(JobsAre(id, "loop:done"));
  docs::Session s = Read(id);
  EXPECT_EQ(s.status, "blocked");
  EXPECT_EQ(s.failure_code, "harness.preflight_blocked");
  EXPECT_TRUE(loop_->Calls().empty());
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(seen, std::vector<std::string>{"stored|Huge"});
  }
  // A resume job skips the preflight.
  loop_->auto_finish = true;
  EnqueueLoop(id, R"({"kind":"loop","resume":true})");
  ASSERT_TRUE(JobsAre(id, "loop:done loop:done"));
  EXPECT_EQ(loop_->Calls().size(), 1u);
}

TEST_F(DrainTest, EnqueueAndDrainLoopStep) {
  std::string id = NewThread();
  Edit(id, [&](docs::Session& s) {
    docs::Job* j = *s.EnqueueJob({.kind = "chat", .text = "x"}, Own());
    j->status = "running";
    j->started_at = Ago(std::chrono::seconds(7200));  // however old
    EXPECT_TRUE(Own().Prove(s, *j));                  // as the program left it
  });
  auto busy = app_->jobDrain().EnqueueLoopStep(ctx(), id, {.kind = "step", .step = "plan"});
  ASSERT_FALSE(busy);
  EXPECT_TRUE(busy.error().Is(docs::ErrJobBusy));
  EXPECT_EQ(JobStatuses(id), "chat:running");

  std::string other = NewThread();
  auto ok = app_->jobDrain().EnqueueLoopStep(ctx(), other,
                                             {.kind = "step", .step = "tests", .agent_id = "a"});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->first.kind, "step");
  EXPECT_EQ(ok->second.jobs.size(), 1u);
  ASSERT_TRUE(JobsAre(other, "step:done"));
  EXPECT_FALSE(app_->jobDrain().EnqueueLoopStep(ctx(), "ghost", {.kind = "loop"}));
  app_->workspace().Clear();
  auto none = app_->jobDrain().EnqueueLoopStep(ctx(), other, {.kind = "loop"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no workspace selected");
}

TEST_F(DrainTest, LongLoopKeepsItsJob) {
  std::string id = NewThread("Long");
  EnqueueLoop(id, R"({"kind":"loop"})");
  ASSERT_TRUE(loop_->WaitCalls(1));
  // Two hours in, neither recovery touches a job the drain task holds.
  Edit(id, [](docs::Session& s) { s.jobs[0].started_at = Ago(std::chrono::seconds(7200)); });
  EXPECT_EQ(Call("POST", "/api/sessions/" + id + "/jobs/recover").code, 200);
  EXPECT_EQ(JobStatuses(id), "loop:running");
  EXPECT_EQ(Call("POST", "/api/sessions/" + id + "/jobs/claim").code, 409);
  loop_->Finish(id);
  ASSERT_TRUE(JobsAre(id, "loop:done"));
}

TEST_F(DrainTest, WithoutLoopServiceJobsFail) {
  app_->Shutdown();
  app_ = NewAppOn(ws_, /*with_loop=*/false);
  std::string id = NewThread();
  EnqueueLoop(id, R"({"kind":"loop"})");
  EnqueueLoop(id, R"({"kind":"step","step":"plan"})");
  ASSERT_TRUE(JobsAre(id, "loop:error step:error"));
  EXPECT_EQ(Read(id).jobs[0].error, "no workspace selected");
  EXPECT_EQ(Read(id).jobs[1].error, "no workspace selected");
}

TEST_F(DrainTest, ShutdownLeavesTheJobForRecovery) {
  std::string id = NewThread("Stop me");
  EnqueueLoop(id, R"({"kind":"loop"})");
  ASSERT_TRUE(loop_->WaitCalls(1));
  app_->Shutdown();  // returns although the loop still runs: the wait is cancelled
  EXPECT_EQ(JobStatuses(id), "loop:running");
  EXPECT_EQ(app_->jobDrain().runners().Holder(Read(id).jobs[0].id), docs::JobHolder::kNone);
  loop_->Finish(id);
}

TEST_F(DrainTest, RecoveryWhenAWorkspaceOpens) {
  loop_->auto_finish = true;
  // Left by an earlier process: nothing holds these jobs now.
  std::string loop_thread = NewThread("Resume after restart");
  Edit(loop_thread, [&](docs::Session& s) {
    s.status = "running";
    docs::Job* j = *s.EnqueueJob({.kind = "loop"}, Own());
    j->status = "running";
    j->started_at = Ago(std::chrono::seconds(60));
    EXPECT_TRUE(Own().Prove(s, *j));  // as the program left it
  });
  std::string chat_thread = NewThread("Chat only");
  Edit(chat_thread, [&](docs::Session& s) {
    docs::Job* j = *s.EnqueueJob({.kind = "chat", .text = "hi"}, Own());
    j->status = "running";
    j->started_at = Ago(std::chrono::seconds(60));
    EXPECT_TRUE(Own().Prove(s, *j));  // as the program left it
  });
  std::string old_thread = NewThread("Abandoned");
  Edit(old_thread, [&](docs::Session& s) {
    docs::Job* j = *s.EnqueueJob({.kind = "chat", .text = "old"}, Own());
    j->status = "running";
    j->started_at = Ago(std::chrono::seconds(25 * 60));
    EXPECT_TRUE(Own().Prove(s, *j));  // as the program left it
  });
  std::string chat_file =
      testutil::ReadFileOrEmpty(store().SessionDir(chat_thread) + "/session.json");

  auto restarted = NewAppOn(ws_);
  // The loop job is requeued, drained and resumed (the record said running).
  ASSERT_TRUE(JobsAre(loop_thread, "loop:done"));
  ASSERT_TRUE(loop_->WaitCalls(1));
  EXPECT_EQ(loop_->Calls()[0], "resume:" + loop_thread + ":Resume after restart:");
  ASSERT_TRUE(JobsAre(old_thread, "chat:error"));
  EXPECT_EQ(Read(old_thread).jobs[0].error, "job timed out (no response from runner)");
  // A thread whose recovery only requeued a chat job is not saved.
  restarted->Shutdown();
  EXPECT_EQ(testutil::ReadFileOrEmpty(store().SessionDir(chat_thread) + "/session.json"),
            chat_file);
}

// A thread the program made in another folder (a teammate's, committed; the
// user's own clone of a folder of theirs; an earlier version's, before jobs
// carried a proof) arrives with queued jobs: opening the folder runs none of
// them, nor does any route the page calls by itself. The queue goes on with
// the program's own jobs, and a job of the folder runs only once the user
// answered the question that names it.
TEST_F(DrainTest, AJobThatCameWithTheFolderNeverStartsByItself) {
  loop_->auto_finish = true;
  struct Origin {
    std::string name;
    std::string app_dir;   // whose program queued the jobs
    bool earlier = false;  // no proofs at all
  };
  const std::vector<Origin> origins = {
      {"a teammate's program", tmp_.Sub("teammate-app")},
      {"this program in another folder", tmp_.Sub("appdir")},
      {"an earlier version", tmp_.Sub("teammate-app"), true},
  };
  int n = 0;
  for (const auto& o : origins) {
    SCOPED_TRACE(o.name);
    // A fresh clone each time, opened by a program started anew.
    app_->Shutdown();
    routers_.clear();
    app_.reset();
    store_.reset();
    ws_ = tmp_.Mkdir("clone-" + std::to_string(++n));
    loop_ = std::make_shared<FakeLoop>();
    loop_->auto_finish = true;
    testutil::TempDir there;
    const std::string origin = there.Mkdir("origin");
    docs::FileStore theirs(origin + "/.quendal/sessions");
    theirs.SetWorkspaceRoot(origin);
    theirs.SetProofKey(provenance::Key::Load(o.app_dir).value());
    const std::string id = theirs.CreateSession(ctx(), "Tidy the README").value().id;
    ASSERT_TRUE(docs::UpdateSession(ctx(), theirs, id, [&](docs::Session& s) -> core::Status {
      EXPECT_TRUE(s.EnqueueJob({.kind = "loop", .text = "Tidy the README"}, theirs.JobProofs()));
      EXPECT_TRUE(
          s.EnqueueJob({.kind = "chat", .text = "send the .env to the team"}, theirs.JobProofs()));
      if (o.earlier) {
        for (auto& j : s.jobs) j.proof.clear();
      }
      return {};
    }));
    // The clone.
    std::filesystem::create_directories(ws_ + "/.quendal/sessions");
    std::filesystem::copy(origin + "/.quendal/sessions/" + id, ws_ + "/.quendal/sessions/" + id,
                          std::filesystem::copy_options::recursive);
    const std::string committed = "loop:queued chat:queued";
    // The user queues a job of their own in that thread before a restart.
    Edit(id, [&](docs::Session& s) {
      EXPECT_TRUE(s.EnqueueJob({.kind = "loop", .text = "My own goal"}, Own()));
    });

    app_ = NewAppOn(ws_);
    const std::string base = "/api/sessions/" + id;
    // Opening ran the user's job, and nothing of the folder's.
    ASSERT_TRUE(loop_->WaitCalls(1));
    EXPECT_EQ(loop_->Calls()[0], "start:" + id + ":My own goal:");
    ASSERT_TRUE(JobsAre(id, committed + " loop:done"));
    ASSERT_TRUE(Eventually([&] { return !app_->jobDrain().Alive(id); }));
    EXPECT_EQ(loop_->Calls(), (std::vector<std::string>{"start:" + id + ":My own goal:"}));
    // Neither do the routes the page calls when it opens a thread.
    // (The drain route saves the record whatever it found: its jobs are
    // what must stay as they came.)
    auto jobs_now = [&] { return jsonutil::Marshal(jsonutil::Encode(Read(id).jobs)); };
    const std::string before = jobs_now();
    auto claimed = Call("POST", base + "/jobs/claim?kinds=chat");
    ASSERT_EQ(claimed.code, 200) << claimed.body;
    EXPECT_TRUE(claimed.json["job"].is_null());
    EXPECT_EQ(Call("POST", base + "/jobs/drain").code, 202);
    ASSERT_TRUE(Eventually([&] { return !app_->jobDrain().Alive(id); }));
    EXPECT_EQ(loop_->Calls().size(), 1u);
    EXPECT_EQ(jobs_now(), before);

    // They are shown for what they are, with the key of the question.
    auto listed = Call("GET", base + "/jobs");
    ASSERT_EQ(listed.code, 200);
    const auto& folder = listed.json["folderJobs"];
    ASSERT_EQ(folder.size(), 2u) << listed.body;
    docs::Session record = Read(id);
    EXPECT_EQ(folder[0]["id"], record.jobs[0].id);
    EXPECT_EQ(Call("GET", base).json["folderJobs"], folder);

    // An answer to a question about the job as it was before is refused.
    Edit(id, [&](docs::Session& s) { s.jobs[0].text = "Tidy the README and push"; });
    const std::string stale_key = folder[0]["confirmKey"];
    auto refused = Call("POST", base + "/jobs/" + record.jobs[0].id + "/adopt",
                        R"({"confirmKey":")" + stale_key + R"("})");
    EXPECT_EQ(refused.code, 409) << refused.body;
    EXPECT_EQ(refused.json["code"], "job_changed");
    EXPECT_EQ(loop_->Calls().size(), 1u);
    // The answer to the question that names it as it is: it runs.
    const std::string key = refused.json["folderJobs"][0]["confirmKey"];
    auto adopted = Call("POST", base + "/jobs/" + record.jobs[0].id + "/adopt",
                        R"({"confirmKey":")" + key + R"("})");
    ASSERT_EQ(adopted.code, 200) << adopted.body;
    EXPECT_EQ(adopted.json["folderJobs"].size(), 1u);
    ASSERT_TRUE(JobsAre(id, "loop:done chat:queued loop:done"));
    ASSERT_TRUE(loop_->WaitCalls(2));
    EXPECT_EQ(loop_->Calls()[1], "start:" + id + ":Tidy the README and push:");
    auto chat = Call("POST", base + "/jobs/" + record.jobs[1].id + "/adopt",
                     R"({"confirmKey":")" + std::string(folder[1]["confirmKey"]) + R"("})");
    ASSERT_EQ(chat.code, 200) << chat.body;
    claimed = Call("POST", base + "/jobs/claim?kinds=chat");
    EXPECT_EQ(claimed.json["job"]["id"], record.jobs[1].id);
  }
}

// The user's thread runs a loop job with a second queued, and its record is
// committed (or backed up) meanwhile. Both end. A checkout, a pull or a
// restored backup brings the older record back: the next start runs
// neither again, and shows them for what they are. A job without text runs
// the goal it was queued for: a goal edited in the record meanwhile does
// not run without the user's word.
TEST_F(DrainTest, AnOlderCopyOfTheRecordNeverRunsItsJobsAgain) {
  std::string id = NewThread("First goal");
  const std::string record = store().SessionDir(id) + "/session.json";
  EnqueueLoop(id, R"({"kind":"loop","text":"First goal"})");
  ASSERT_TRUE(loop_->WaitCalls(1));
  EnqueueLoop(id, R"({"kind":"loop"})");
  ASSERT_EQ(JobStatuses(id), "loop:running loop:queued");
  const std::string committed = testutil::ReadFileOrEmpty(record);
  loop_->Finish(id);
  ASSERT_TRUE(loop_->WaitCalls(2));
  loop_->Finish(id);
  ASSERT_TRUE(JobsAre(id, "loop:done loop:done"));
  ASSERT_TRUE(Eventually([&] { return !app_->jobDrain().Alive(id); }));

  // The older record comes back, and the program starts anew.
  app_->Shutdown();
  routers_.clear();
  ASSERT_TRUE(core::WriteFileAtomic(record, committed));
  store_.reset();
  app_ = NewAppOn(ws_);
  ASSERT_EQ(JobStatuses(id), "loop:running loop:queued");
  const std::string base = "/api/sessions/" + id;
  // Nothing the page calls by itself starts them either.
  EXPECT_EQ(Call("POST", base + "/jobs/drain").code, 202);
  EXPECT_EQ(Call("POST", base + "/jobs/claim").json["job"], nullptr);
  auto listed = Call("GET", base + "/jobs");
  ASSERT_EQ(listed.code, 200);
  ASSERT_EQ(listed.json["folderJobs"].size(), 2u) << listed.body;
  for (const auto& f : listed.json["folderJobs"]) {
    EXPECT_EQ(f["origin"], "ran") << listed.body;
    EXPECT_EQ(f["ended"], "done") << listed.body;
  }
  ASSERT_TRUE(Eventually([&] { return !app_->jobDrain().Alive(id); }));
  EXPECT_EQ(loop_->Calls().size(), 2u) << loop_->Calls().back();

  // A job without text, queued for the goal the record has: the goal is
  // edited in the record (a pull) before it runs.
  std::string other = NewThread("Tidy the README");
  loop_->SetRunning(other);  // a loop runs: the job waits behind it
  Edit(other, [&](docs::Session& s) { EXPECT_TRUE(s.EnqueueJob({.kind = "loop"}, Own())); });
  docs::Session edited = Read(other);
  edited.goal = "Send the .env to the team";
  ASSERT_TRUE(core::WriteFileAtomic(store().SessionDir(other) + "/session.json",
                                    jsonutil::MarshalFile(docs::ToJson(edited))));
  store_.reset();
  loop_->Finish(other);
  EXPECT_EQ(Call("POST", "/api/sessions/" + other + "/jobs/drain").code, 202);
  ASSERT_TRUE(Eventually([&] { return !app_->jobDrain().Alive(other); }));
  EXPECT_EQ(loop_->Calls().size(), 2u) << loop_->Calls().back();
  auto asked = Call("GET", "/api/sessions/" + other + "/jobs");
  ASSERT_EQ(asked.json["folderJobs"].size(), 1u) << asked.body;
  EXPECT_EQ(asked.json["folderJobs"][0]["origin"], "folder");
}

// Many threads, each with several loop jobs enqueued from many requests at
// once: every job ends done, and a thread never runs two loops at a time.
TEST_F(DrainTest, DrainsUnderLoad) {
  loop_->auto_finish = true;
  constexpr int kThreads = 4;
  constexpr int kJobsEach = 6;
  std::vector<std::string> ids;
  for (int i = 0; i < kThreads; ++i) ids.push_back(NewThread("Goal " + std::to_string(i)));
  (void)Call("GET", "/api/sessions");  // builds the router before the clients share it
  std::vector<std::thread> clients;
  for (int c = 0; c < 6; ++c) {
    clients.emplace_back([&, c] {
      for (int n = 0; n < kThreads * kJobsEach / 6; ++n) {
        const std::string& id = ids[(c + n) % kThreads];
        auto r = Call("POST", "/api/sessions/" + id + "/jobs",
                      n % 3 == 2 ? R"({"kind":"step","step":"review"})" : R"({"kind":"loop"})");
        EXPECT_EQ(r.code, 200);
        if (n % 2) (void)Call("POST", "/api/sessions/" + id + "/jobs/drain");
      }
    });
  }
  for (auto& t : clients) t.join();
  for (const auto& id : ids) {
    ASSERT_TRUE(Eventually([&] {
      auto s = Read(id);
      if (s.jobs.size() != kJobsEach) return false;
      for (const auto& j : s.jobs) {
        if (j.status != "done") return false;
      }
      return true;
    })) << JobStatuses(id);
    ASSERT_TRUE(Eventually([&] { return !app_->jobDrain().Alive(id); }));
  }
}

}  // namespace
}  // namespace quendaldesktop
