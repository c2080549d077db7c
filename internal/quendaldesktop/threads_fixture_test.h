// An App with an open workspace, a scripted loop service and helpers to call
// its routes, for the thread, job, drain and live-event tests.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/quendaldesktop/app.h"
#include "internal/quendaldesktop/app_options.h"
#include "internal/quendaldesktop/docs/store.h"
#include "internal/quendaldesktop/jobdrain/drain.h"
#include "internal/quendaldesktop/jobdrain/events.h"
#include "internal/quendaldesktop/jobdrain/job_runners.h"
#include "internal/quendaldesktop/loop/service.h"
#include "internal/quendaldesktop/provenance/provenance.h"
#include "internal/quendaldesktop/workspacescope/scope.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/httptest/httptest.h"
#include "internal/shared/jsonutil/json.h"
#include "internal/shared/testutil/testutil.h"

namespace quendaldesktop {

// A loop service whose loops run until the test finishes them (or at once
// with auto_finish), recording every call.
class FakeLoop : public loop::Service {
 public:
  bool StartRun(const std::string& id, const std::string& goal, const std::string& agent) override {
    return start("start", id, goal, agent);
  }
  bool StartResumeRun(const std::string& id, const std::string& goal,
                      const std::string& agent) override {
    return start("resume", id, goal, agent);
  }
  bool IsRunning(const std::string& id) const override {
    std::lock_guard lock(mu_);
    return running_.contains(id);
  }
  core::Result<loop::StepResult> RunStep(const core::ContextPtr&, const std::string& id,
                                         const std::string& agent,
                                         const std::string& step) override {
    record("step:" + id + ":" + agent + ":" + step);
    static const std::set<std::string> known = {"plan", "build", "review", "tests", "complete"};
    if (!known.contains(step)) return core::Fail("unknown step: " + core::GoQuote(step));
    return loop::StepResult{};
  }

  // Ends the loop of a thread, as its task would, and tells the App.
  void Finish(const std::string& id) {
    {
      std::lock_guard lock(mu_);
      running_.erase(id);
    }
    if (on_change) on_change(id);
  }
  // Marks a loop as running without any call (a loop started elsewhere).
  void SetRunning(const std::string& id) {
    std::lock_guard lock(mu_);
    running_.insert(id);
  }
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Waits until `n` calls were made.
  bool WaitCalls(size_t n, std::chrono::seconds limit = std::chrono::minutes(2)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return calls_.size() >= n; });
  }

  std::atomic<bool> auto_finish{false};
  std::atomic<bool> refuse{false};
  std::function<void(const std::string&)> on_change;

 private:
  bool start(const std::string& how, const std::string& id, const std::string& goal,
             const std::string& agent) {
    bool started = false;
    {
      std::lock_guard lock(mu_);
      if (!refuse && !running_.contains(id)) {
        started = true;
        if (!auto_finish) running_.insert(id);
      }
    }
    // Recorded after the loop counts as running, so a test that saw the
    // call can finish the loop.
    record(how + ":" + id + ":" + goal + ":" + agent);
    if (started && on_change) on_change(id);
    return started;
  }
  void record(std::string call) {
    {
      std::lock_guard lock(mu_);
      calls_.push_back(std::move(call));
    }
    cv_.notify_all();
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> running_;
  std::vector<std::string> calls_;
};

class ThreadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ws_ = tmp_.Mkdir("ws");
    loop_ = std::make_shared<FakeLoop>();
    app_ = NewAppOn(ws_);
  }
  void TearDown() override {
    if (app_) app_->Shutdown();
  }

  // The options of the fixture's Apps: short polls, no preflight, the
  // scripted loop service (or none). A stream's ticks come only where a test
  // asks for them, so a frame it reads is one it caused, however slow the
  // machine.
  AppOptions Options(bool with_loop = true) {
    AppOptions opts;
    opts.session_timings = {.events_heartbeat = std::chrono::hours(1),
                            .loop_poll = std::chrono::milliseconds(5)};
    // The scripted loops start without the preflight check (no agents here).
    opts.loop_gate = jobdrain::LoopGate{};
    if (with_loop) {
      opts.loop_service = [loop = loop_](const std::string&,
                                         const std::shared_ptr<docs::FileStore>&) { return loop; };
    } else {
      // A workspace without any loop service.
      opts.loop_service = [](const std::string&, const std::shared_ptr<docs::FileStore>&) {
        return std::shared_ptr<loop::Service>();
      };
    }
    return opts;
  }

  // An App on the workspace whose loop service is loop_ (a second App on
  // the same folder plays a restarted process).
  std::shared_ptr<App> NewAppOn(const std::string& ws, bool with_loop = true) {
    return NewAppOn(ws, Options(with_loop), with_loop);
  }
  std::shared_ptr<App> NewAppOn(const std::string& ws, const AppOptions& opts,
                                bool with_loop = true) {
    auto app = App::NewApp(tmp_.Sub("appdir"), "", false, nullptr, opts);
    if (with_loop) {
      App* raw = app.get();
      loop_->on_change = [raw](const std::string& id) { raw->threadEvents().Publish(id); };
    }
    app->workspace().Build(ws, false);
    return app;
  }

  core::ContextPtr ctx() { return core::Context::Background(); }
  // A store of the workspace's threads beside the App's, whose proofs are
  // the App's (the same application folder): a job it queues is the
  // program's own.
  docs::FileStore& store() {
    if (!store_) {
      store_ = std::make_unique<docs::FileStore>(ws_ + "/.quendal/sessions");
      store_->SetWorkspaceRoot(ws_);
      store_->SetProofKey(provenance::Key::Load(tmp_.Sub("appdir")).value());
      store_->SetLedger(provenance::Ledger::Open(tmp_.Sub("appdir"), ws_));
    }
    return *store_;
  }
  // The proofs of the program's own jobs in the workspace.
  docs::JobProof Own() { return store().JobProofs(); }

  struct Reply {
    int code;
    std::string body;
    jsonutil::Json json;
  };
  Reply Call(const std::string& method, const std::string& target, const std::string& body = "",
             App* app = nullptr) {
    app = app ? app : app_.get();
    auto it = routers_.find(app);
    if (it == routers_.end()) it = routers_.emplace(app, *app->Router()).first;
    auto req = httpserver::NewLocalRequest(method, target, body);
    httptest::Recorder rec;
    it->second.ServeHTTP(rec, req);
    Reply out{rec.code(), rec.body(), nullptr};
    if (auto j = jsonutil::Parse(rec.body())) out.json = *j;
    return out;
  }

  std::string NewThread(const std::string& goal = "Build the thing") {
    auto s = store().CreateSession(ctx(), goal);
    EXPECT_TRUE(s) << (s ? "" : s.error().message());
    return s ? s->id : "";
  }
  docs::Session Read(const std::string& id) { return store().GetSession(ctx(), id).value(); }
  // Changes the stored record under the thread lock.
  void Edit(const std::string& id, const std::function<void(docs::Session&)>& fn) {
    ASSERT_TRUE(docs::UpdateSession(ctx(), store(), id, [&](docs::Session& s) -> core::Status {
      fn(s);
      return {};
    }));
  }
  // Polls until `pred` holds (the drain runs on its own task).
  bool Eventually(const std::function<bool()>& pred,
                  std::chrono::seconds limit = std::chrono::minutes(2)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return pred();
  }
  std::string JobStatuses(const std::string& id) {
    std::string out;
    for (const auto& j : Read(id).jobs) out += (out.empty() ? "" : " ") + j.kind + ":" + j.status;
    return out;
  }

  testutil::TempDir tmp_;
  std::string ws_;
  std::shared_ptr<FakeLoop> loop_;
  std::shared_ptr<App> app_;
  std::unique_ptr<docs::FileStore> store_;
  std::map<App*, httpserver::Router> routers_;
};

}  // namespace quendaldesktop
