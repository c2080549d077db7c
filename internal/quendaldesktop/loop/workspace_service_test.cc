/*
 * Tests the workspace service against a real file store in a temporary folder, with fakes for
 * power, keep-awake, the model and the test runner. The fixture builds each service with callbacks
 * that read and write fixture fields, so a test steers the runner through test_results_ and
 * test_command_ and then reads back what the runner saw. Loop tests start a background task and
 * poll until its id is no longer listed before they check the stored thread. Step tests call
 * RunStep directly and compare its result with the documents, events and status left in the store.
 */
#include "internal/quendaldesktop/loop/workspace_service.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "internal/quendaldesktop/agentrun/engine.h"
#include "internal/quendaldesktop/changes/store.h"
#include "internal/quendaldesktop/docs/store.h"
#include "internal/quendaldesktop/testsite/testing.h"
#include "internal/quendaldesktop/testsite/testsite.h"
#include "internal/shared/awake/awake.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/testutil/testutil.h"

namespace loop {
namespace {

class FakePower : public PowerGuard {
 public:
  FakePower(bool plugged, std::string source) : plugged_(plugged), source_(std::move(source)) {}
  std::pair<bool, std::string> Plugged(const core::ContextPtr&) override {
    // Counted so a test can tell a loop that passed the power check from one that never asked.
    // Atomic because the loop's task adds to it while the test thread reads.
    ++calls;
    return {plugged_, source_};
  }
  std::atomic<int> calls{0};

 private:
  bool plugged_;
  std::string source_;
};

class FakeAwake : public AwakeController {
 public:
  explicit FakeAwake(bool fail = false) : fail_(fail) {}
  core::Status EnableForLoop(const core::ContextPtr&) override {
    // Counts attempts, failed ones included, so zero means the loop ended before it reached
    // keep-awake.
    ++enabled;
    if (fail_) return core::Fail("no inhibitor");
    return {};
  }
  void DisableForLoop() override { ++disabled; }
  std::atomic<int> enabled{0}, disabled{0};

 private:
  bool fail_;
};

// One model reply for every call.
class OneReplyAgent : public agents::Agent {
 public:
  explicit OneReplyAgent(std::string reply) : reply_(std::move(reply)) {}
  core::Result<agents::ChatResponse> Chat(const core::ContextPtr&,
                                          const agents::ChatRequest& req) override {
    // The lock covers requests; a test that reads the list takes mu_ as well.
    std::lock_guard lock(mu_);
    requests.push_back(req.messages);
    return agents::ChatResponse{.message = reply_, .usage = {}};
  }
  std::string Name() const override { return "one"; }
  std::mutex mu_;
  std::vector<std::vector<agents::Message>> requests;

 private:
  std::string reply_;
};

// A latch the autonomous function waits on.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu);
    // The predicate makes the order harmless: a Wait that comes after Open sees open already true
    // and returns at once. The gate never closes again.
    cv.wait(lock, [&] { return open; });
  }
};

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The workspace is a subfolder, which leaves room in tmp_ for folders that must lie outside
    // it, such as the test root. The session store itself lies inside the workspace.
    ws_ = tmp_.Mkdir("ws");
    store_ = std::make_shared<docs::FileStore>(ws_ + "/.quendal/sessions");
  }

  std::shared_ptr<WorkspaceService> NewService(
      std::shared_ptr<agents::Agent> agent = nullptr,
      std::shared_ptr<changes::Recorder> changes = nullptr) {
    auto svc = New(
        store_,
        [agent](const core::ContextPtr&,
                const std::string&) -> core::Result<std::shared_ptr<agents::Agent>> {
          // A null agent stands for one that cannot be reached: the service is built as usual and
          // the error shows up when a step resolves its agent.
          if (!agent) return core::Fail("agent unreachable");
          return agent;
        },
        [this](const core::ContextPtr&, const runner::Site& site,
               const std::string& command) -> core::Result<runner::Result> {
          // The tests run at the workspace's path through an overlay, or in
          // a scratch copy outside the workspace.
          if (auto refused = testsite::OverlayRefused(site)) {
            // The reason is kept for Where, which expects it in the test record. The refusal
            // returns before test_results_ is touched, so a following call in a scratch copy still
            // finds its result there.
            overlay_refused_ = refused->message();
            return core::Fail(*refused);
          }
          if (site.overlay) {
            EXPECT_EQ(site.folder, ws_);
          } else {
            // The trailing slash asks for a folder inside the test root, not the root itself or a
            // sibling whose name starts the same way.
            EXPECT_TRUE(site.folder.starts_with(tmp_.Sub("verify") + "/")) << site.folder;
          }
          seen_overlay_ = site.overlay != nullptr;
          // Read while the site exists, as the overlay or copy is gone after the step.
          seen_a_ = testsite::ReadAtSite(site, "a.txt");
          // An empty list plays a runner that could not run at all, which is an error, unlike a
          // false entry, which is a run whose tests failed.
          if (test_results_.empty()) return core::Fail("runner broke");
          runner::Result r;
          r.command = command;
          r.passed = test_results_.front();
          // A failing run exits with 2, which the test record shows as "FAILED (exit 2)".
          r.exit_code = r.passed ? 0 : 2;
          r.stdout_text = "out";
          r.stderr_text = "err";
          r.at = "2024-01-01T00:00:00Z";
          // Each run uses up the front entry, so {false, true} gives a failing run and then a
          // passing one.
          test_results_.erase(test_results_.begin());
          return r;
        },
        std::move(changes), ws_, [this] { return test_command_; });
    svc->WithTestRoot(tmp_.Sub("verify"));
    svc->WithLoopChange([this](const std::string& id) {
      // The callback runs on the loop's task, so the list needs the lock here and wherever a test
      // reads it.
      std::lock_guard lock(mu_);
      changes_seen_.push_back(id);
    });
    return svc;
  }
  // What the test record says of where the last tests ran.
  std::string Where(int pending) const {
    // Where the overlay could not be entered, the record says why.
    return fmt::format(
        "Ran in {} of the workspace with {} pending change{} applied.{}",
        seen_overlay_ ? "an overlay" : "a scratch copy", pending, pending == 1 ? "" : "s",
        overlay_refused_.empty() ? ""
                                 : " The overlay was not available: " + overlay_refused_ + ".");
  }
  std::string NewThread(const std::string& goal = "Do the thing") {
    return store_->CreateSession(ctx(), goal).value().id;
  }
  // Reads the record afresh from the store. value() assumes the thread exists, so an expected
  // failure has to be checked through the store or the service instead.
  docs::Session Read(const std::string& id) { return store_->GetSession(ctx(), id).value(); }
  std::vector<std::string> Titles(const std::string& id) {
    std::vector<std::string> out;
    auto events = store_->ListActivityEvents(ctx(), id).value();
    for (const auto& e : events) out.push_back(e.title);
    return out;
  }
  bool Has(const std::vector<std::string>& titles, std::string_view t) {
    return std::find(titles.begin(), titles.end(), t) != titles.end();
  }
  core::ContextPtr ctx() { return core::Context::Background(); }

  testutil::TempDir tmp_;
  std::string ws_;
  std::shared_ptr<docs::FileStore> store_;
  std::string test_command_ = "make test";
  // Outcomes of the coming test runs, front first; true is a pass.
  std::vector<bool> test_results_;
  std::string seen_a_;  // a.txt as the last test run saw it
  // Set by the last run that was not refused; Where turns it into the expected wording.
  bool seen_overlay_ = false;
  std::string overlay_refused_;
  // Guards changes_seen_ only.
  std::mutex mu_;
  std::vector<std::string> changes_seen_;
};

// The gate keeps the first loop inside its autonomous function, so the later starts surely meet an
// id that is still listed.
TEST_F(ServiceTest, OneLoopPerThread) {
  auto svc = NewService();
  Gate gate;
  std::atomic<int> calls{0};
  svc->WithAutonomous([&](const core::ContextPtr&, const std::string&, const std::string&) {
    ++calls;
    gate.Wait();
    return core::Status{};
  });
  std::string id = NewThread();
  EXPECT_FALSE(svc->StartRun("   ", "g", ""));
  // The padded id is trimmed before it is listed, which is why the bare id is found by IsRunning
  // and refused on the next start.
  ASSERT_TRUE(svc->StartRun(" " + id + " ", "g", ""));
  EXPECT_TRUE(svc->IsRunning(id));
  EXPECT_FALSE(svc->StartRun(id, "g", ""));
  // A resume shares the same list of ids, so it cannot slip in beside a normal run.
  EXPECT_FALSE(svc->StartResumeRun(id, "g", ""));
  // A thread is stale when its stored status says running but no loop is listed for it. Here the
  // loop is alive; after it ends the same question gives true, and a status of complete is not
  // stale either way.
  EXPECT_FALSE(svc->IsStaleRunning(id, "running"));
  EXPECT_TRUE(testutil::Eventually([&] { return calls == 1; }));
  gate.Open();
  EXPECT_TRUE(testutil::Eventually([&] { return !svc->IsRunning(id); }));
  EXPECT_TRUE(svc->IsStaleRunning(id, "running"));
  EXPECT_FALSE(svc->IsStaleRunning(id, "complete"));
  // Still one call: the refused starts were dropped, not queued for later.
  EXPECT_EQ(calls, 1);
  // The change is told once the run is no longer listed.
  EXPECT_TRUE(testutil::Eventually([&] {
    std::lock_guard lock(mu_);
    return changes_seen_.size() >= 2;
  }));
  // Both entries carry the trimmed id, one told at the start of the task and one after the id left
  // the list.
  std::lock_guard lock(mu_);
  EXPECT_EQ(changes_seen_, (std::vector<std::string>{id, id}));
}

TEST_F(ServiceTest, PowerAndKeepAwake) {
  struct Case {
    std::string name;
    bool plugged;
    // Chooses StartResumeRun over StartRun; the saved progress is set up apart from it.
    bool resume;
    std::string progress;  // loop-progress.json: "", the run's own ("own"), or this text
    bool awake_fails;
    // Whether the autonomous function is expected to be reached.
    bool runs;
    std::vector<std::string> titles;  // in order
  } cases[] = {
      {"plugged in",
       true,
       false,
       "",
       false,
       true,
       {"Autonomous agent started", "Power check: plugged in", "Awake enabled", "Awake disabled"}},
      {"on battery", false, false, "", false, false, {"Loop blocked: Mac is on battery"}},
      // A saved place that came with the folder is no run to resume.
      {"saved progress of the folder's is no resume",
       false,
       false,
       "{\"chunkIdx\":1}",
       false,
       false,
       {"Loop blocked: Mac is on battery"}},
      {"resume on battery",
       false,
       true,
       "",
       false,
       true,
       {"Autonomous agent started", "Awake enabled", "Awake disabled"}},
      {"saved progress counts as resume",
       false,
       false,
       "own",
       false,
       true,
       {"Autonomous agent started", "Awake enabled", "Awake disabled"}},
      {"keep-awake unavailable",
       true,
       false,
       "",
       true,
       true,
       {"Autonomous agent started", "Power check: plugged in", "Awake unavailable"}},
  };
  // Each case gets its own service, fakes and thread, so neither counters nor events carry over.
  for (const auto& c : cases) {
    auto svc = NewService();
    auto power = std::make_shared<FakePower>(c.plugged, c.plugged ? "AC Power" : "Battery Power");
    auto awake = std::make_shared<FakeAwake>(c.awake_fails);
    std::atomic<int> runs{0};
    svc->WithPowerGuard(power, awake)
        .WithAutonomous([&](const core::ContextPtr&, const std::string&, const std::string&) {
          ++runs;
          return core::Status{};
        });
    std::string id = NewThread();
    // Both ways store progress, but only a place written by saveOwnProgress turns StartRun into a
    // resume. The same file put there by SaveDoc leaves the start fresh, so on battery it is
    // blocked.
    if (c.progress == "own") {
      // As a run saves its place.
      agentrun::saveOwnProgress(ctx(), store_.get(), id, {.chunk_idx = 1});
    } else if (!c.progress.empty()) {
      ASSERT_TRUE(store_->SaveDoc(ctx(), id, "loop-progress.json", c.progress));
    }
    ASSERT_TRUE(c.resume ? svc->StartResumeRun(id, "g", "") : svc->StartRun(id, "g", ""));
    // The id leaves the list only after Execute has returned, so the events and the record read
    // below are final.
    ASSERT_TRUE(testutil::Eventually([&] { return !svc->IsRunning(id); })) << c.name;
    EXPECT_EQ(runs, c.runs ? 1 : 0) << c.name;
    // The whole list is compared, so an extra or misplaced event fails the case as a missing one
    // does.
    EXPECT_EQ(Titles(id), c.titles) << c.name;
    docs::Session s = Read(id);
    if (c.runs) {
      // Execute marks the record running and leaves it so; a final status would come from the
      // autonomous function, and this one writes none.
      EXPECT_EQ(s.status, "running") << c.name;
      // With no hold taken there is nothing to let go, so DisableForLoop must not be called.
      EXPECT_EQ(awake->disabled, c.awake_fails ? 0 : 1) << c.name;
      if (c.awake_fails) {
        // No hold: said once, with the reason.
        EXPECT_EQ(store_->ListActivityEvents(ctx(), id).value().back().detail,
                  "The machine is not kept awake for this loop: no inhibitor")
            << c.name;
      }
    } else {
      EXPECT_EQ(s.status, "blocked") << c.name;
      EXPECT_EQ(s.failure_code, "loop.on_battery") << c.name;
      EXPECT_EQ(s.steps.back().summary, "Mac is on battery") << c.name;
      // The power check comes before keep-awake, so a blocked loop never even tries for a hold.
      EXPECT_EQ(awake->enabled, 0) << c.name;
      auto events = store_->ListActivityEvents(ctx(), id).value();
      EXPECT_EQ(events.back().detail,
                "Power source: Battery Power. Plug into power before starting an automatic loop.");
      EXPECT_EQ(events.back().failure_code, "loop.on_battery");
    }
    // A resume, asked for or found through its own saved progress, skips the power check
    // altogether. The progress file that came with the folder still gives one call.
    EXPECT_EQ(power->calls, (c.resume || c.progress == "own") ? 0 : 1) << c.name;
  }
}

// Calls Execute directly because a started task drops the result, leaving no other way to see the
// error.
TEST_F(ServiceTest, ExecuteGivesTheRunError) {
  auto svc = NewService();
  auto awake = std::make_shared<FakeAwake>();
  // With no power guard the check is skipped, while keep-awake still works.
  svc->WithPowerGuard(nullptr, awake)
      .WithAutonomous([](const core::ContextPtr&, const std::string&, const std::string&) {
        return core::Status(core::Fail("run broke"));
      });
  std::string id = NewThread();
  auto st = svc->Execute(ctx(), id, "g", "", {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "run broke");
  // The hold is released although the run failed, and its event is still the last one.
  EXPECT_EQ(awake->disabled, 1);
  EXPECT_EQ(Titles(id).back(), "Awake disabled");
  // An unknown thread fails while its record is loaded, before anything is run.
  EXPECT_FALSE(svc->Execute(ctx(), "no-such-thread", "g", "", {}));
}

// A real keep-awake manager over a stand-in inhibitor holds while the loop
// runs and lets go when it ends.
TEST_F(ServiceTest, KeepAwakeHeldDuringTheRun) {
  std::string log = tmp_.Sub("holds.log");
  // A call whose last argument is true exits at once with success; another call logs its arguments
  // and stays alive like a real hold. The exec replaces the shell with sleep, so ending that one
  // process ends the hold.
  std::string exe = testutil::WriteScript(tmp_.Sub("bin/systemd-inhibit"),
                                          "for a in \"$@\"; do last=\"$a\"; done\n"
                                          "if [ \"$last\" = true ]; then exit 0; fi\n"
                                          "echo \"$*\" >> '" +
                                              log + "'\nexec sleep 1000\n");
  auto manager = std::make_shared<awake::Manager>(
      awake::Options{.inhibitor = exe, .probe_limit = std::chrono::minutes(1)});
  class Adapter : public AwakeController {
   public:
    explicit Adapter(std::shared_ptr<awake::Manager> m) : m_(std::move(m)) {}
    core::Status EnableForLoop(const core::ContextPtr& c) override { return m_->EnableForLoop(c); }
    void DisableForLoop() override { m_->DisableForLoop(); }

   private:
    std::shared_ptr<awake::Manager> m_;
  };
  auto svc = NewService();
  Gate gate;
  std::atomic<bool> held_during{false};
  svc->WithPowerGuard(std::make_shared<FakePower>(true, "AC Power"),
                      std::make_shared<Adapter>(manager))
      .WithAutonomous([&](const core::ContextPtr&, const std::string&, const std::string&) {
        // Read inside the run function, which shows that the hold is in place before the work
        // starts and not merely at some point during the loop.
        held_during = manager->Status().enabled;
        gate.Wait();
        return core::Status{};
      });
  std::string id = NewThread();
  ASSERT_TRUE(svc->StartRun(id, "g", ""));
  // The gate opens only after the hold was seen; otherwise the loop could end and release it
  // before the test looked.
  ASSERT_TRUE(testutil::Eventually([&] { return manager->Status().enabled; }));
  gate.Open();
  ASSERT_TRUE(testutil::Eventually([&] { return !svc->IsRunning(id); }));
  EXPECT_TRUE(held_during);
  // Needs no polling: Execute releases the hold before it returns, and the id is taken off the
  // list after that.
  EXPECT_FALSE(manager->Status().enabled);
}

TEST_F(ServiceTest, ShutdownStopsAndJoinsRunningLoops) {
  auto svc = NewService();
  std::atomic<bool> saw_cancel{false};
  svc->WithAutonomous([&](const core::ContextPtr& c, const std::string&, const std::string&) {
    // Loops until the context is cancelled, so only Shutdown can end this run.
    while (!c->WaitFor(std::chrono::milliseconds(20))) {
    }
    saw_cancel = true;
    return core::Status{};
  });
  std::string id = NewThread();
  ASSERT_TRUE(svc->StartRun(id, "g", ""));
  // The status is saved shortly before the run function is entered. That is early enough, since
  // Execute does not check for cancellation in between and the function is called all the same.
  ASSERT_TRUE(testutil::Eventually([&] { return Read(id).status == "running"; }));
  svc->Shutdown();
  // Checked without polling because Shutdown waits for the task; a Shutdown that only cancelled
  // could fail here.
  EXPECT_TRUE(saw_cancel);
  EXPECT_FALSE(svc->IsRunning(id));
  // The id is free again, so this refusal comes from the service having stopped and not from a
  // loop still listed.
  EXPECT_FALSE(svc->StartRun(id, "g", ""));
}

// Records proposals as the pending-changes store would, without parsing.
class FakeRecorder : public changes::Recorder {
 public:
  bool fail = false;
  // Filled by the test and handed out as it is. RecordFromProposals does not add to it, so
  // proposing files in a build leaves it unchanged.
  std::map<std::string, changes::PendingFileChange> pending;
  core::Result<std::map<std::string, changes::PendingFileChange>> PendingByPath(
      const core::ContextPtr&, std::string_view) override {
    return pending;
  }
  core::Result<changes::PendingChangeSet> RecordFromProposals(const core::ContextPtr&,
                                                              std::string_view,
                                                              std::string_view) override {
    // Fails only the recording; PendingByPath goes on working.
    if (fail) return core::Fail("store broke");
    changes::PendingChangeSet set;
    set.id = "c1";
    set.files.push_back({.path = "a.txt", .change_type = "modified"});
    set.files.push_back({.path = "b.txt", .change_type = "created"});
    return set;
  }
};

// Walks one thread through the steps in order. Each part builds on the state the earlier ones
// stored, so moving a step changes what the later checks see.
TEST_F(ServiceTest, ManualSteps) {
  auto agent = std::make_shared<OneReplyAgent>("1. Do it");
  auto recorder = std::make_shared<FakeRecorder>();
  auto svc = NewService(agent, recorder);
  std::string id = NewThread("Say hello");

  // Step names are matched with their case, and an unknown one is an error rather than a failed
  // step result.
  auto unknown = svc->RunStep(ctx(), id, "", "Plan");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "unknown step: \"Plan\"");

  // Build is not among the missing steps, so a thread can be completed without it.
  auto blocked = svc->RunStep(ctx(), id, "", "complete").value();
  EXPECT_EQ(blocked, (StepResult{"complete", "blocked",
                                 "Cannot complete — missing steps: plan, review, tests", ""}));
  EXPECT_EQ(Read(id).status, "blocked");

  auto plan = svc->RunStep(ctx(), id, "agent-7", "plan").value();
  EXPECT_EQ(plan, (StepResult{"plan", "complete", "Plan saved", "1. Do it"}));
  docs::Session s = Read(id);
  // The plan step lifts the blocked status that the early complete left behind.
  EXPECT_EQ(s.status, "running");
  EXPECT_EQ(s.agent_id, "agent-7");
  EXPECT_EQ(store_->ReadDoc(ctx(), id, "plan.md").value(), "# Plan\n\n1. Do it\n");
  EXPECT_EQ(s.messages.back().content, "**Plan**\n\n1. Do it");
  {
    std::lock_guard lock(agent->mu_);
    const auto& req = agent->requests.back();
    ASSERT_EQ(req.size(), 3u);
    EXPECT_TRUE(req[0].content.starts_with("You are an AI agent running inside Zorvak Tidewell."));
    EXPECT_TRUE(req[0].content.ends_with("- Local Env: manage local command environment"));
    // The goal text comes from the stored thread, as RunStep is given only the id.
    EXPECT_EQ(req[2].content,
              "Goal:\nSay hello\n\nProduce a short numbered plan to achieve this goal.");
  }

  auto build = svc->RunStep(ctx(), id, "", "build").value();
  EXPECT_EQ(build.summary, "Proposed 2 file change(s)");
  s = Read(id);
  EXPECT_EQ(s.agent_id, "agent-7");  // the thread's agent is used and kept
  // Two proposed files and build.md; the plan step before it added no artifact.
  ASSERT_EQ(s.artifacts.size(), 3u);
  EXPECT_EQ(s.artifacts[0].description, "Proposed modified (pending — not applied)");
  EXPECT_EQ(s.artifacts[2].name, "build.md");
  auto events = store_->ListActivityEvents(ctx(), id).value();
  EXPECT_EQ(events.back().files, (std::vector<std::string>{"a.txt", "b.txt"}));

  // A recorder that fails does not fail the build step: the count drops to 0 and the event lists
  // no files.
  recorder->fail = true;
  EXPECT_EQ(svc->RunStep(ctx(), id, "", "build").value().summary, "Proposed 0 file change(s)");
  EXPECT_TRUE(store_->ListActivityEvents(ctx(), id).value().back().files.empty());

  EXPECT_EQ(svc->RunStep(ctx(), id, "", "review").value().summary, "Review saved");

  // Tests: a failing run, then a passing one; complete sees a pass.
  test_results_ = {false, true};
  auto t1 = svc->RunStep(ctx(), id, "", "tests").value();
  // The output is stdout followed directly by stderr, so "out" and "err" give "outerr". The step
  // itself is complete although the tests failed.
  EXPECT_EQ(t1, (StepResult{"tests", "complete", "Tests FAILED", "outerr"}));
  // Where(0) fits although the build proposed two files, because the fake's pending map is still
  // empty.
  EXPECT_EQ(store_->ReadDoc(ctx(), id, "tests.md").value(),
            "# Tests\n\nCommand: `make test`\nResult: FAILED (exit 2)\nAt: 2024-01-01T00:00:00Z\n" +
                Where(0) + "\n\n## stdout\n\n```\nout\n```\n\n## stderr\n\n```\nerr\n```\n");
  EXPECT_EQ(svc->RunStep(ctx(), id, "", "tests").value().summary, "Tests PASSED");
  // A failure code of an earlier block goes when the thread completes.
  ASSERT_TRUE(docs::UpdateSession(ctx(), *store_, id, [](docs::Session& r) -> core::Status {
    r.failure_code = "harness.subtask_incomplete";
    return {};
  }));
  // Only the second run, the pass, decides here; the failure before it does not hold the thread
  // back.
  auto done = svc->RunStep(ctx(), id, "", "complete").value();
  EXPECT_EQ(done, (StepResult{"complete", "complete", "Goal addressed. tests passed.", ""}));
  s = Read(id);
  EXPECT_EQ(s.status, "complete");
  EXPECT_EQ(s.failure_code, "");
  EXPECT_EQ(store_->ReadDoc(ctx(), id, "summary.md").value(),
            "# Summary\n\nGoal addressed. tests passed.\n\nGoal:\n\nSay hello\n");
  std::string activity = store_->ReadDoc(ctx(), id, "activity.md").value();
  EXPECT_TRUE(activity.starts_with("# Activity\n\n- "));
  EXPECT_NE(activity.find(" — Plan step completed\n"), std::string::npos);

  // Only the latest test run counts: a pass, then a failure, is a failure.
  test_results_ = {false};
  EXPECT_EQ(svc->RunStep(ctx(), id, "", "tests").value().summary, "Tests FAILED");
  done = svc->RunStep(ctx(), id, "", "complete").value();
  // The closing step has now run and not been blocked, yet its status is failed because the tests
  // did not pass.
  EXPECT_EQ(done, (StepResult{"complete", "failed",
                              "Goal addressed. tests did not pass — failure documented in "
                              "tests.md.",
                              ""}));
  EXPECT_EQ(Read(id).status, "failed");
}

// The tests step runs the tests on the thread's pending changes, through an
// overlay of the workspace or in a copy; the workspace keeps its files.
TEST_F(ServiceTest, ManualTestsSeeThePendingChanges) {
  // The file on disk, the pending before and the pending after are set up so that what the runner
  // reads tells which version it was given.
  tmp_.Write("ws/a.txt", "on disk\n");
  auto recorder = std::make_shared<FakeRecorder>();
  recorder->pending["a.txt"] = changes::PendingFileChange{
      .path = "a.txt", .change_type = "modified", .before = "on disk\n", .after = "proposed\n"};
  recorder->pending["b.txt"] = changes::PendingFileChange{
      .path = "b.txt", .change_type = "created", .before = "", .after = "new\n"};
  auto svc = NewService(std::make_shared<OneReplyAgent>("ok"), recorder);
  // The first pass accepts an overlay or a scratch copy, whichever the machine allows; the second
  // rules the overlay out.
  for (const char* mode : {"", "copy"}) {
    testutil::ScopedEnv force(std::string(testsite::kModeEnv), mode);
    std::string id = NewThread("Say hello");
    // Each pass starts with one result and cleared observations, so a value left by the first
    // cannot satisfy the second.
    test_results_ = {true};
    seen_a_.clear();
    overlay_refused_.clear();

    EXPECT_EQ(svc->RunStep(ctx(), id, "", "tests").value().summary, "Tests PASSED") << mode;
    EXPECT_EQ(seen_a_, "proposed\n") << mode;
    // Only the forced mode can say for certain that no overlay was used.
    if (*mode) EXPECT_FALSE(seen_overlay_);
    // Neither the edit of a.txt nor the new b.txt may reach the real workspace.
    EXPECT_EQ(testutil::ReadFileOrEmpty(ws_ + "/a.txt"), "on disk\n");
    EXPECT_FALSE(core::PathExists(ws_ + "/b.txt"));
    std::string doc = store_->ReadDoc(ctx(), id, "tests.md").value();
    // Two pending files give the plural "2 pending changes applied" in the record.
    EXPECT_NE(doc.find("At: 2024-01-01T00:00:00Z\n" + Where(2) + "\n\n## stdout"),
              std::string::npos)
        << doc;
    // Nothing is left behind.
    EXPECT_EQ(testutil::Sh("ls -A " + tmp_.Sub("verify")), "") << mode;
  }
}

TEST_F(ServiceTest, SkippedTestsAndFailedSteps) {
  auto svc = NewService(std::make_shared<OneReplyAgent>("ok"));
  std::string id = NewThread("Say hello");
  test_command_ = "";  // nothing to discover in the workspace either
  EXPECT_EQ(svc->RunStep(ctx(), id, "", "plan").value().status, "complete");
  EXPECT_EQ(svc->RunStep(ctx(), id, "", "review").value().status, "complete");
  EXPECT_EQ(svc->RunStep(ctx(), id, "", "tests").value().summary, "No tests configured (skipped)");
  // A skipped step stores no test result, which the complete step below then treats as not passed.
  EXPECT_TRUE(Read(id).test_results.empty());
  // The skipped tests count as a step that was done, so complete is not blocked; without a
  // recorded pass it ends as failed.
  auto done = svc->RunStep(ctx(), id, "", "complete").value();
  EXPECT_EQ(done.status, "failed");
  EXPECT_EQ(done.summary, "Goal addressed. tests did not pass — failure documented in tests.md.");
  EXPECT_EQ(Read(id).status, "failed");

  // The agent unreachable: the step fails in its result, not as an error.
  auto down = NewService(nullptr);
  std::string other = NewThread("Say hi");
  auto plan = down->RunStep(ctx(), other, "", "plan");
  // The result holds a value: the failure is told in its status and summary and is also written to
  // the thread.
  ASSERT_TRUE(plan);
  EXPECT_EQ(*plan, (StepResult{"plan", "failed", "agent unreachable", ""}));
  docs::Session s = Read(other);
  EXPECT_EQ(s.status, "failed");
  EXPECT_EQ(s.steps.back().status, "failed");
  EXPECT_EQ(s.messages.back().content, "**Loop stopped at plan** — agent unreachable");
  // A failed plan must not leave a document that looks like a finished one.
  EXPECT_FALSE(store_->ReadDoc(ctx(), other, "plan.md"));

  // A test runner that cannot run fails the tests step.
  test_command_ = "make test";
  // Empty again, so the runner returns an error instead of a failing result, and this time the
  // step's own status is failed.
  test_results_.clear();
  EXPECT_EQ(svc->RunStep(ctx(), id, "", "tests").value().status, "failed");
}

}  // namespace
}  // namespace loop
