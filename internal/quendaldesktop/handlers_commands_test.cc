/*
 * Sends requests through the app's router in process and checks status codes, exact bodies and
 * what lands on disk for the command, test discovery and local environment routes. A shared
 * fixture builds one app on a small Go project and one with no workspace. Tests of a run first put
 * a script on PATH, then start it by name through the run route. Session records are read back
 * through a second store opened on the same directory, so they prove what was written and not only
 * what was answered. Variables are saved before the run that has to see and mask them.
 */
#include <gtest/gtest.h>

#include "internal/quendaldesktop/app.h"
#include "internal/quendaldesktop/docs/store.h"
#include "internal/quendaldesktop/reply/reply.h"
#include "internal/shared/core/environ.h"
#include "internal/shared/core/files.h"
#include "internal/shared/httptest/httptest.h"
#include "internal/shared/testutil/testutil.h"

namespace quendaldesktop {
namespace {

using jsonutil::Json;

// Members are destroyed in reverse order of declaration, so the PATH override and both apps go
// before the temporary directory they point into. Keep dir_ first when adding members.
class CommandRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    // The project is the least that discovery reacts to: go.mod yields the three static commands,
    // and the empty a_test.go still counts as one test file.
    ws_ = dir_.Mkdir("proj");
    dir_.Write("proj/go.mod", "module x\n");
    dir_.Write("proj/pkg/a_test.go", "");
    app_ = App::NewApp(dir_.Sub("appdir"), ws_, false);
    // A fatal failure in SetUp keeps the test body from running, so no test goes on with ws_
    // naming another directory than the one the app uses.
    ASSERT_EQ(app_->currentWorkspace(), ws_);
    bare_ = App::NewApp(dir_.Sub("appdir2"), "", false);
  }

  // The router is built anew for a call, so whatever carries over from one request to the next
  // lives in the App or on disk.
  httptest::Recorder Call(App& app, const std::string& method, const std::string& target,
                          const std::string& body = "") {
    auto router = *app.Router();
    auto req = httpserver::NewLocalRequest(method, target, body);
    httptest::Recorder rec;
    router.ServeHTTP(rec, req);
    return rec;
  }
  // Only for replies known to be JSON, since the parse result is dereferenced straight away.
  Json Body(const httptest::Recorder& rec) { return *jsonutil::Parse(rec.body()); }

  // A test double on PATH: prints its environment's values and arguments.
  void InstallTool() {
    std::string bin = dir_.Mkdir("bin");
    // The token goes to stdout and the arguments to stderr, so masking is checked on both streams.
    // QD_EXIT picks the exit code, and without it the script ends with 0.
    testutil::WriteScript(bin + "/qd-tool",
                          "echo \"token=$MY_TOKEN plain=$PLAIN_VAR\"\n"
                          "echo \"args=$*\" >&2\n"
                          "exit \"${QD_EXIT:-0}\"\n");
    // The script's directory comes first and the old PATH stays behind it, as the script itself
    // may need the system's tools.
    path_.emplace("PATH", bin + ":" + core::Getenv("PATH"));
  }

  testutil::TempDir dir_;
  std::string ws_;
  std::shared_ptr<App> app_, bare_;
  std::optional<testutil::ScopedEnv> path_;
  // For direct calls on a store, which have no request to take a context from.
  core::ContextPtr bg_ = core::Context::Background();
};

TEST_F(CommandRoutes, NoWorkspace) {
  // The list of allowed commands is the one route here that answers without a workspace.
  auto allowed = Call(*bare_, "GET", "/api/commands/allowed");
  EXPECT_EQ(allowed.code(), 200);
  EXPECT_EQ(allowed.body(),
            R"({"commands":["go","npm","pnpm","yarn","make","git","python3","cargo"]})"
            "\n");
  for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/commands/quick"},
           {"POST", "/api/commands/discover"},
           {"GET", "/api/tests/discover"},
           {"POST", "/api/tests/discover-ai"},
           {"POST", "/api/commands/run"},
           {"GET", "/api/localenv"},
           {"POST", "/api/localenv"},
           {"POST", "/api/localenv/parse"},
           {"POST", "/api/localenv/import"},
           {"GET", "/api/localenv/effective"},
       }) {
    // The broken body shows the order of checks: the run route would also give 400 for bad JSON,
    // so only the code "no_workspace" tells that the workspace was looked at first.
    auto rec = Call(*bare_, method, path, "{not json");
    EXPECT_EQ(rec.code(), 400) << path;
    EXPECT_EQ(Body(rec)["code"], "no_workspace") << path;
  }
}

TEST_F(CommandRoutes, QuickAndDiscover) {
  auto quick = Body(Call(*app_, "GET", "/api/commands/quick"));
  ASSERT_EQ(quick["commands"].size(), 3u);
  EXPECT_EQ(quick["commands"][0]["id"], "go-build");

  // No body, a broken one, an explicit false and a value of the wrong type all end the same way:
  // 200 with the static commands and no AI pass.
  for (std::string body : {"", "{not json", R"({"useAI":false})", R"({"useAI":"yes"})"}) {
    auto rec = Call(*app_, "POST", "/api/commands/discover", body);
    EXPECT_EQ(rec.code(), 200) << body;
    Json j = Body(rec);
    EXPECT_EQ(j["aiCount"], 0) << body;
    // An empty aiError is left out of the reply, so its presence alone means that the AI pass
    // failed.
    EXPECT_FALSE(j.contains("aiError")) << body;
    EXPECT_EQ(j["staticCount"], 3) << body;
    EXPECT_EQ(j["commands"].size(), 3u) << body;
  }
  // With no agent configured the static commands still come back.
  auto rec = Call(*app_, "POST", "/api/commands/discover", R"({"useAI":true,"agentId":"auto"})");
  EXPECT_EQ(rec.code(), 200);
  Json j = Body(rec);
  EXPECT_EQ(j["aiError"], "no agent connected");
  EXPECT_EQ(j["aiCount"], 0);
  EXPECT_EQ(j["commands"].size(), 3u);
  // Checked on the raw text because the order of the members is part of the reply.
  EXPECT_TRUE(rec.body().starts_with(R"({"aiCount":0,"aiError":"no agent connected","commands":[)"))
      << rec.body();
}

TEST_F(CommandRoutes, TestDiscovery) {
  EXPECT_EQ(Call(*app_, "GET", "/api/tests/discover").body(),
            R"({"commands":[{"id":"go-test","label":"go test ./...","command":"go",)"
            R"("args":["test","./..."],"description":"Run Go tests"}],"testFileCount":1,)"
            R"("hasTests":true})"
            "\n");
  // This route has no useAI switch, so even a broken body leads to an agent lookup. Its failure is
  // reported in aiError beside the static result, and the status stays 200.
  auto rec = Call(*app_, "POST", "/api/tests/discover-ai", "{broken");
  EXPECT_EQ(rec.code(), 200);
  Json j = Body(rec);
  EXPECT_EQ(j["aiError"], "no agent connected");
  EXPECT_EQ(j["aiCount"], 0);
  // Counts the commands found before the merge with the AI's, so here it is 1 with aiCount 0.
  EXPECT_EQ(j["staticCount"], 1);
  EXPECT_EQ(j["testFileCount"], 1);
  EXPECT_EQ(j["hasTests"], true);
  EXPECT_EQ(j["commands"][0]["id"], "go-test");
}

TEST_F(CommandRoutes, RunMasksSecretsInOutputAndRecord) {
  InstallTool();
  // Set through the program, as the user does.
  ASSERT_EQ(Call(*app_, "POST", "/api/localenv",
                 R"({"vars":[{"key":"MY_TOKEN","value":"tok-123456","secret":true,"enabled":true},)"
                 R"({"key":"PLAIN_VAR","value":"visible","secret":false,"enabled":true},)"
                 R"({"key":"QD_EXIT","value":"2","secret":false,"enabled":true}]})")
                .code(),
            200);
  // A separate store object on the same directory: it sees the app's records only if they reached
  // the disk.
  auto store = std::make_shared<docs::FileStore>(ws_ + "/.quendal/sessions");
  store->SetWorkspaceRoot(ws_);
  auto thread = store->CreateSession(bg_, "goal");
  ASSERT_TRUE(thread);

  // The token enters by three ways: the environment, an argument and the reason.
  Json body = {{"command", "qd-tool"},
               {"args", {"--key=tok-123456", "x"}},
               {"sessionId", thread->id},
               {"reason", " check tok-123456 "},
               {"timeoutSeconds", 60}};
  auto rec = Call(*app_, "POST", "/api/commands/run", jsonutil::Marshal(body));
  // The tool exits with 2 and the route still answers 200, as a failed command is a result and not
  // a failed request.
  ASSERT_EQ(rec.code(), 200) << rec.body();
  EXPECT_EQ(rec.body().find("tok-123456"), std::string::npos) << rec.body();
  Json res = Body(rec);
  EXPECT_EQ(res["exitCode"], 2);
  // Masking goes by the values of variables marked secret, so PLAIN_VAR stays readable.
  EXPECT_EQ(res["stdout"], "token=•••• plain=visible\n");
  EXPECT_EQ(res["stderr"], "args=--key=•••• x\n");
  EXPECT_EQ(res["args"], Json({"--key=••••", "x"}));
  EXPECT_EQ(res["cwd"], ws_);

  auto saved = store->GetSession(bg_, thread->id);
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->test_results.size(), 1u);
  const docs::TestResult& tr = saved->test_results[0];
  EXPECT_EQ(tr.command, "qd-tool --key=•••• x");
  EXPECT_EQ(tr.exit_code, 2);
  EXPECT_FALSE(tr.passed);
  EXPECT_EQ(tr.stdout_text, "token=•••• plain=visible\n");
  EXPECT_EQ(tr.at, res["finishedAt"]);
  auto events = store->ListActivityEvents(bg_, thread->id);
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ((*events)[0].kind, "test");
  EXPECT_EQ((*events)[0].title, "Command: qd-tool --key=•••• x");
  // The reason is trimmed and masked before it is stored: " check tok-123456 " becomes "check
  // ••••".
  EXPECT_EQ((*events)[0].detail, "check ••••");
  EXPECT_EQ((*events)[0].status, "error");
  // Reads the raw file, so a token in a field not checked above would be found too.
  EXPECT_EQ(
      testutil::ReadFileOrEmpty(store->SessionDir(thread->id) + "/session.json").find("tok-123456"),
      std::string::npos);
}

TEST_F(CommandRoutes, RunRecordsOnlyInAnExistingPlainThread) {
  InstallTool();
  auto store = std::make_shared<docs::FileStore>(ws_ + "/.quendal/sessions");
  store->SetWorkspaceRoot(ws_);
  auto thread = store->CreateSession(bg_, "goal");
  ASSERT_TRUE(thread);

  // A blank reason records the command line; a command without arguments
  // ends with a blank.
  auto ok = Call(*app_, "POST", "/api/commands/run",
                 R"({"command":"qd-tool","sessionId":")" + thread->id + R"(","reason":"  "})");
  ASSERT_EQ(ok.code(), 200) << ok.body();
  // No args in the request comes back as null, not as an empty list.
  EXPECT_EQ(Body(ok)["args"], nullptr);
  auto events = *store->ListActivityEvents(bg_, thread->id);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].detail, "qd-tool ");
  // QD_EXIT is not set in this test, so the script exits with 0 and the run counts as passed.
  EXPECT_EQ(events[0].status, "success");
  EXPECT_TRUE(store->GetSession(bg_, thread->id)->test_results[0].passed);

  // "no-such-thread" is a plain name and reaches the store, which must not create it. The others
  // are turned away earlier, by the slash, by being ".." or by being blank. The command itself
  // runs in all five cases.
  for (std::string sid : {"no-such-thread", "../x", "..", "a/b", "  "}) {
    auto rec = Call(*app_, "POST", "/api/commands/run",
                    R"({"command":"qd-tool","sessionId":")" + sid + R"("})");
    EXPECT_EQ(rec.code(), 200) << sid;
  }
  EXPECT_FALSE(core::PathExists(ws_ + "/.quendal/sessions/no-such-thread/session.json"));
  // Where "../x" would land if it were joined to the sessions directory.
  EXPECT_FALSE(core::PathExists(ws_ + "/.quendal/x"));

  // The error is written as it stands inside the JSON reply, with its quotes still escaped.
  struct Case {
    std::string body, error;
  } failures[] = {
      {"{", "invalid json body"},
      {R"({"command":"./build.sh"})", R"(invalid command name: \"./build.sh\")"},
      {R"({"command":"qd-tool","cwd":"../other"})", R"(path escapes the workspace: \"../other\")"},
      {R"({"command":""})", "command is required"},
  };
  for (const auto& c : failures) {
    auto rec = Call(*app_, "POST", "/api/commands/run", c.body);
    EXPECT_EQ(rec.code(), 400) << c.body;
    EXPECT_EQ(rec.body(), "{\"error\":\"" + c.error + "\"}\n") << c.body;
  }
  // Still the one result of the first run: neither the five other ids nor the four refused
  // requests added to this thread.
  EXPECT_EQ(store->GetSession(bg_, thread->id)->test_results.size(), 1u);
}

TEST_F(CommandRoutes, LocalEnvRoutes) {
  auto saved =
      Call(*app_, "POST", "/api/localenv",
           R"({"vars":[{"key":" API_KEY ","value":"k-999999","secret":true,"enabled":true},)"
           R"({"key":"PORT","value":"8080","secret":false,"enabled":false}]})");
  ASSERT_EQ(saved.code(), 200) << saved.body();
  // The key is trimmed and the secret masked, while hasValue tells that a value is stored. The
  // disabled PORT is kept in the set.
  EXPECT_EQ(
      saved.body(),
      R"({"vars":[{"key":"API_KEY","value":"••••","secret":true,"enabled":true,"hasValue":true},)"
      R"({"key":"PORT","value":"8080","secret":false,"enabled":false,"hasValue":true}],)"
      R"("waiting":[]})"
      "\n");
  EXPECT_EQ(Call(*app_, "GET", "/api/localenv").body(), saved.body());
  // Only enabled variables count here, so of the two saved ones just API_KEY is left, and it is
  // masked.
  EXPECT_EQ(Call(*app_, "GET", "/api/localenv/effective").body(),
            "{\"count\":1,\"env\":{\"API_KEY\":\"••••\"}}\n");

  auto parsed = Call(*app_, "POST", "/api/localenv/parse",
                     R"({"text":"SECRET_TOKEN=abc\nOTHER_TOKEN=\nA=1\nA=2"})");
  // Parsing keeps both lines for A, where an import refuses them. A blank secret shows an empty
  // value with hasValue false, not the mask.
  EXPECT_EQ(
      parsed.body(),
      R"({"vars":[{"key":"SECRET_TOKEN","value":"••••","secret":true,"enabled":true,"hasValue":true},)"
      R"({"key":"OTHER_TOKEN","value":"","secret":true,"enabled":true,"hasValue":false},)"
      R"({"key":"A","value":"1","secret":false,"enabled":true,"hasValue":true},)"
      R"({"key":"A","value":"2","secret":false,"enabled":true,"hasValue":true}]})"
      "\n");

  // A repeated name fails the import and changes nothing.
  auto dup = Call(*app_, "POST", "/api/localenv/import", R"({"text":"A=1\nA=2"})");
  EXPECT_EQ(dup.code(), 400);
  EXPECT_EQ(dup.body(), "{\"error\":\"duplicate variable name: A\"}\n");
  EXPECT_EQ(Call(*app_, "GET", "/api/localenv").body(), saved.body());

  // An import replaces the set; a blank secret keeps its stored value.
  auto imported = Call(*app_, "POST", "/api/localenv/import", R"({"text":"API_KEY=\nB=2"})");
  ASSERT_EQ(imported.code(), 200);
  EXPECT_EQ(Call(*app_, "GET", "/api/localenv/effective").body(),
            "{\"count\":2,\"env\":{\"API_KEY\":\"••••\",\"B\":\"2\"}}\n");
  // The replies show only the mask, so the file is what proves that the blank API_KEY kept its old
  // value.
  EXPECT_NE(testutil::ReadFileOrEmpty(ws_ + "/.quendal/env.local.json").find("k-999999"),
            std::string::npos);

  auto bad = Call(*app_, "POST", "/api/localenv", R"({"vars":[{"key":"1A"}]})");
  EXPECT_EQ(bad.code(), 400);
  EXPECT_EQ(bad.body(), "{\"error\":\"invalid variable name: 1A\"}\n");
  EXPECT_EQ(Call(*app_, "POST", "/api/localenv", "{").code(), 400);

  // An empty body is taken as an empty set and clears both files, unlike the broken "{" above,
  // which gives 400.
  for (std::string empty : {"", R"({"vars":[]})"}) {
    auto rec = Call(*app_, "POST", "/api/localenv", empty);
    EXPECT_EQ(rec.body(), "{\"vars\":[],\"waiting\":[]}\n") << empty;
    EXPECT_EQ(testutil::ReadFileOrEmpty(ws_ + "/.quendal/env.json"), "[]\n");
    EXPECT_EQ(testutil::ReadFileOrEmpty(ws_ + "/.quendal/env.local.json"), "[]\n");
  }
  EXPECT_EQ(Call(*app_, "POST", "/api/localenv/import", R"({"text":"  "})").body(),
            "{\"vars\":[],\"waiting\":[]}\n");
}

}  // namespace
}  // namespace quendaldesktop
