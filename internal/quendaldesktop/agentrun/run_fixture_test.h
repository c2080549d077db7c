// A scripted model, a small tool set and a thread store in a temporary
// folder, for the run engine's tests.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "internal/quendaldesktop/agentrun/engine.h"
#include "internal/quendaldesktop/commandrunner/commandrunner.h"
#include "internal/quendaldesktop/docs/store.h"
#include "internal/quendaldesktop/testsite/testing.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/jsonutil/json.h"
#include "internal/shared/testutil/testutil.h"

namespace agentrun {

// Answers by the kind of request: the planning call, the split call, and the
// rounds (a round starts with a user turn that opens "Overall goal:"; each
// round plays the next script of replies, repeating its last reply when the
// loop asks for more).
class ScriptedAgent : public agents::Agent {
 public:
  std::string plan_reply = "1. Do the whole goal";
  std::string split_reply = "1. Just one step";
  std::vector<std::vector<std::string>> rounds;
  // Called before a round's first reply (1-based round of the script).
  std::function<void(int round)> on_round;
  // Overrides everything when set.
  std::function<core::Result<std::string>(const std::vector<agents::Message>&)> responder;
  std::optional<core::Error> round_error;  // every round call fails with it

  core::Result<agents::ChatResponse> Chat(const core::ContextPtr& ctx,
                                          const agents::ChatRequest& req) override {
    std::lock_guard lock(mu_);
    requests.push_back(req.messages);
    auto reply = answer(req.messages);
    // As a model client would, a call whose context ended fails.
    if (auto err = ctx->Err()) return std::unexpected(*err);
    if (!reply) return std::unexpected(reply.error());
    return agents::ChatResponse{.message = *reply, .usage = {}};
  }
  std::string Name() const override { return "scripted"; }

  std::vector<std::vector<agents::Message>> requests;
  int rounds_started = 0;

  // The user turns of every round, in order.
  std::vector<std::string> RoundTurns() const {
    std::vector<std::string> out;
    for (const auto& r : requests) {
      if (!r.empty() && r.back().role == "user" && r.back().content.starts_with("Overall goal:")) {
        out.push_back(r.back().content);
      }
    }
    return out;
  }

 private:
  core::Result<std::string> answer(const std::vector<agents::Message>& messages) {
    if (responder) return responder(messages);
    const auto& last = messages.back();
    if (last.content.ends_with("List subtasks:") && last.content.starts_with("Goal:")) {
      return plan_reply;
    }
    if (last.content.starts_with("Subtask to split:")) return split_reply;
    if (last.role == "user" && last.content.starts_with("Overall goal:")) {
      ++rounds_started;
      pos_ = 0;
      if (on_round) on_round(rounds_started);
    }
    if (round_error) return std::unexpected(*round_error);
    size_t r = static_cast<size_t>(rounds_started > 0 ? rounds_started - 1 : 0);
    if (r >= rounds.size() || rounds[r].empty()) return std::string("No marker here.");
    const auto& script = rounds[r];
    std::string reply = script[std::min(pos_, script.size() - 1)];
    ++pos_;
    return reply;
  }

  std::mutex mu_;
  size_t pos_ = 0;
};

inline std::string ToolCall(std::string_view tool, std::string_view path) {
  return jsonutil::Marshal(
      jsonutil::Object()
          .Put("tool", std::string(tool))
          .Put("args", jsonutil::Object().Put("path", std::string(path)).Build())
          .Build());
}

// read_file (fails for paths under "missing/" or named "missing*"), list_files,
// propose_change and run_command.
inline Registry SmallTools() {
  Registry r;
  r.Add("read_file", "Read a file", R"({"path":"a.txt"})",
        [](const core::ContextPtr&,
           const quendaldesktop::agentloop::Args& args) -> core::Result<std::string> {
          std::string path = args.contains("path") && args.at("path").is_string()
                                 ? args.at("path").get<std::string>()
                                 : "";
          if (path.starts_with("missing")) return core::Fail("file not found: " + path);
          return "contents of " + path;
        });
  r.Add("list_files", "List a folder", R"({"path":"."})",
        [](const core::ContextPtr&, const quendaldesktop::agentloop::Args&)
            -> core::Result<std::string> { return "a.txt\n"; });
  r.Add("propose_change", "Propose a change", R"({"path":"a.txt","content":"..."})",
        [](const core::ContextPtr&, const quendaldesktop::agentloop::Args&)
            -> core::Result<std::string> { return "Proposed change recorded (pending)."; });
  r.Add("run_command", "Run a command", R"({"command":"make"})",
        [](const core::ContextPtr&, const quendaldesktop::agentloop::Args&)
            -> core::Result<std::string> { return "exit code: 0\nok"; });
  return r;
}

inline StepTrace Step(std::string tool, jsonutil::Json args = jsonutil::Json::object(),
                      std::string error = "", std::string observation = "") {
  StepTrace s;
  s.tool = std::move(tool);
  for (auto it = args.begin(); it != args.end(); ++it) s.args[it.key()] = it.value();
  s.error = std::move(error);
  s.observation = std::move(observation);
  return s;
}

// A test command run as the app runs it: no shell, allow-listed, at the
// site it is given.
inline core::Result<runner::Result> RunTestAsTheAppDoes(const core::ContextPtr& ctx,
                                                        const runner::Site& site,
                                                        const std::string& command) {
  auto fields = core::Fields(command);
  commandrunner::Request req;
  req.command = fields.front();
  req.args = std::vector<std::string>(fields.begin() + 1, fields.end());
  req.timeout_seconds = 600;
  req.require_allowed = true;
  req.overlay = site.overlay;
  req.descendants_end_with_command = true;
  auto [ran, status] = commandrunner::Runner(site.folder).Run(ctx, req);
  if (!status) return core::Fail(status.error());
  return runner::Result{.command = command,
                        .exit_code = ran.exit_code,
                        .stdout_text = ran.stdout_text,
                        .stderr_text = ran.stderr_text,
                        .passed = ran.exit_code == 0,
                        .at = "2024-01-01T00:00:00Z"};
}

class RunFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ws_ = tmp_.Mkdir("ws");
    store_ = std::make_shared<docs::FileStore>(ws_ + "/.quendal/sessions");
    agent_ = std::make_shared<ScriptedAgent>();
  }

  // A run configuration over the scripted agent, the small tools and the
  // scripted test results (each run takes the next; the last repeats).
  Config MakeConfig() {
    Config cfg;
    cfg.store = store_;
    cfg.resolve = [this](const core::ContextPtr&,
                         const std::string&) -> core::Result<std::shared_ptr<agents::Agent>> {
      if (resolve_error_) return std::unexpected(*resolve_error_);
      return std::shared_ptr<agents::Agent>(agent_);
    };
    cfg.tools = [] { return SmallTools(); };
    cfg.workspace = ws_;
    cfg.test_command = [this] { return test_command_; };
    cfg.pending_changes = [this](const core::ContextPtr&, const std::string&)
        -> core::Result<std::map<std::string, changes::PendingFileChange>> { return pending_; };
    cfg.test_root = tmp_.Sub("verify");
    cfg.run_tests = [this](const core::ContextPtr& c, const runner::Site& site,
                           const std::string& command) -> core::Result<runner::Result> {
      // Tests run where they see the pending changes: at the workspace's
      // own path through an overlay, or in a scratch copy outside it.
      if (auto refused = testsite::OverlayRefused(site)) {
        overlay_refused_ = refused->message();
        return core::Fail(*refused);
      }
      if (site.overlay) {
        EXPECT_EQ(site.folder, ws_);
      } else {
        EXPECT_TRUE(site.folder.starts_with(tmp_.Sub("verify") + "/")) << site.folder;
      }
      test_sites_.push_back(site);
      if (on_test_) on_test_();
      // Killed with the run.
      if (auto err = c->Err()) return core::Fail(*err);
      if (runner_error_) return core::Fail(*runner_error_);
      if (test_results_.empty() && !test_check_) return core::Fail("no scripted test result");
      runner::Result r;
      r.command = command;
      r.passed = test_check_ ? test_check_(site) : test_results_.front();
      r.exit_code = r.passed ? 0 : 1;
      r.stdout_text = r.passed ? "ok" : "FAIL: test_greeting";
      r.at = "2024-01-01T00:00:00Z";
      if (!test_check_ && test_results_.size() > 1) test_results_.pop_front();
      ++test_runs_;
      return r;
    };
    cfg.set_status = [this](const std::string& label) {
      std::lock_guard lock(labels_mu_);
      labels_.push_back(label);
    };
    cfg.budget = BudgetForContext(32768, false);
    return cfg;
  }

  std::string NewThread(const std::string& goal) {
    auto s = store_->CreateSession(ctx(), goal);
    EXPECT_TRUE(s) << (s ? "" : s.error().message());
    return s ? s->id : "";
  }
  docs::Session Read(const std::string& id) { return store_->GetSession(ctx(), id).value(); }
  std::string Doc(const std::string& id, std::string_view name) {
    auto d = store_->ReadDoc(ctx(), id, name);
    return d ? *d : "<missing>";
  }
  // loop-progress.json as the run saved it, without its proof, which must
  // hold for the thread (else it says so): what a test compares.
  std::string ProgressDoc(const std::string& id) {
    std::string text = Doc(id, kProgressDoc);
    if (core::TrimSpace(text).empty()) return text;
    auto saved = loadSavedProgress(ctx(), store_.get(), id);
    return saved ? encodeSavedProgress(*saved) : "(no proof of ours) " + text;
  }
  // A saved place as the run itself would have left it.
  void WriteOwnProgress(const std::string& id, const savedProgress& p) {
    saveOwnProgress(ctx(), store_.get(), id, p);
  }
  std::vector<docs::ActivityEvent> Events(const std::string& id) {
    return store_->ListActivityEvents(ctx(), id).value();
  }
  bool HasEvent(const std::string& id, std::string_view title) {
    for (const auto& e : Events(id)) {
      if (e.title == title) return true;
    }
    return false;
  }
  const docs::Step* FindStep(const docs::Session& s, std::string_view name) {
    for (const auto& st : s.steps) {
      if (st.name == name) return &st;
    }
    return nullptr;
  }
  core::ContextPtr ctx() { return core::Context::Background(); }
  // What the test record says of where the first test run ran, with
  // `pending` changes applied.
  std::string WhereTestsRan(int pending) const {
    bool overlay = !test_sites_.empty() && test_sites_.front().overlay;
    return fmt::format("Ran in {} of the workspace with {} pending change{} applied.{}",
                       overlay ? "an overlay" : "a scratch copy", pending, pending == 1 ? "" : "s",
                       OverlayNote());
  }
  // What the record adds where the overlay could not be entered.
  std::string OverlayNote() const {
    return overlay_refused_.empty() ? ""
                                    : " The overlay was not available: " + overlay_refused_ + ".";
  }
  std::string overlay_refused_;

  testutil::TempDir tmp_;
  std::string ws_;
  std::shared_ptr<docs::FileStore> store_;
  std::shared_ptr<ScriptedAgent> agent_;
  std::optional<core::Error> resolve_error_;
  std::string test_command_ = "make test";
  std::deque<bool> test_results_{true};
  std::function<void()> on_test_;
  // When set, decides the test result from the site the tests ran at.
  std::function<bool(const runner::Site& site)> test_check_;
  std::vector<runner::Site> test_sites_;
  std::optional<core::Error> runner_error_;  // every test run fails to start with it
  std::map<std::string, changes::PendingFileChange> pending_;
  int test_runs_ = 0;
  std::mutex labels_mu_;
  std::vector<std::string> labels_;
};

}  // namespace agentrun
