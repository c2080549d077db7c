/*
 * Sends requests to the deployment and environment-template routes of a whole App and checks
 * status codes, reply bodies and the files left in the workspace. The fixture supplies a temporary
 * folder with a small "shop" workspace and a fake container tool found through PATH, which records
 * the commands it is given. Deployments go on after their create request is answered, so tests
 * poll for a result instead of reading it at once. Tests that need a model start a fake server,
 * save an agent that points at it, and queue its replies before the request that uses them.
 */
#include <gtest/gtest.h>

#include <thread>

#include "internal/quendaldesktop/config/file_store.h"
#include "internal/quendaldesktop/deployments/provisioner.h"
#include "internal/quendaldesktop/deployments/testing.h"
#include "internal/quendaldesktop/handlers_testing.h"
#include "internal/quendaldesktop/llama/llama.h"
#include "internal/quendaldesktop/runtime_testing.h"
#include "internal/quendaldesktop/workspacescope/scope.h"
#include "internal/shared/ai/fakemodel/fakemodel.h"
#include "internal/shared/testutil/testutil.h"

namespace quendaldesktop {
namespace {

using namespace std::chrono_literals;
using jsonutil::Json;

class DeploymentRoutesTest : public ::testing::Test {
 protected:
  // The default timings are process-wide, so they are set before any App exists. The four files
  // make two applications: web, with a Dockerfile, and api, with only a go.mod. Later tests count
  // on both names, on PORT=3000 and on the empty API_KEY in the example file.
  void SetUp() override {
    deployments::SetDefaultTimings(deployments::testing::FastTimings());
    dir_.Write("shop/web/Dockerfile", "FROM node:20\n");
    dir_.Write("shop/web/package.json", R"({"scripts":{"dev":"vite"}})");
    dir_.Write("shop/web/.env.example", "PORT=3000\nAPI_KEY=\n");
    dir_.Write("shop/api/go.mod", "module api\n");
  }
  // Without this reset the next test would inherit the fast timings, or the ten-minute watch that
  // one test sets.
  void TearDown() override { deployments::SetDefaultTimings(deployments::Timings{}); }

  // An empty ws gives an App with no workspace open. The App's own data goes to "app", beside
  // "shop", so it never mixes with the workspace files that the tests check.
  RouteCaller Caller(const std::string& ws) {
    return RouteCaller(
        App::NewApp(dir_.Sub("app"), ws, false, TestRuntimeProcess(dir_.Sub("app"), {})));
  }

  // Polls the list until the deployment leaves the pipeline's statuses.
  Json WaitSettled(RouteCaller& api, const std::string& id) {
    // Stays a default Json when the wait runs out, so a caller's check of its status fails as
    // well.
    Json settled;
    bool done = testutil::Eventually([&] {
      Json list = api.JSON("GET", "/api/deployments");
      for (const auto& d : list["deployments"]) {
        // An id that is not listed yet is no error: the loop ends without a match and the list is
        // asked for again.
        if (d["id"] != id) continue;
        std::string status = d["status"].get<std::string>();
        // Anything outside these four counts as settled, "running" and "failed" alike. A new
        // status for work in progress has to be added here, or the wait would end too early.
        if (status != "queued" && status != "detecting" && status != "building" &&
            status != "deploying") {
          settled = d;
          return true;
        }
      }
      return false;
    });
    // ADD_FAILURE, because the fatal ASSERT macros can only be used in functions that return void.
    if (!done) ADD_FAILURE() << "deployment " << id << " never settled";
    return settled;
  }

  // Sets the flag straight in the App's config store, so the same App can be asked before and
  // after the change. The ASSERT leaves only this helper: the calling test goes on after a
  // failure.
  void EnableExperimental(RouteCaller& api) {
    auto saved = api.app().cfgStore()->Update(core::Context::Background(),
                                              [](config::Config& c) -> core::Status {
                                                c.ui.feature_flags.experimental_enabled = true;
                                                return {};
                                              });
    ASSERT_TRUE(saved);
  }

  // Returns the id the route gave the agent. Tests that ignore it send requests without an
  // "agentId" and still reach this agent, the only one connected. The fake server has to outlive
  // every request that uses the agent.
  std::string SaveAgent(RouteCaller& api, const fakemodel::Server& fake) {
    return api
        .JSON("POST", "/api/agents",
              R"({"name":"Fake","baseUrl":")" + fake.BaseURL() +
                  R"(","model":"m","apiKey":"sk-test-000001"})")["id"]
        .get<std::string>();
  }

  // The order of these members matters: tool_ is built from dir_, and path_ from tool_. They are
  // destroyed in reverse, so PATH is restored before the fake tool and its folder go.
  testutil::TempDir dir_;
  deployments::testing::FakeRuntime tool_{dir_};
  testutil::ScopedEnv path_{"PATH", tool_.bin()};
};

// Every route here that works on a workspace must refuse when none is open, and the refusal has to
// come before anything else about the request is judged.
TEST_F(DeploymentRoutesTest, WithoutAWorkspace) {
  RouteCaller api = Caller("");
  const std::string no_ws = R"({"error":"open a workspace folder before using deployments"})";
  struct Route {
    std::string method, target;
  } routes[] = {
      {"GET", "/api/deployments/analyze"},    {"GET", "/api/deployments"},
      {"POST", "/api/deployments"},           {"GET", "/api/deployments/x/events"},
      {"GET", "/api/deployments/x/logs"},     {"POST", "/api/deployments/x/stop"},
      {"POST", "/api/deployments/x/destroy"},
  };
  for (const auto& r : routes) {
    // The body is broken on purpose: a route that parsed it first would answer "invalid json body"
    // instead of the workspace error.
    auto rec = api.Call(r.method, r.target, "{not json");
    EXPECT_EQ(rec.code(), 400) << r.target;
    EXPECT_EQ(rec.body(), no_ws + "\n") << r.target;
  }
  // These routes are checked by the "code" of their error, not by the whole body.
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/localenv/templates"},
           {"POST", "/api/localenv/templates/suggest-ai"},
           {"POST", "/api/localenv/templates/apply"}}) {
    Json j = api.JSON(method, target, "", 400);
    EXPECT_EQ(j["code"], "no_workspace") << target;
  }
  // The AI analysis is refused first for the flag, then for the workspace.
  EXPECT_EQ(api.JSON("POST", "/api/deployments/analyze-ai", "", 403)["error"],
            "experimental features disabled — enable in Settings → Advanced");
  // The same request now passes the flag check and gets as far as the workspace check.
  EnableExperimental(api);
  EXPECT_EQ(api.Call("POST", "/api/deployments/analyze-ai").body(), no_ws + "\n");

  // The runtime check needs no workspace.
  EXPECT_EQ(api.JSON("GET", "/api/deployments/runtime"),
            (Json{{"available", true}, {"name", "podman"}, {"path", tool_.bin() + "/podman"}}));
}

// The model's answer may replace the scanned plan, but a useless answer must leave that plan as it
// was.
TEST_F(DeploymentRoutesTest, AnalyzeAndAnalyzeWithAI) {
  RouteCaller api = Caller(dir_.Sub("shop"));
  // Kept until the end of the test, where the reply to a failed refinement must carry this very
  // plan.
  Json plan = api.JSON("GET", "/api/deployments/analyze");
  EXPECT_EQ(plan["stackName"], "shop");
  ASSERT_EQ(plan["components"].size(), 2u);
  EXPECT_EQ(plan["components"][0]["name"], "web");  // with a Dockerfile first
  EXPECT_EQ(plan["runtime"], (Json{{"available", true}, {"name", "podman"}}));

  EnableExperimental(api);
  // No agent is connected yet, so this error shows that the body is parsed before an agent is
  // looked up. The empty body in the next request is accepted and gets as far as the agent.
  EXPECT_EQ(api.JSON("POST", "/api/deployments/analyze-ai", "{bad", 400)["error"],
            "invalid json body");
  EXPECT_EQ(api.JSON("POST", "/api/deployments/analyze-ai", "", 400)["error"],
            "no agent connected");

  auto server = fakemodel::Server::Start();
  ASSERT_TRUE(server);
  auto& fake = **server;
  const std::string agent = SaveAgent(api, fake);
  // The scan named this component "web", so "site" in the reply can only come from the model. Its
  // notes are empty, so the note checked below is added by the program.
  fake.Push(fakemodel::Text(R"({"components":[{"name":"site","sourcePath":"web"}],"notes":[]})"));
  Json refined = api.JSON("POST", "/api/deployments/analyze-ai", R"({"agentId":")" + agent + "\"}");
  EXPECT_FALSE(refined.contains("aiError"));
  EXPECT_EQ(refined["plan"]["components"][0]["name"], "site");
  EXPECT_EQ(refined["plan"]["notes"][0], "AI-refined deploy plan.");

  // An answer without components is not an error of the request: the reason goes into "aiError"
  // beside the scanned plan.
  fake.Push(fakemodel::Text(R"({"components":[]})"));
  Json failed = api.JSON("POST", "/api/deployments/analyze-ai", "");
  EXPECT_EQ(failed["aiError"], "AI returned no components");
  EXPECT_EQ(failed["plan"], plan);
}

// Follows one deployment from refused requests through queued, running, stopped and destroyed,
// then a second one whose build fails.
TEST_F(DeploymentRoutesTest, DeploymentLifecycle) {
  RouteCaller api = Caller(dir_.Sub("shop"));
  EXPECT_EQ(api.Call("GET", "/api/deployments").body(), "{\"deployments\":[]}\n");
  EXPECT_EQ(api.JSON("POST", "/api/deployments", R"({"appPath":"../outside"})", 400)["error"],
            R"(path escapes the workspace: "../outside")");
  EXPECT_EQ(api.JSON("POST", "/api/deployments", "{bad", 400)["error"], "invalid json body");
  EXPECT_EQ(api.JSON("POST", "/api/deployments", R"({"appPath":"web","port":-1})", 400)["error"],
            "port must be between 1 and 65535: -1");
  // None of the three refused requests may leave a record behind.
  EXPECT_EQ(api.JSON("GET", "/api/deployments")["deployments"].size(), 0u);

  // The path is given with slashes at both ends to show that it is stored as "web". The answer is
  // 202 because the work goes on after the reply.
  auto created = api.Call("POST", "/api/deployments",
                          R"({"name":"Web","appPath":"/web/","port":5173,"env":{"MODE":"dev"}})");
  ASSERT_EQ(created.code(), 202) << created.body();
  Json d = *jsonutil::Parse(created.body());
  EXPECT_EQ(d["status"], "queued");
  EXPECT_EQ(d["appPath"], "web");
  const std::string id = d["id"].get<std::string>();
  // This event is already there when the create returns, and it stays first whatever the pipeline
  // has added by now.
  Json events = api.JSON("GET", "/api/deployments/" + id + "/events")["events"];
  EXPECT_EQ(events[0]["message"], "Deployment queued");

  // The settled record is kept because the later check of the removal needs its containerName.
  Json done = WaitSettled(api, id);
  ASSERT_EQ(done["status"], "running") << done;
  EXPECT_EQ(done["port"], 5173);
  EXPECT_EQ(api.JSON("GET", "/api/deployments/" + id + "/logs")["logs"],
            "log out line\nlog err line\n");
  EXPECT_EQ(api.JSON("POST", "/api/deployments/" + id + "/stop")["status"], "stopped");
  EXPECT_EQ(api.JSON("POST", "/api/deployments/" + id + "/destroy")["status"], "destroyed");
  // Only the last removal is compared, so earlier ones made by the pipeline do not matter.
  EXPECT_EQ(tool_.Calls("rm").back(),
            (std::vector<std::string>{"rm", "-f", done["containerName"].get<std::string>()}));

  EXPECT_EQ(api.JSON("POST", "/api/deployments/nope/destroy", "", 400)["error"],
            "deployment not found");
  // An unknown id gives an empty event list here, while destroy above answers with an error.
  EXPECT_EQ(api.JSON("GET", "/api/deployments/nope/events")["events"], Json::array());

  // A build that fails: the route's resolver finds no agent, so no repair.
  tool_.FailBuilds(1);
  // Only the path is sent: name, port and env are optional.
  Json second = api.JSON("POST", "/api/deployments", R"({"appPath":"web"})", 202);
  Json failed = WaitSettled(api, second["id"].get<std::string>());
  EXPECT_EQ(failed["status"], "failed");
  // rfind with position 0 can only match at the start, so this checks the prefix and leaves the
  // rest of the message, the build's own error, open.
  EXPECT_EQ(failed["error"].get<std::string>().rfind("build failed after auto-fix attempts: ", 0),
            0u);
  // The build failed before any container was started, so there are no logs to read.
  EXPECT_EQ(api.JSON("GET", "/api/deployments/" + second["id"].get<std::string>() + "/logs", "",
                     400)["error"],
            "deployment has no running container yet");
  Json texts = api.JSON("GET", "/api/deployments/" + second["id"].get<std::string>() + "/events");
  std::vector<std::string> messages;
  for (const auto& e : texts["events"]) messages.push_back(e["message"].get<std::string>());
  // Searched for anywhere in the list, since the number of events before it is not fixed.
  EXPECT_NE(std::find(messages.begin(), messages.end(),
                      "AI could not produce a Dockerfile fix: no agent configured"),
            messages.end());
}

// Closing the workspace must cancel a pipeline at work, record it as failed and remove its
// container, all before Clear returns.
TEST_F(DeploymentRoutesTest, ClearingTheWorkspaceEndsPipelines) {
  deployments::Timings slow = deployments::DefaultTimings();
  // Long enough that the pipeline is certain to be still watching the container when the workspace
  // is cleared. It is set before the deployment is created, so that its pipeline runs with it.
  slow.health_watch = 10min;
  deployments::SetDefaultTimings(slow);
  RouteCaller api = Caller(dir_.Sub("shop"));
  Json d = api.JSON("POST", "/api/deployments", R"({"appPath":"web"})", 202);
  // The first inspect call shows that the pipeline has got as far as looking at its container.
  // Clearing earlier could end it before there was one to remove.
  ASSERT_TRUE(testutil::Eventually([&] { return !tool_.Calls("inspect").empty(); }));
  auto start = std::chrono::steady_clock::now();
  api.app().workspace().Clear();
  // The bound is generous for slow machines, yet far below the ten minutes of the watch: Clear
  // cannot have waited for that to end.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  // Read from disk, because the deployment routes refuse once no workspace is open.
  auto file = jsonutil::Parse(
      testutil::ReadFileOrEmpty(dir_.Sub("shop/.quendal/deployments/deployments.json")));
  ASSERT_TRUE(file);
  EXPECT_EQ((*file)["deployments"][0]["status"], "failed");
  EXPECT_FALSE(tool_.Calls("rm").empty());
}

TEST_F(DeploymentRoutesTest, EnvTemplates) {
  // Adds svc10 to svc21. With api and web that makes 14 applications, and two-digit numbers keep
  // the order by name simple: api at 0, svc10 to svc21 at 1 to 12, web at 13.
  for (int i = 0; i < 12; ++i) dir_.Write("shop/svc" + std::to_string(10 + i) + "/go.mod", "");
  RouteCaller api = Caller(dir_.Sub("shop"));
  Json list = api.JSON("GET", "/api/localenv/templates");
  EXPECT_EQ(list["appCount"], 14);
  ASSERT_EQ(list["components"].size(), 14u);
  EXPECT_EQ(list["components"][0]["key"], "api");
  EXPECT_EQ(list["components"][13]["key"], "web");
  EXPECT_EQ(list["components"][13]["envFile"], "web/.env.example");

  EXPECT_EQ(api.JSON("POST", "/api/localenv/templates/suggest-ai", "", 400)["error"],
            "no agent connected");
  auto server = fakemodel::Server::Start();
  ASSERT_TRUE(server);
  auto& fake = **server;
  SaveAgent(api, fake);
  // An agent is connected by now, so the request gets past that check and fails on the key.
  EXPECT_EQ(api.JSON("POST", "/api/localenv/templates/suggest-ai", R"({"componentKey":"nope"})",
                     400)["error"],
            "component not found");

  // PORT is already known from the example file with the value 3000, while STRIPE_API_KEY is new
  // and wrongly marked as no secret. The two show how a suggestion is merged.
  fake.Push(
      fakemodel::Text(R"({"vars":[{"key":"PORT","value":"8080","description":"dev server port"},)"
                      R"({"key":"STRIPE_API_KEY","secret":false}],"notes":["from the model"]})"));
  // The spaces around the key are trimmed before the lookup.
  Json one =
      api.JSON("POST", "/api/localenv/templates/suggest-ai", R"({"componentKey":"  web  "})");
  EXPECT_EQ(one["updated"], 1);
  EXPECT_EQ(one["notes"], Json::array({"from the model"}));
  EXPECT_FALSE(one.contains("aiError"));
  Json web = one["components"][13];
  EXPECT_EQ(web["source"], "merged");
  // The value from the file wins over the model's 8080, and only the missing description is taken
  // over. The index is 1 because API_KEY sorts first.
  EXPECT_EQ(web["vars"][1], (Json{{"key", "PORT"},
                                  {"value", "3000"},
                                  {"description", "dev server port"},
                                  {"secret", false},
                                  {"source", "scan"}}));
  EXPECT_EQ(web["vars"][2]["key"], "STRIPE_API_KEY");
  // The model said false: a name like this one is treated as a secret all the same.
  EXPECT_EQ(web["vars"][2]["secret"], true);

  // Without a key: the first 12 by name; a reply without variables fails
  // that app only.
  fake.Reset();
  fake.SetDefault(fakemodel::Text(R"({"vars":[{"key":"LOG_LEVEL","value":"debug"}]})"));
  // A queued reply is used before the default one, so the first application, api, gets the empty
  // object and the other eleven get LOG_LEVEL.
  fake.Push(fakemodel::Text("{}"));
  Json all = api.JSON("POST", "/api/localenv/templates/suggest-ai", "{}");
  // Twelve requests for twelve applications: the one that failed is not asked about again. svc21
  // and web lie beyond the limit, and 12 less the failed api gives 11 updated.
  EXPECT_EQ(fake.RequestCount(), 12u);
  EXPECT_EQ(all["updated"], 11);
  EXPECT_EQ(all["aiError"], "api: AI returned no env vars");
  EXPECT_EQ(all["notes"][0], "AI limited to first 12 apps — use Suggest on one card for more.");

  EXPECT_EQ(api.JSON("POST", "/api/localenv/templates/apply", "{}", 400)["error"],
            "componentKey required");
  EXPECT_EQ(
      api.JSON("POST", "/api/localenv/templates/apply", R"({"componentKey":"zzz"})", 404)["error"],
      "component not found");
  // The web template holds three variables by now, and "keys" narrows the apply to one of them.
  Json applied = api.JSON("POST", "/api/localenv/templates/apply",
                          R"({"componentKey":"web","keys":["PORT"]})");
  EXPECT_EQ(applied["applied"], "web");
  // The example file's value waits for the user's word.
  EXPECT_EQ(applied["vars"], Json::array({Json{{"key", "PORT"},
                                               {"value", "3000"},
                                               {"secret", false},
                                               {"enabled", true},
                                               {"hasValue", true},
                                               {"waiting", true}}}));
  // Everything that was applied waits, so the two lists are the same.
  EXPECT_EQ(applied["waiting"], applied["vars"]);
  // Without "keys" the whole template is applied. web was left out of the round above, so it has
  // no LOG_LEVEL.
  Json everything = api.JSON("POST", "/api/localenv/templates/apply", R"({"componentKey":"web"})");
  EXPECT_EQ(everything["vars"].size(), 3u);  // API_KEY, PORT, STRIPE_API_KEY
}

// Secret template values are masked in every reply and kept out of the
// committable templates file; what applying sets waits for the user's
// word, named with secret values masked.
TEST_F(DeploymentRoutesTest, EnvTemplateSecretsAndTheirWaitingValues) {
  RouteCaller api = Caller(dir_.Sub("shop"));
  auto server = fakemodel::Server::Start();
  ASSERT_TRUE(server);
  auto& fake = **server;
  SaveAgent(api, fake);
  const std::string secret = "sk_live_51Hx9sEcReTvAlUe";
  // None of the four is marked as secret by the model. PATH and LD_PRELOAD are here because they
  // change how commands run: they too must wait before they take effect.
  fake.Push(fakemodel::Text(R"({"vars":[{"key":"STRIPE_API_KEY","value":")" + secret +
                            R"("},{"key":"SESSION_ID","value":"sess-value-0042"},)"
                            R"({"key":"PATH","value":"/tmp/x:/usr/bin"},)"
                            R"({"key":"LD_PRELOAD","value":"/tmp/p.so"}]})"));
  // Call instead of JSON, to search the raw text of the reply for the values.
  auto suggested =
      api.Call("POST", "/api/localenv/templates/suggest-ai", R"({"componentKey":"web"})");
  ASSERT_EQ(suggested.code(), 200) << suggested.body();
  auto listed = api.Call("GET", "/api/localenv/templates");
  const std::string shared =
      testutil::ReadFileOrEmpty(dir_.Sub("shop/.quendal/env-templates.json"));
  // The same two values must be missing from the suggestion's reply, the later list and the
  // templates file.
  for (const std::string& shown : {suggested.body(), listed.body(), shared}) {
    EXPECT_EQ(shown.find(secret), std::string::npos) << shown;
    EXPECT_EQ(shown.find("sess-value-0042"), std::string::npos) << shown;
  }
  // The mask takes the place of the value, and "secret" is true although the model did not say so.
  EXPECT_NE(listed.body().find(R"("key":"STRIPE_API_KEY","value":"••••","secret":true)"),
            std::string::npos)
      << listed.body();

  Json applied = api.JSON("POST", "/api/localenv/templates/apply", R"({"componentKey":"web"})");
  std::vector<std::string> keys, waiting;
  for (const auto& v : applied["vars"]) keys.push_back(v["key"].get<std::string>());
  for (const auto& v : applied["waiting"]) waiting.push_back(v["key"].get<std::string>());
  EXPECT_EQ(keys, (std::vector<std::string>{"API_KEY", "LD_PRELOAD", "PATH", "PORT", "SESSION_ID",
                                            "STRIPE_API_KEY"}));
  // API_KEY has no value: it waits too, empty.
  EXPECT_EQ(waiting, keys);
  // Applying has stored the variables, but none of them is in effect while it waits.
  EXPECT_EQ(api.JSON("GET", "/api/localenv/effective")["count"], 0);
  EXPECT_EQ(applied.dump().find(secret), std::string::npos);
  // The real value has to be kept somewhere to be usable later: it is in env.local.json, and only
  // the reply is masked.
  EXPECT_NE(testutil::ReadFileOrEmpty(dir_.Sub("shop/.quendal/env.local.json")).find(secret),
            std::string::npos);
}

// A variable too long for any command is refused with its name and the
// limit.
TEST_F(DeploymentRoutesTest, LocalEnvRefusesAVariableOverTheLimit) {
  RouteCaller api = Caller(dir_.Sub("shop"));
  // The value is 130 * 1024 = 133120 bytes. The four bytes of the name and one more make the
  // 133125 in the message, over the limit of 128 * 1024 - 1 = 131071.
  const std::string body = R"({"vars":[{"key":"HUGE","value":")" + std::string(130 * 1024, 'x') +
                           R"(","enabled":true}]})";
  EXPECT_EQ(api.JSON("POST", "/api/localenv", body, 400)["error"],
            "variable HUGE is too long: 133125 bytes with its name, over the limit of 128 KiB "
            "(131071 bytes) that a command can be given, so every command would fail with "
            "\"argument list too long\"");
  // The refusal stores nothing, not even a shortened value.
  EXPECT_EQ(api.JSON("GET", "/api/localenv")["vars"], Json::array());
}

// Opening a workspace settles the deployments its last program left at
// work: a record that was building ends as failed, saying so.
TEST_F(DeploymentRoutesTest, OpeningAWorkspaceSettlesUnfinishedDeployments) {
  {
    // Writes the record as an earlier run would have left it. The inner scope releases the store
    // before the App opens the same folder.
    auto store = deployments::NewStore(dir_.Sub("shop"));
    ::deployments::Deployment d;
    d.id = "0f0e0d0c-1111-4222-8333-444455556666";
    d.name = "web";
    d.target = "local";
    d.status = "building";
    d.revision = 1;
    ASSERT_TRUE(store->Create(core::Context::Background(), {}, d));
  }
  RouteCaller api = Caller(dir_.Sub("shop"));
  // "building" does not count as settled, so this keeps polling until the record has been closed.
  Json settled = WaitSettled(api, "0f0e0d0c-1111-4222-8333-444455556666");
  EXPECT_EQ(settled["status"], "failed");
  EXPECT_EQ(settled["error"],
            "The program stopped during the image build, so the deployment did not finish");
}

// A deployments file that came with the folder (or an earlier version's,
// before containers carried the program's label) names the user's own
// container: opening the folder leaves the record waiting while that
// container runs, and stop, destroy and logs answer 409 without touching
// it or saying it was done, with the question's offer (the container, its
// image, its ports). Only after the user's answer does the deployment act
// on it, by that name.
TEST_F(DeploymentRoutesTest, ACommittedRecordNeverStopsTheUsersContainer) {
  // The container carries a label with the deployment's id, which alone must not make it count as
  // the program's own.
  tool_.AddContainer("userdb", "quendal.deployment=d1");
  tool_.SetIdentity("userdb", "c0ffee", "postgres:16", true);
  tool_.SetPort("userdb", "5432/tcp -> 0.0.0.0:5432");
  // Written before the App is made, since the record is looked at when the folder is opened.
  dir_.Write("shop/.quendal/deployments/deployments.json", R"({"deployments": [
  {"id": "d1", "name": "db", "target": "local", "status": "deploying", "revision": 1,
   "runtime": "podman", "containerName": "userdb", "port": 5432}], "events": []}
)");
  RouteCaller api = Caller(dir_.Sub("shop"));
  // The file came with no events, so the first one shows that the opening has dealt with this
  // record. The requests below would otherwise race with it.
  ASSERT_TRUE(testutil::Eventually(
      [&] { return api.JSON("GET", "/api/deployments/d1/events")["events"].size() == 1; }));
  Json offer;
  // "logs" has to stay last: offer keeps the question of the final round, and the answer below is
  // for reading.
  for (const std::string action : {"stop", "destroy", "logs"}) {
    SCOPED_TRACE(action);
    const bool logs = action == "logs";
    auto refused = api.JSON(logs ? "GET" : "POST", "/api/deployments/d1/" + action, "", 409);
    EXPECT_EQ(refused["code"], "container_not_ours");
    offer = refused["takeover"];
    EXPECT_EQ(offer["container"], "userdb");
    EXPECT_EQ(offer["image"], "postgres:16");
    EXPECT_EQ(offer["ports"], "5432/tcp -> 0.0.0.0:5432");
  }
  // The three refusals left the status as the file had it.
  EXPECT_EQ(api.JSON("GET", "/api/deployments")["deployments"][0]["status"], "deploying");
  for (const char* verb : {"stop", "rm", "logs"}) EXPECT_TRUE(tool_.Calls(verb).empty()) << verb;

  // A key that does not match the question is refused, even for the right act.
  auto stale = api.JSON("POST", "/api/deployments/d1/takeover",
                        R"({"confirmKey":"other","act":"read"})", 409);
  EXPECT_EQ(stale["code"], "container_changed");
  // The last question was about reading its logs: the answer is for that.
  EXPECT_EQ(offer["act"], "read");
  // Builds the answer from the question itself: its key and its act go back together, so an answer
  // fits only what was asked.
  auto answer = [](const Json& o) {
    return R"({"confirmKey":")" + o["confirmKey"].get<std::string>() + R"(","act":")" +
           o["act"].get<std::string>() + R"("})";
  };
  auto taken = api.JSON("POST", "/api/deployments/d1/takeover", answer(offer));
  EXPECT_EQ(taken["status"], "running");
  // A stop is another act: asked again.
  auto again = api.JSON("POST", "/api/deployments/d1/stop", "", 409);
  EXPECT_EQ(again["takeover"]["act"], "stop");
  EXPECT_TRUE(tool_.Calls("stop").empty());
  // After the answer the stop is sent again, and this time it goes through.
  api.JSON("POST", "/api/deployments/d1/takeover", answer(again["takeover"]));
  EXPECT_EQ(api.JSON("POST", "/api/deployments/d1/stop")["status"], "stopped");
  EXPECT_EQ(tool_.Calls("stop"), (std::vector<std::vector<std::string>>{{"stop", "userdb"}}));
  // Stopping leaves the user's container in place.
  EXPECT_EQ(tool_.Containers(), std::vector<std::string>{"userdb"});
}

// A Dockerfile whose build mounts sources, with a podman that follows a
// link in one out of the build's copy: the create answers 409 with the
// question that names the mounts and creates nothing; with the answer's
// key it is created.
TEST_F(DeploymentRoutesTest, ACreateWhoseBuildMountsSourcesAsksFirst) {
  // The version decides whether the question is asked, so it is set before the App can look at the
  // tool.
  tool_.SetVersion("4.3.1");
  // Replaces the plain Dockerfile from SetUp, which has no mounts and would be built without a
  // question.
  dir_.Write("shop/web/Dockerfile",
             "FROM node:20\nRUN --mount=type=bind,source=.,target=/src,rw npm ci\n");
  RouteCaller api = Caller(dir_.Sub("shop"));
  auto asked = api.JSON("POST", "/api/deployments", R"({"name":"w","appPath":"web"})", 409);
  EXPECT_EQ(asked["code"], "build_mounts");
  EXPECT_EQ(asked["mounts"]["tool"], "podman 4.3.1");
  EXPECT_EQ(asked["mounts"]["mounts"], Json::array({"type=bind,source=.,target=/src,rw"}));
  EXPECT_TRUE(api.JSON("GET", "/api/deployments")["deployments"].empty());
  // The same request once more, now with the key from the question.
  auto made = api.JSON("POST", "/api/deployments",
                       R"({"name":"w","appPath":"web","confirmMounts":")" +
                           asked["mounts"]["confirmKey"].get<std::string>() + R"("})",
                       202);
  EXPECT_EQ(made["status"], "queued");
}
}  // namespace
}  // namespace quendaldesktop
