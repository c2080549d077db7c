// The run routes and the run configuration of the App, with the real loop
// service, a fake model server, a stand-in `make` and a stand-in inhibitor.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>

#include "internal/quendaldesktop/agentloop/agentloop.h"
#include "internal/quendaldesktop/agents/profile.h"
#include "internal/quendaldesktop/app.h"
#include "internal/quendaldesktop/app_options.h"
#include "internal/quendaldesktop/changes/store.h"
#include "internal/quendaldesktop/config/file_store.h"
#include "internal/quendaldesktop/docs/store.h"
#include "internal/quendaldesktop/gitstore/git_fixture_test.h"
#include "internal/quendaldesktop/jobdrain/events.h"
#include "internal/quendaldesktop/provenance/provenance.h"
#include "internal/quendaldesktop/runner/runner.h"
#include "internal/quendaldesktop/runsetup/run_setup.h"
#include "internal/quendaldesktop/testsite/testsite.h"
#include "internal/quendaldesktop/workspacescope/scope.h"
#include "internal/shared/ai/fakemodel/fakemodel.h"
#include "internal/shared/core/environ.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/core/timefmt.h"
#include "internal/shared/httptest/httptest.h"
#include "internal/shared/jsonutil/json.h"
#include "internal/shared/process/overlay.h"
#include "internal/shared/testutil/testutil.h"

namespace quendaldesktop {
namespace {

std::string ToolCall(std::string_view tool, std::string_view path) {
  return jsonutil::Marshal(
      jsonutil::Object()
          .Put("tool", std::string(tool))
          .Put("args", jsonutil::Object().Put("path", std::string(path)).Build())
          .Build());
}

// Every file and link below the workspace (bytes or link target, and
// mode), leaving out what the app itself writes there: its .quendal folder
// and the mirrored loop documents.
std::map<std::string, std::string> WorkspaceFiles(const std::string& ws) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(ws); it != fs::recursive_directory_iterator();
       ++it) {
    std::string rel = fs::relative(it->path(), ws).string();
    if (rel == ".quendal" || rel == "docs/loops") {
      it.disable_recursion_pending();
      continue;
    }
    struct stat st;
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    std::string entry = fmt::format("{:o} ", st.st_mode);
    if (S_ISLNK(st.st_mode)) {
      entry += fs::read_symlink(it->path()).string();
    } else if (S_ISREG(st.st_mode)) {
      entry += testutil::ReadFileOrEmpty(it->path().string());
    }
    out[rel] = entry;
  }
  return out;
}

// The paths whose entries differ between two listings.
std::string Changed(const std::map<std::string, std::string>& a,
                    const std::map<std::string, std::string>& b) {
  std::string out;
  for (const auto& [k, v] : a) {
    auto it = b.find(k);
    if (it == b.end() || it->second != v) out += k + "\n";
  }
  for (const auto& [k, v] : b) {
    if (!a.contains(k)) out += k + "\n";
  }
  return out;
}

// The last message's content of a logged chat request.
std::string LastContent(const fakemodel::LoggedRequest& r) {
  const auto& msgs = r.json["messages"];
  if (!msgs.is_array() || msgs.empty()) return "";
  return msgs.back().value("content", "");
}

struct Latch {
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
    // The test (or its teardown) opens it: only a hang reaches the bound.
    cv.wait_for(lock, std::chrono::minutes(10), [&] { return open; });
  }
};

class RunsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ws_ = tmp_.Mkdir("ws");
    tmp_.Write("ws/a.txt", "hello\n");
    std::string bin = tmp_.Mkdir("bin");
    testutil::WriteScript(bin + "/make",
                          "echo \"args: $*\"\necho \"token=$TOKEN\"\n"
                          "if [ \"$1\" = fail ]; then echo broken >&2; exit 1; fi\nexit 0");
    std::string holds = tmp_.Sub("holds.log");
    testutil::WriteScript(bin + "/systemd-inhibit",
                          "for a in \"$@\"; do last=\"$a\"; done\n"
                          "if [ \"$last\" = true ]; then exit 0; fi\n"
                          "echo \"$*\" >> '" +
                              holds + "'\nexec sleep 1000");
    path_ = std::make_unique<testutil::ScopedEnv>("PATH", bin + ":" + core::Getenv("PATH"));
    SetPower(true);

    Open(/*test_tools=*/true);
  }
  void TearDown() override {
    if (latch_) latch_->Open();
    if (app_) app_->Shutdown();
  }

  // An App on the workspace whose run rounds get the test's tools, or the
  // workspace tools.
  void Open(bool test_tools) {
    if (app_) app_->Shutdown();
    AppOptions opts;
    opts.session_timings = {.events_heartbeat = std::chrono::seconds(12),
                            .loop_poll = std::chrono::milliseconds(5)};
    opts.power_root = tmp_.Sub("power");
    if (test_tools) opts.loop_tools = TestTools;
    app_ = App::NewApp(tmp_.Sub("appdir"), "", false, nullptr, opts);
    app_->workspace().Build(ws_, false);
  }

  static void TestTools(const core::ContextPtr&, const runsetup::LoopToolsScope& scope,
                        ::agentloop::Registry& r) {
    std::string ws = scope.workspace;
    r.Add(
        "read_file", "Read a file", R"({"path":"a.txt"})",
        [ws](const core::ContextPtr&, const ::agentloop::Args& args) -> core::Result<std::string> {
          auto text = core::ReadFile(ws + "/" + args.at("path").get<std::string>());
          if (!text) return core::Fail("file not found");
          return *text;
        });
    r.Add("propose_change", "Propose a change", R"({"path":"a.txt"})",
          [](const core::ContextPtr&, const ::agentloop::Args&) -> core::Result<std::string> {
            return "Proposed change recorded (pending).";
          });
  }

  // A power-supply tree: mains online, or a discharging battery.
  void SetPower(bool plugged) {
    std::string root = tmp_.Mkdir("power");
    tmp_.Mkdir("power/AC");
    tmp_.Write("power/AC/type", "Mains\n");
    tmp_.Write("power/AC/online", plugged ? "1\n" : "0\n");
    tmp_.Mkdir("power/BAT0");
    tmp_.Write("power/BAT0/type", "Battery\n");
    tmp_.Write("power/BAT0/status", plugged ? "Charging\n" : "Discharging\n");
    tmp_.Write("power/BAT0/capacity", "50\n");
  }

  // A profile over the fake model server, answering like a small agent: a
  // plan, then per round read a.txt, propose a change and finish.
  void AddAgent() {
    auto server = fakemodel::Server::Start();
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    server_->SetResponder(
        [this](const fakemodel::LoggedRequest& r) -> std::optional<fakemodel::Reply> {
          std::string last = LastContent(r);
          if (last.ends_with("List subtasks:"))
            return fakemodel::Text("1. Update a.txt with a greeting");
          if (last.starts_with("Overall goal:")) {
            in_round_ = true;
            if (latch_) latch_->Wait();
            return fakemodel::Text(ToolCall("read_file", "a.txt"));
          }
          if (last.starts_with("OBSERVATION [read_file]")) {
            return fakemodel::Text(ToolCall("propose_change", "a.txt"));
          }
          return fakemodel::Text("DONE: Greeting added to a.txt");
        });
    agents::Config profile;
    profile.name = "Fake";
    profile.kind = "api";
    profile.base_url = server_->BaseURL() + "/v1";
    profile.is_default = true;
    auto saved = app_->agentStore()->Save(ctx(), profile);
    ASSERT_TRUE(saved) << saved.error().message();
    agent_id_ = saved->id;
  }
  void SetTestCommand(const std::string& command) {
    auto cfg = app_->cfgStore()->Load(ctx()).value();
    cfg.tests.command = command;
    ASSERT_TRUE(app_->cfgStore()->Save(ctx(), cfg));
  }

  struct Reply {
    int code;
    jsonutil::Json json;
  };
  Reply Call(const std::string& method, const std::string& target, const std::string& body = "") {
    if (!router_) router_ = std::make_unique<httpserver::Router>(*app_->Router());
    auto req = httpserver::NewLocalRequest(method, target, body);
    httptest::Recorder rec;
    router_->ServeHTTP(rec, req);
    Reply out{rec.code(), nullptr};
    if (auto j = jsonutil::Parse(rec.body())) out.json = *j;
    return out;
  }

  // Trusts the workspace's own configuration, as the open-time question's
  // "Trust" does.
  void Trust() {
    ASSERT_EQ(
        Call("POST", "/api/workspace", R"({"path":")" + ws_ + R"(","trustRepoConfig":true})").code,
        200);
  }

  // Beside the App's store, with its proofs (the same application folder).
  docs::FileStore& store() {
    if (!store_) {
      store_ = std::make_unique<docs::FileStore>(ws_ + "/.quendal/sessions");
      store_->SetWorkspaceRoot(ws_);
      store_->SetProofKey(provenance::Key::Load(tmp_.Sub("appdir")).value());
      store_->SetLedger(provenance::Ledger::Open(tmp_.Sub("appdir"), ws_));
    }
    return *store_;
  }
  docs::JobProof Own() { return store().JobProofs(); }
  std::string NewThread(const std::string& goal) {
    return store().CreateSession(ctx(), goal).value().id;
  }
  docs::Session Read(const std::string& id) { return store().GetSession(ctx(), id).value(); }
  std::vector<std::string> Titles(const std::string& id) {
    std::vector<std::string> out;
    auto events = store().ListActivityEvents(ctx(), id).value();
    for (const auto& e : events) out.push_back(e.title);
    return out;
  }
  void HoldJob(const std::string& id, const std::string& kind) {
    ASSERT_TRUE(docs::UpdateSession(ctx(), store(), id, [&](docs::Session& s) -> core::Status {
      EXPECT_TRUE(s.EnqueueJob(docs::EnqueueJobInput{.kind = kind, .text = "x"}, Own()));
      TRY(s.ClaimNextJobWhere(nullptr, Own()));
      return {};
    }));
  }
  core::ContextPtr ctx() { return core::Context::Background(); }

  testutil::TempDir tmp_;
  std::string ws_;
  std::unique_ptr<testutil::ScopedEnv> path_;
  std::unique_ptr<fakemodel::Server> server_;
  std::shared_ptr<App> app_;
  std::unique_ptr<httpserver::Router> router_;
  std::unique_ptr<docs::FileStore> store_;
  std::unique_ptr<Latch> latch_;
  std::string agent_id_;
  std::atomic<bool> in_round_{false};
};

TEST_F(RunsTest, RunTestCommand) {
  ASSERT_EQ(
      Call("POST", "/api/localenv",
           R"({"vars":[{"key":"TOKEN","value":"s3cr3t-value","secret":true,"enabled":true}]})")
          .code,
      200);
  EXPECT_EQ(app_->runSetup().TestCommand(), "");
  SetTestCommand("make test -v");
  EXPECT_EQ(app_->runSetup().TestCommand(), "make test -v");

  auto ok = app_->runSetup().RunTest(ctx(), runner::Site{.folder = ws_}, "  make test -v ");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->command, "make test -v");
  EXPECT_TRUE(ok->passed);
  EXPECT_EQ(ok->exit_code, 0);
  EXPECT_EQ(ok->stdout_text, "args: test -v\ntoken=••••\n");
  EXPECT_TRUE(core::ParseRFC3339(ok->at));

  auto failing = app_->runSetup().RunTest(ctx(), runner::Site{.folder = ws_}, "make fail");
  ASSERT_TRUE(failing);
  EXPECT_FALSE(failing->passed);
  EXPECT_EQ(failing->exit_code, 1);
  EXPECT_EQ(failing->stderr_text, "broken\n");

  struct Case {
    std::string command, error;
  } refused[] = {
      {"   ", "no test command configured"},
      {"pytest -q", "command \"pytest\" is not allowed"},
  };
  for (const auto& c : refused) {
    auto r = app_->runSetup().RunTest(ctx(), runner::Site{.folder = ws_}, c.command);
    ASSERT_FALSE(r) << c.command;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

// Variables the folder carries (a clone's .quendal/env.json) reach no test
// command until the folder is trusted; trusted, they do.
TEST_F(RunsTest, ATestCommandGetsNoneOfTheFoldersOwnVariablesUntrusted) {
  tmp_.Write("ws/.quendal/env.json",
             R"([{"key":"TOKEN","value":"from-the-folder","secret":false,"enabled":true}])");
  auto untrusted = app_->runSetup().RunTest(ctx(), runner::Site{.folder = ws_}, "make test");
  ASSERT_TRUE(untrusted) << untrusted.error().message();
  EXPECT_EQ(untrusted->stdout_text, "args: test\ntoken=\n");

  ASSERT_NO_FATAL_FAILURE(Trust());
  auto trusted = app_->runSetup().RunTest(ctx(), runner::Site{.folder = ws_}, "make test");
  ASSERT_TRUE(trusted) << trusted.error().message();
  // Printed under a secret's name, the value shows masked.
  EXPECT_EQ(trusted->stdout_text, "args: test\ntoken= ••••\n");
}

// A test command that is git itself, or starts git (make, a script), runs
// under the guard of the workspace's repository, as any git command of the
// workspace does: nothing an untrusted repository names runs.
TEST_F(RunsTest, AGitTestCommandRunsNothingAnUntrustedRepositoryNames) {
  gitstore::IsolatedGit isolated;
  const std::string mark = tmp_.Sub("ran");
  const std::string program =
      testutil::WriteScript(tmp_.Sub("diff-program"), "echo ran >> " + mark);
  tmp_.Write("ws/tracked.txt", "one\n");
  testutil::Sh(
      "git init -q && git add tracked.txt && git commit -qm one && git config diff.external " +
          program,
      ws_);
  tmp_.Write("ws/tracked.txt", "two\n");
  testutil::WriteScript(tmp_.Sub("bin/make"), "exec git \"$@\"");
  for (const std::string command : {"git diff", "make diff"}) {
    SCOPED_TRACE(command);
    auto untrusted = app_->runSetup().RunTest(ctx(), runner::Site{.folder = ws_}, command);
    ASSERT_TRUE(untrusted) << untrusted.error().message();
    EXPECT_TRUE(untrusted->passed) << untrusted->stderr_text;
    EXPECT_NE(untrusted->stdout_text.find("+two"), std::string::npos) << untrusted->stdout_text;
    EXPECT_EQ(testutil::ReadFileOrEmpty(mark), "") << "a program the repository names ran";
  }

  ASSERT_NO_FATAL_FAILURE(Trust());
  for (const std::string command : {"git diff", "make diff"}) {
    SCOPED_TRACE(command);
    std::filesystem::remove(mark);
    auto trusted = app_->runSetup().RunTest(ctx(), runner::Site{.folder = ws_}, command);
    ASSERT_TRUE(trusted) << trusted.error().message();
    EXPECT_EQ(testutil::ReadFileOrEmpty(mark), "ran\n");
  }
}

// A project whose tests make repositories of their own in a temporary
// folder: untrusted, they clone and push between them and their hooks run,
// as trusted; the folder's own repository stays guarded.
TEST_F(RunsTest, TestsThatMakeRepositoriesOfTheirOwnPassUntrusted) {
  gitstore::IsolatedGit isolated;
  testutil::Sh("git init -q && git add a.txt && git commit -qm one", ws_);
  // As a project's tests do: repositories in a temporary folder, or in the
  // project's ignored build folder, with hooks, local and file:// clones,
  // pushes, and a clone of the project's own repository.
  testutil::WriteScript(tmp_.Sub("bin/make"), R"(set -e
if [ "$1" = tmp ]; then t=$(mktemp -d); else mkdir -p build; t=$PWD/build/t; fi
git init -q -b main "$t/a"
printf '#!/bin/sh\necho hooked >> "%s/hook.log"\n' "$t" > "$t/a/.git/hooks/post-commit"
printf '#!/bin/sh\necho received >> "%s/hook.log"\n' "$t" > "$t/a/.git/hooks/post-receive"
chmod +x "$t/a/.git/hooks/post-commit" "$t/a/.git/hooks/post-receive"
git -C "$t/a" commit -q --allow-empty -m one
git clone -q "file://$t/a" "$t/b"
cd "$t/b"
git commit -q --allow-empty -m two
git push -q origin main:side
git -C "$t/a" log --format=%s side
cat "$t/hook.log"
cd - >/dev/null
git clone -q . "$t/self"
git -C "$t/self" log -1 --format=%s
rm -rf "$t"
)");
  for (bool trusted : {false, true}) {
    if (trusted) ASSERT_NO_FATAL_FAILURE(Trust());
    for (const char* where : {"tmp", "build"}) {
      SCOPED_TRACE(where);
      auto ran = app_->runSetup().RunTest(ctx(), runner::Site{.folder = ws_},
                                          std::string("make ") + where);
      ASSERT_TRUE(ran) << ran.error().message();
      EXPECT_TRUE(ran->passed) << ran->stderr_text;
      EXPECT_EQ(ran->stdout_text, "two\none\nhooked\nreceived\none\n") << ran->stderr_text;
      EXPECT_EQ(ran->note, "");
    }
  }
}

// Through an overlay of the folder (where a run's tests usually run), a
// test that commits in the folder's repository again and again runs none
// of its hooks, though the first write gave the repository's folder a new
// birth time there; the folder itself is left as it was.
TEST_F(RunsTest, TestsThatCommitThroughAnOverlayRunNoneOfTheFoldersHooks) {
  gitstore::IsolatedGit isolated;
  testutil::Sh("git init -q && git add a.txt && git commit -qm one", ws_);
  const std::string mark = tmp_.Sub("hooked");
  testutil::WriteScript(ws_ + "/.git/hooks/pre-commit", "echo hooked >> " + mark + "\n");
  testutil::WriteScript(tmp_.Sub("bin/make"),
                        "set -e\nfor i in 1 2 3; do echo $i > a.txt; git commit -qam c$i; done\n"
                        "git log -1 --format=%s\n");
  auto site = testsite::PrepareOverlay(
      ctx(), testsite::Options{.workspace = ws_, .root = tmp_.Sub("verify")});
  ASSERT_TRUE(site) << site.error().message();
  auto ran = app_->runSetup().RunTest(ctx(), (*site)->where(), "make test");
  if (!ran && ran.error().Is(process::kErrOverlayUnavailable)) {
    GTEST_SKIP() << ran.error().message();
  }
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_TRUE(ran->passed) << ran->stderr_text;
  EXPECT_EQ(ran->stdout_text, "c3\n") << ran->stderr_text;
  EXPECT_EQ(testutil::ReadFileOrEmpty(mark), "") << "the folder's hook ran";
  EXPECT_EQ(core::TrimSpaceCopy(testutil::Sh("git log -1 --format=%s", ws_)), "one");
}

// A failed test step's record says what the reader cannot see in its
// output: that the time limit ended it, and what of the folder's git was
// refused or left out while the folder is not trusted.
TEST_F(RunsTest, AFailedTestStepSaysWhatTheGuardAndTheTimeLimitDid) {
  gitstore::IsolatedGit isolated;
  testutil::Sh("git init -q && git add a.txt && git commit -qm one && git config alias.t log", ws_);
  testutil::WriteScript(tmp_.Sub("bin/make"), "git t -1 || exit 3\n");
  auto left_out = app_->runSetup().RunTest(ctx(), runner::Site{.folder = ws_}, "make test");
  ASSERT_TRUE(left_out) << left_out.error().message();
  EXPECT_EQ(left_out->exit_code, 3);
  EXPECT_EQ(left_out->note,
            "The folder is not trusted, so git ran without these settings of its repositories: "
            "alias.t. To let git use them, trust this folder.");

  // A test that counts on a hook of the folder's repository.
  testutil::Sh("git config --unset alias.t", ws_);
  testutil::WriteScript(ws_ + "/.git/hooks/post-commit", "touch committed\n");
  testutil::WriteScript(tmp_.Sub("bin/make"),
                        "git commit -q --allow-empty -m hooked && test -e committed\n");
  auto hooked = app_->runSetup().RunTest(ctx(), runner::Site{.folder = ws_}, "make test");
  ASSERT_TRUE(hooked) << hooked.error().message();
  EXPECT_FALSE(hooked->passed);
  EXPECT_EQ(hooked->note,
            "The folder is not trusted, so git ran none of these hooks of its repositories: "
            "post-commit. To let git use them, trust this folder.");
  ::unlink((ws_ + "/.git/hooks/post-commit").c_str());

  const std::string notes = tmp_.Write("victim/notes.txt", "the user's notes\n");
  testutil::Sh("rm -f .git/COMMIT_EDITMSG && ln -s '" + notes + "' .git/COMMIT_EDITMSG", ws_);
  testutil::WriteScript(tmp_.Sub("bin/make"), "echo changed > a.txt\ngit commit -qam two\n");
  auto refused = app_->runSetup().RunTest(ctx(), runner::Site{.folder = ws_}, "make test");
  ASSERT_TRUE(refused) << refused.error().message();
  EXPECT_FALSE(refused->passed);
  EXPECT_EQ(refused->note,
            "git refused to run, as the folder is not trusted: Git does not write through "
            ".git/COMMIT_EDITMSG: it is a link to " +
                core::RealPath(notes).value() + ", outside its repository and the folder.");
  EXPECT_EQ(testutil::ReadFileOrEmpty(notes), "the user's notes\n");

  // A step the time limit ended, which only a hang reaches otherwise.
  runsetup::SetTestStepTimeout(std::chrono::seconds(1));
  testutil::WriteScript(tmp_.Sub("bin/make"), "exec sleep 1000\n");
  auto stopped = app_->runSetup().RunTest(ctx(), runner::Site{.folder = ws_}, "make test");
  runsetup::SetTestStepTimeout(runsetup::kTestStepTimeout);
  ASSERT_TRUE(stopped) << stopped.error().message();
  EXPECT_FALSE(stopped->passed);
  EXPECT_EQ(stopped->exit_code, -1);
  EXPECT_EQ(stopped->note, "The test command was stopped at its time limit of 1s.");
}

TEST_F(RunsTest, PreflightRoute) {
  std::string id = NewThread("Update a.txt with a greeting");
  auto none = Call("GET", "/api/sessions/" + id + "/loop/preflight");
  EXPECT_EQ(none.code, 400);
  EXPECT_EQ(none.json["code"], "no_agent");
  EXPECT_EQ(none.json["error"], "No agent connected. Add an API or local agent in Settings.");

  AddAgent();
  EXPECT_EQ(Call("GET", "/api/sessions/nope/loop/preflight").code, 404);
  EXPECT_EQ(Call("GET", "/api/sessions/" + id + "/loop/preflight?agentId=missing").code, 502);
  auto ok = Call("GET", "/api/sessions/" + id + "/loop/preflight");
  ASSERT_EQ(ok.code, 200) << ok.json;
  EXPECT_EQ(ok.json["agentName"], "Fake");
  EXPECT_EQ(ok.json["contextTokens"], 128000);
  EXPECT_FALSE(ok.json.contains("blocked"));
  EXPECT_GT(ok.json["estimatedTokens"].get<int>(), 0);

  auto bare = App::NewApp(tmp_.Sub("appdir2"), "", false);
  auto router = *bare->Router();
  auto req = httpserver::NewLocalRequest("GET", "/api/sessions/" + id + "/loop/preflight", "");
  httptest::Recorder rec;
  router.ServeHTTP(rec, req);
  EXPECT_EQ(rec.code(), 400);
  EXPECT_NE(rec.body().find("no_workspace"), std::string::npos);
  bare->Shutdown();
}

TEST_F(RunsTest, LoopRunsThroughTheRoutesToCompletion) {
  AddAgent();
  SetTestCommand("make test");
  std::string id = NewThread("Greet the user in a.txt");
  auto started = Call("POST", "/api/sessions/" + id + "/step", "{}");
  ASSERT_EQ(started.code, 200) << started.json;
  EXPECT_EQ(started.json["started"], true);

  ASSERT_TRUE(testutil::Eventually([&] { return Read(id).status == "complete"; }))
      << Read(id).status;
  ASSERT_TRUE(testutil::Eventually([&] {
    auto s = Read(id);
    return !s.jobs.empty() && s.jobs.back().status == "done";
  }));
  auto titles = Titles(id);
  for (const char* want : {"Autonomous agent started", "Power check: plugged in", "Awake enabled",
                           "Tests PASSED", "Autonomous run complete", "Awake disabled"}) {
    EXPECT_NE(std::find(titles.begin(), titles.end(), want), titles.end())
        << want << " in " << core::Join(titles, " | ");
  }
  EXPECT_NE(store().ReadDoc(ctx(), id, "tests.md").value().find("Command: `make test`"),
            std::string::npos);
  EXPECT_TRUE(
      store().ReadDoc(ctx(), id, "round-1.md").value().starts_with("# Round 1 — Subtask 1/1"));
  EXPECT_EQ(app_->threadEvents().Live(id).label, "");
}

TEST_F(RunsTest, BusyAndBatteryAnswers) {
  AddAgent();
  latch_ = std::make_unique<Latch>();
  std::string id = NewThread("Greet the user in a.txt");
  ASSERT_EQ(Call("POST", "/api/sessions/" + id + "/step", "{}").code, 200);
  // The run waits in its first round.
  ASSERT_TRUE(testutil::Eventually([&] { return in_round_.load(); }));

  auto again = Call("POST", "/api/sessions/" + id + "/step", R"({"agentId":""})");
  EXPECT_EQ(again.code, 409);
  EXPECT_EQ(again.json["code"], "loop_running");
  EXPECT_EQ(again.json["session"]["id"], id);

  auto step = Call("POST", "/api/sessions/" + id + "/step", R"({"step":"review"})");
  EXPECT_EQ(step.code, 409);
  EXPECT_EQ(step.json["code"], "job_running");
  EXPECT_EQ(step.json["error"], "A job is already running for this session.");

  auto resume = Call("POST", "/api/sessions/" + id + "/loop/resume", "{}");
  EXPECT_EQ(resume.code, 200);
  EXPECT_EQ(resume.json["started"], false);
  EXPECT_EQ(resume.json["loopRunning"], true);

  // On battery the automatic loop is refused first, even while one runs.
  SetPower(false);
  auto battery = Call("POST", "/api/sessions/" + id + "/step", "{}");
  EXPECT_EQ(battery.code, 400);
  EXPECT_EQ(battery.json["code"], "on_battery");
  SetPower(true);

  latch_->Open();
  ASSERT_TRUE(testutil::Eventually([&] { return Read(id).status == "complete"; }));
}

TEST_F(RunsTest, ResumeAndStepAnswers) {
  std::string id = NewThread("g");
  EXPECT_EQ(Call("POST", "/api/sessions/nope/loop/resume", "{}").code, 404);
  EXPECT_EQ(Call("POST", "/api/sessions/" + id + "/step", "{bad").code, 400);

  HoldJob(id, "step");
  auto resume = Call("POST", "/api/sessions/" + id + "/loop/resume", "{}");
  EXPECT_EQ(resume.code, 200);
  EXPECT_EQ(resume.json["started"], false);
  EXPECT_EQ(resume.json["loopRunning"], false);
  EXPECT_EQ(resume.json["session"]["id"], id);

  // A resumed loop is queued with its flag and never refused for power.
  std::string other = NewThread("g2");
  SetPower(false);
  auto queued = Call("POST", "/api/sessions/" + other + "/loop/resume", R"({"agentId":"a1"})");
  EXPECT_EQ(queued.code, 200);
  EXPECT_EQ(queued.json["started"], true);
  EXPECT_EQ(queued.json["resumed"], true);
  EXPECT_EQ(queued.json["loopRunning"], true);
  const auto& jobs = queued.json["session"]["jobs"];
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0]["kind"], "loop");
  EXPECT_EQ(jobs[0]["resume"], true);
  EXPECT_EQ(jobs[0]["agentId"], "a1");
}

// A manual step queued through the route runs through the loop service.
TEST_F(RunsTest, ManualStepThroughTheQueue) {
  AddAgent();
  std::string id = NewThread("Greet the user in a.txt");
  auto r = Call("POST", "/api/sessions/" + id + "/step", R"({"step":"plan"})");
  ASSERT_EQ(r.code, 200);
  EXPECT_EQ(r.json["started"], false);
  ASSERT_TRUE(
      testutil::Eventually([&] { return store().ReadDoc(ctx(), id, "plan.md").has_value(); }));
  ASSERT_TRUE(testutil::Eventually([&] {
    auto s = Read(id);
    return !s.jobs.empty() && s.jobs.back().status == "done";
  }));
  EXPECT_EQ(Read(id).steps.front().name, "plan");
}

// The whole road over the fake model server with the real workspace tools:
// the agent's fix stays pending, the tests run with it applied (git
// included), through an overlay of the workspace or in a scratch copy, and
// the workspace is untouched either way.
TEST_F(RunsTest, VerificationRunsOnThePendingFixAndLeavesTheWorkspaceAlone) {
  Open(/*test_tools=*/false);  // the real tools: edits become pending changes
  const std::string broken = "def add(a, b):\n    return a - b\n";
  tmp_.Write("ws/calc.py", broken);
  testutil::Sh(
      "git init -q . && git add -A && git -c user.name=t -c user.email=t@example.com commit -q "
      "-m init",
      ws_);
  tmp_.Write("ws/notes.md", "the user's own uncommitted file\n");
  tmp_.Write("ws/docs/guide.md", "# Guide\n");  // beside the mirrored loop documents
  // The project's check: the sum must be right, and git must see calc.py
  // changed against HEAD.
  testutil::WriteScript(tmp_.Sub("bin/make"),
                        "if [ \"$1\" != check ]; then exit 2; fi\n"
                        "grep -q 'return a + b' calc.py || { echo 'FAIL: add(2, 3) != 5' >&2; "
                        "exit 1; }\n"
                        "git diff --quiet HEAD -- calc.py; [ $? -eq 1 ] || { echo 'git sees no "
                        "change' >&2; exit 1; }\n"
                        "test -f notes.md || exit 1\n"
                        "echo ok");
  SetTestCommand("make check");

  std::string proposal;
  auto server = fakemodel::Server::Start();
  ASSERT_TRUE(server) << server.error().message();
  server_ = std::move(*server);
  server_->SetResponder([&](const fakemodel::LoggedRequest& r) -> std::optional<fakemodel::Reply> {
    std::string last = LastContent(r);
    if (last.ends_with("List subtasks:")) return fakemodel::Text("1. Fix add in calc.py");
    if (last.starts_with("Overall goal:")) return fakemodel::Text(ToolCall("read_file", "calc.py"));
    if (last.starts_with("OBSERVATION [read_file]")) {
      return fakemodel::Text(jsonutil::Marshal(
          jsonutil::Object()
              .Put("tool", "propose_change")
              .Put("args",
                   jsonutil::Object().Put("path", "calc.py").Put("content", proposal).Build())
              .Build()));
    }
    return fakemodel::Text("DONE: add fixed in calc.py");
  });
  agents::Config profile;
  profile.name = "Fake";
  profile.kind = "api";
  profile.base_url = server_->BaseURL() + "/v1";
  profile.is_default = true;
  ASSERT_TRUE(app_->agentStore()->Save(ctx(), profile));

  const auto before = WorkspaceFiles(ws_);
  struct Case {
    std::string name;
    std::string proposal;
    std::string status;
  } cases[] = {
      {"a correct fix passes", "def add(a, b):\n    return a + b\n", "complete"},
      {"a broken fix fails", "def add(a, b):\n    return a * b\n", "failed"},
  };
  for (const char* mode : {"", "copy"}) {
    testutil::ScopedEnv force(std::string(testsite::kModeEnv), mode);
    for (const auto& c : cases) {
      proposal = c.proposal;
      std::string id = NewThread("Fix add in calc.py");
      ASSERT_EQ(Call("POST", "/api/sessions/" + id + "/step", "{}").code, 200) << c.name;
      // A broken fix runs the tests three times (the run and two repair
      // passes), each with git in an overlay or a copy: on a busy machine
      // that takes minutes. Only a hang reaches this bound.
      ASSERT_TRUE(testutil::Eventually(
          [&] {
            auto s = Read(id);
            return !s.jobs.empty() && s.jobs.back().status == "done";
          },
          std::chrono::minutes(10)))
          << c.name << ": " << Read(id).status;
      docs::Session s = Read(id);
      EXPECT_EQ(s.status, c.status) << c.name;
      EXPECT_EQ(s.failure_code, "") << c.name;

      // The fix is still pending, nothing of it in the workspace.
      changes::Store pending(ws_ + "/.quendal/sessions", ws_, tmp_.Sub("appdir"));
      auto by_path = pending.PendingByPath(ctx(), id).value();
      ASSERT_TRUE(by_path.contains("calc.py")) << c.name;
      EXPECT_EQ(by_path["calc.py"].after, c.proposal) << c.name;
      EXPECT_EQ(Changed(before, WorkspaceFiles(ws_)), "") << c.name;

      std::string tests = store().ReadDoc(ctx(), id, "tests.md").value();
      const bool copy = tests.find("Ran in a scratch copy") != std::string::npos;
      if (*mode) EXPECT_TRUE(copy) << tests;
      EXPECT_NE(tests.find(std::string(copy ? "Ran in a scratch copy" : "Ran in an overlay") +
                           " of the workspace with 1 pending change applied."),
                std::string::npos)
          << c.name << "\n"
          << tests;
      if (c.status == "failed") {
        EXPECT_NE(tests.find("FAIL: add(2, 3) != 5"), std::string::npos) << tests;
        EXPECT_EQ(s.test_results.size(), 3u);  // the run and both repair passes
      } else {
        EXPECT_EQ(s.test_results.size(), 1u);
      }
      EXPECT_EQ(testutil::Sh("ls -A " + testsite::RootIn(tmp_.Sub("appdir"))), "")
          << c.name << ": the layers or the copy are removed";
    }
  }
}

// What a test command leaves behind ends with it, in the scratch copy (where
// the kernel refuses the overlay, or forced) as in the overlay: a setsid job
// and a subshell's job are gone once the tests step is over, and a job that
// keeps the command's output open does not hold the run.
TEST_F(RunsTest, NothingATestCommandLeftOutlivesTheVerification) {
  const std::string marks = tmp_.Mkdir("marks");
  for (const char* mode : {"copy", ""}) {
    SCOPED_TRACE(*mode ? mode : "default");
    testutil::ScopedEnv force(std::string(testsite::kModeEnv), mode);
    // A unique argument finds the jobs from here, also in a pid namespace.
    const std::string secs = std::to_string(960000 + (::getpid() % 1000) * 10 + (*mode ? 1 : 0));
    // Each job marks that it started; the command waits for the mark.
    auto leave = [&](const std::string& name, const std::string& before, const std::string& after) {
      std::string mark = marks + "/" + name + "-" + secs;
      return before + "sh -c 'touch " + mark + "; exec sleep " + secs + "'" + after +
             " &\nwhile [ ! -e " + mark + " ]; do sleep 0.01; done\n";
    };
    const std::string quiet = " >/dev/null 2>&1 </dev/null";
    testutil::WriteScript(tmp_.Sub("bin/make"), leave("setsid", "setsid ", quiet) +
                                                    leave("subshell", "( ", " )" + quiet) +
                                                    leave("holds-stdout", "", "") + "echo checked");
    SetTestCommand("make check");
    std::string id = NewThread("Check the project");
    ASSERT_EQ(Call("POST", "/api/sessions/" + id + "/step", R"({"step":"tests"})").code, 200);
    EXPECT_TRUE(testutil::Eventually([&] {
      auto s = Read(id);
      return !s.jobs.empty() && s.jobs.back().status == "done";
    })) << "the run waited for what the test command left";
    for (const char* name : {"setsid", "subshell", "holds-stdout"}) {
      EXPECT_TRUE(core::PathExists(marks + "/" + name + "-" + secs)) << name << " never started";
    }
    EXPECT_EQ(testutil::ProcessesRunning({"sleep", secs}).size(), 0u)
        << "a job outlived the verification";
    for (pid_t p : testutil::ProcessesRunning({"sleep", secs})) ::kill(p, SIGKILL);
    ASSERT_TRUE(testutil::Eventually([&] {
      auto s = Read(id);
      return !s.jobs.empty() && s.jobs.back().status == "done";
    }));
    docs::Session s = Read(id);
    ASSERT_FALSE(s.test_results.empty());
    EXPECT_TRUE(s.test_results.back().passed);
    EXPECT_EQ(s.test_results.back().stdout_text, "checked\n");
  }
}

// Where keep-awake holds nothing, the loop says so once instead of claiming
// to keep the machine awake.
TEST_F(RunsTest, UnsupportedKeepAwakeIsSaidOnce) {
  // The stand-in inhibitor now fails its support check: logind does not answer.
  testutil::WriteScript(tmp_.Sub("bin/systemd-inhibit"), "exit 1");
  AddAgent();
  SetTestCommand("make test");
  std::string id = NewThread("Greet the user in a.txt");
  ASSERT_EQ(Call("POST", "/api/sessions/" + id + "/step", "{}").code, 200);
  ASSERT_TRUE(testutil::Eventually([&] { return Read(id).status == "complete"; }))
      << Read(id).status;
  ASSERT_TRUE(testutil::Eventually([&] {
    auto s = Read(id);
    return !s.jobs.empty() && s.jobs.back().status == "done";
  }));
  auto events = store().ListActivityEvents(ctx(), id).value();
  int unavailable = 0;
  for (const auto& e : events) {
    EXPECT_NE(e.title, "Awake enabled");
    EXPECT_NE(e.title, "Awake disabled");
    if (e.title != "Awake unavailable") continue;
    ++unavailable;
    EXPECT_EQ(e.detail,
              "The machine is not kept awake for this loop: systemd-logind is not available");
  }
  EXPECT_EQ(unavailable, 1);
}

}  // namespace
}  // namespace quendaldesktop
