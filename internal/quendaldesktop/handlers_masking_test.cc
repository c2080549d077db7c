// No secret is shown on any read path: git's pull and push output, the
// command runner's output, deployment events read first after a restart,
// and a provider's refusal, each through its route; a secret the program
// holds itself (an agent's API key) on none of them either.
#include <gtest/gtest.h>

#include <atomic>

#include "internal/quendaldesktop/gitstore/git_fixture_test.h"
#include "internal/quendaldesktop/handlers_testing.h"
#include "internal/shared/ai/fakemodel/fakemodel.h"
#include "internal/shared/core/environ.h"
#include "internal/shared/core/files.h"
#include "internal/shared/httptest/httptest.h"

namespace quendaldesktop {
namespace {

using jsonutil::Json;

class MaskingRoutes : public gitstore::GitTest {
 protected:
  void SetUp() override {
    ws_ = InitRepo("ws", {{"README.md", "hello\n"}, {".gitignore", ".quendal/\n"}});
    app_ = std::make_unique<RouteCaller>(App::NewApp(tmp_.Sub("appdir"), ws_, false));
  }

  // The body of a GET of `target` by an App started afresh on deployment
  // records stored as `stored` (as an earlier version left them).
  std::string ReadAfterARestart(const std::string& stored, const std::string& target) {
    app_.reset();
    EXPECT_TRUE(core::MkdirAll(ws_ + "/.quendal/deployments", 0755));
    EXPECT_TRUE(core::WriteFileAtomic(ws_ + "/.quendal/deployments/deployments.json", stored));
    RouteCaller restarted(App::NewApp(tmp_.Sub("appdir"), ws_, false));
    auto rec = restarted.Call("GET", target);
    EXPECT_EQ(rec.code(), 200) << target;
    return rec.body();
  }

  std::string ws_;
  std::unique_ptr<RouteCaller> app_;
};

// A git host that knows no repository: git reports the remote's URL.
TEST_F(MaskingRoutes, GitPullAndPushOutput) {
  std::atomic<int> asked{0};
  httptest::Server host([&](httpserver::ResponseWriter& w, httpserver::Request&) {
    ++asked;
    httpserver::TextError(w, 404, "no such repository");
  });
  struct Case {
    std::string remote;               // after the host's URL
    std::vector<std::string> hidden;  // never shown
    std::string shown;                // shown in its place
  } cases[] = {
      {"/r.git?private_token=glpat-abcdefghijklmnopqrst",
       {"glpat", "abcdefghijklmnopqrst"},
       "?private_token=••••"},
      {"/r.git?access_token=Zm9v+YmFy/cXV4", {"Zm9v", "cXV4"}, "?access_token=••••"},
  };
  for (const auto& c : cases) {
    const std::string url = host.url() + c.remote;
    Git(ws_, "remote remove origin 2>/dev/null; git remote add origin '" + url +
                 "' && git config branch.main.remote origin && "
                 "git config branch.main.merge refs/heads/main");
    const int before = asked.load();

    Json pulled = app_->JSON("POST", "/api/workspace/git/pull");
    EXPECT_NE(pulled["exitCode"], 0) << pulled;
    Json run = app_->JSON("POST", "/api/commands/run",
                          R"({"command":"git","args":["push","origin","main"]})");
    EXPECT_NE(run["exitCode"], 0) << run;
    EXPECT_GT(asked.load(), before);  // git reached the host both times

    const std::string pull_text = pulled["output"].get<std::string>();
    const std::string push_text =
        run["stdout"].get<std::string>() + run["stderr"].get<std::string>();
    for (const auto& [what, text] : {std::pair{"pull", pull_text}, std::pair{"push", push_text}}) {
      for (const auto& secret : c.hidden) {
        EXPECT_EQ(text.find(secret), std::string::npos)
            << what << " shows " << secret << ": " << text;
      }
      EXPECT_NE(text.find(c.shown), std::string::npos) << what << ": " << text;
    }
  }
}

// A password with "@" in a remote's user-info: git itself cuts the URL at the
// first "@" and prints the rest of the password as the user.
TEST_F(MaskingRoutes, GitOutputOfAPasswordWithAt) {
  httptest::Server host([](httpserver::ResponseWriter& w, httpserver::Request&) {
    httpserver::TextError(w, 404, "no such repository");
  });
  std::string url = host.url();
  url.insert(url.find("//") + 2, "u:p@ss-secret@");
  Git(ws_, "remote add origin '" + url + "/r.git' && git config branch.main.remote origin && " +
               "git config branch.main.merge refs/heads/main");
  Json pulled = app_->JSON("POST", "/api/workspace/git/pull");
  const std::string text = pulled["output"].get<std::string>();
  EXPECT_NE(pulled["exitCode"], 0) << text;
  EXPECT_EQ(text.find("ss-secret"), std::string::npos) << text;
}

// The runner's output: a password in a plain variable's URL, and a short
// secret value that stands in other words.
TEST_F(MaskingRoutes, CommandRunOutput) {
  std::string bin = tmp_.Mkdir("bin");
  testutil::WriteScript(bin + "/qd-env",
                        "echo \"$DATABASE_URL\"\n"
                        "echo \"password passport $DB_PASS\"\n");
  testutil::ScopedEnv path("PATH", bin + ":" + core::Getenv("PATH"));
  app_->JSON(
      "POST", "/api/localenv",
      R"({"vars":[{"key":"DB_PASS","value":"pass","secret":true,"enabled":true},)"
      R"({"key":"DATABASE_URL","value":"postgres://u:p@ss-secret@db.example/app","secret":false,"enabled":true}]})");
  Json run = app_->JSON("POST", "/api/commands/run", R"({"command":"qd-env"})");
  EXPECT_EQ(run["stdout"], "postgres://u:••••@db.example/app\npassword passport ••••\n") << run;
}

// Hugging Face and fine-grained GitHub tokens, named secrets and the tail of
// a token that an imported secret begins: the command runner's output,
// deployment env and events.
TEST_F(MaskingRoutes, TokenFormsNamedSecretsAndTokenTailsOnEveryReadPath) {
  const std::string hf = "hf_AbCdEfGhIjKlMnOpQrStUvWxYz01234567";
  const std::string pat = "github_pat_11ABCDEFG0123456789abc_0123456789abcdefghijklmnop";
  std::string bin = tmp_.Mkdir("bin");
  testutil::WriteScript(bin + "/qd-env",
                        "echo \"hub $HF_HUB gh $GH_PAT\"\n"
                        "echo DB_PASSWORD=hunter2\n"
                        "echo '{\"password\": \"p w\"}'\n"
                        "echo \"${API_KEY}wx\"\n");
  testutil::ScopedEnv path("PATH", bin + ":" + core::Getenv("PATH"));
  app_->JSON(
      "POST", "/api/localenv",
      R"({"vars":[{"key":"API_KEY","value":"sk-abcdefghijklmnopqrstuv","secret":true,"enabled":true},)"
      R"({"key":"HF_HUB","value":")" +
          hf + R"(","secret":false,"enabled":true},)" + R"({"key":"GH_PAT","value":")" + pat +
          R"(","secret":false,"enabled":true}]})");
  Json run = app_->JSON("POST", "/api/commands/run", R"({"command":"qd-env"})");
  EXPECT_EQ(run["stdout"], "hub •••• gh ••••\nDB_PASSWORD= ••••\n{\"password\": \"••••\"}\n••••\n")
      << run;

  const std::string clear =
      R"({"deployments":[{"id":"b","name":"b","target":"local","status":"failed","revision":1,)"
      R"("env":{"HF_HUB":")" +
      hf + R"(","GH_PAT":")" + pat +
      R"("}}],)"
      R"("events":[{"id":"e1","deploymentId":"b","revision":1,"phase":"failed","level":"error",)"
      R"("message":"pull with )" +
      hf + " and " + pat + R"( refused"}]})";
  for (const std::string target : {"/api/deployments/b/events", "/api/deployments"}) {
    std::string body = ReadAfterARestart(clear, target);
    for (const char* secret : {"AbCdEfGh", "11ABCDEFG"}) {
      EXPECT_EQ(body.find(secret), std::string::npos) << target << ": " << body;
    }
  }
}

// An agent's API key of no known form, saved once: a provider's refusal
// that quotes it, a command that prints it (an agent reading the key file),
// git's output naming a remote that carries it and a deployment event that
// holds it show the mask instead, each through its route.
TEST_F(MaskingRoutes, AnAgentKeyTheProgramHoldsShowsOnNoReadPath) {
  const std::string key = "prov-4Tq9ZxLm22RvKw7d";
  testutil::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  testutil::ScopedEnv runtime("XDG_RUNTIME_DIR", tmp_.Mkdir("runtime"));
  auto model = fakemodel::Server::Start();
  ASSERT_TRUE(model) << model.error().message();
  (*model)->SetResponder([](const fakemodel::LoggedRequest& r) -> std::optional<fakemodel::Reply> {
    return fakemodel::Status(401, "invalid key: " + r.Header("Authorization").substr(7));
  });
  httptest::Server host([](httpserver::ResponseWriter& w, httpserver::Request&) {
    httpserver::TextError(w, 404, "no such repository");
  });
  std::string bin = tmp_.Mkdir("bin");
  testutil::WriteScript(bin + "/qd-key", "echo \"key in file: " + key + "\"\n");
  testutil::ScopedEnv path("PATH", bin + ":" + core::Getenv("PATH"));
  Git(ws_, "remote add origin '" + host.url() + "/r.git?k=" + key +
               "' && git config branch.main.remote origin && "
               "git config branch.main.merge refs/heads/main");
  app_ = std::make_unique<RouteCaller>(App::NewApp(tmp_.Sub("appdir-held"), ws_, false));
  const std::string id = app_->JSON("POST", "/api/agents",
                                    R"({"name":"Remote","baseUrl":")" + (*model)->BaseURL() +
                                        R"(/v1","model":"m","apiKey":")" + key + R"("})")["id"];

  const std::string event_text =
      R"({"deployments":[{"id":"b","name":"b","target":"local","status":"failed","revision":1}],)"
      R"("events":[{"id":"e1","deploymentId":"b","revision":1,"phase":"failed","level":"error",)"
      R"("message":"pull refused for )" +
      key + R"("}]})";
  struct Path {
    std::string name;
    std::function<std::string()> read;
  } paths[] = {
      {"agent test", [&] { return app_->Call("POST", "/api/agents/" + id + "/test").body(); }},
      {"chat",
       [&] {
         return app_
             ->Call("POST", "/api/chat",
                    R"({"agentId":")" + id + R"(","messages":[{"role":"user","content":"hi"}]})")
             .body();
       }},
      {"command run",
       [&] { return app_->Call("POST", "/api/commands/run", R"({"command":"qd-key"})").body(); }},
      {"git pull", [&] { return app_->Call("POST", "/api/workspace/git/pull").body(); }},
      {"deployment events",
       [&] { return ReadAfterARestart(event_text, "/api/deployments/b/events"); }},
  };
  for (const auto& p : paths) {
    std::string body = p.read();
    EXPECT_EQ(body.find(key), std::string::npos) << p.name << ": " << body;
    EXPECT_NE(body.find("••••"), std::string::npos) << p.name << ": " << body;
  }
}

// Members named like secrets whose values are harmless stay as they are,
// and the text keeps its shape: a JSON file a command prints reads back
// whole.
TEST_F(MaskingRoutes, AHarmlessJSONTextACommandPrintsStaysJSON) {
  const std::string text = R"({"key": "greeting", "secret": true, "text": "hello"})"
                           "\n";
  tmp_.Write("ws/note.json", text);
  Json run = app_->JSON("POST", "/api/commands/run", R"({"command":"cat","args":["note.json"]})");
  EXPECT_EQ(run["stdout"], text) << run;
  EXPECT_TRUE(jsonutil::Parse(run["stdout"].get<std::string>()));
}

// Every key the program keeps is held from start-up: the first command
// after a start that prints the key file shows the mask, though nothing
// asked for the agent profiles yet; so does a key the file keeps for no
// profile.
TEST_F(MaskingRoutes, KeptAgentKeysAreHeldFromStartUp) {
  const std::string key = "kept-Zq8Rw2Lx7Vb4Nc1M";
  const std::string orphan = "orphan-Hf3Jk9Pq2Ws6Ty0U";
  testutil::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  testutil::ScopedEnv runtime("XDG_RUNTIME_DIR", tmp_.Mkdir("runtime"));
  tmp_.Write("appdir-kept/agents.json",
             R"([{"id":"a1","name":"Remote","kind":"api","baseUrl":"http://127.0.0.1:9/v1",)"
             R"("model":"m"}])");
  // Owner-only, as the program keeps it (a key file others can read is
  // refused).
  const std::string keys = tmp_.Write(
      "appdir-kept/agent-keys.json", R"({"a1":")" + key + R"(","gone":")" + orphan + R"("})", 0600);
  app_ = std::make_unique<RouteCaller>(App::NewApp(tmp_.Sub("appdir-kept"), ws_, false));
  Json run =
      app_->JSON("POST", "/api/commands/run", R"({"command":"cat","args":[")" + keys + R"("]})");
  const std::string out = run["stdout"];
  EXPECT_EQ(out, R"({"a1":"••••","gone":"••••"})") << out;
}

// Records and events an earlier version stored in the clear, read first
// after a restart through each route.
TEST_F(MaskingRoutes, DeploymentTextsFirstReadAfterARestart) {
  const std::string clear =
      R"({"deployments":[{"id":"b","name":"b","target":"local","status":"failed","revision":1,)"
      R"("env":{"API_TOKEN":"tok-clear-123","DATABASE_URL":"postgres://u:p@ss-secret@db.example/app"},)"
      R"("error":"login with tok-clear-123 failed"}],)"
      R"("events":[{"id":"e1","deploymentId":"b","revision":1,"phase":"failed","level":"error",)"
      R"("message":"token tok-clear-123 refused by postgres://u:p@ss-secret@db.example/app"}]})";
  for (const std::string target : {"/api/deployments/b/events", "/api/deployments"}) {
    std::string body = ReadAfterARestart(clear, target);
    for (const char* secret : {"tok-clear", "ss-secret"}) {
      EXPECT_EQ(body.find(secret), std::string::npos) << target << ": " << body;
    }
    EXPECT_NE(body.find("postgres://u:••••@db.example/app"), std::string::npos) << body;
  }
  RouteCaller again(App::NewApp(tmp_.Sub("appdir"), ws_, false));
  EXPECT_EQ(again.JSON("GET", "/api/deployments/b/events")["events"][0]["message"],
            "token •••• refused by postgres://u:••••@db.example/app");
}

}  // namespace
}  // namespace quendaldesktop
