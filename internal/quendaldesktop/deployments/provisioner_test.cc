#include "internal/quendaldesktop/deployments/provisioner.h"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "internal/quendaldesktop/agents/agent.h"
#include "internal/quendaldesktop/agents/profile.h"
#include "internal/quendaldesktop/deployments/runtime.h"
#include "internal/quendaldesktop/deployments/testing.h"
#include "internal/shared/ai/fakemodel/fakemodel.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/hash.h"
#include "internal/shared/process/process.h"
#include "internal/shared/testutil/testutil.h"

namespace quendaldesktop::deployments {
namespace {

using namespace std::chrono_literals;
using testing::FakeAgent;
using testing::FakeRuntime;
using testing::FastTimings;

core::ContextPtr Bg() { return core::Context::Background(); }

std::vector<std::string> Messages(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.phase + "/" + e.level + ": " + e.message);
  return out;
}

class ProvisionerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ws_ = dir_.Mkdir("shop");
    dir_.Write("shop/web/Dockerfile", "FROM node:20\nCOPY . .\nEXPOSE 3000\n");
    dir_.Write("shop/web/package.json", R"({"scripts":{"start":"node server.js"}})");
  }

  LocalProvisioner Prov() { return NewLocalProvisioner(ws_, store_).WithTimings(FastTimings()); }
  // For the real podman, which builds as slowly as a busy machine lets it:
  // each command has the program's own limit, not the fake tool's.
  LocalProvisioner RealProv() {
    Timings t = FastTimings();
    t.command_limit = Timings{}.command_limit;
    return NewLocalProvisioner(ws_, store_).WithTimings(t);
  }

  // Creates a deployment of web and waits for its pipeline to end.
  Deployment Deploy(LocalProvisioner prov, CreateRequest req = {}) {
    if (req.app_path.empty()) req.app_path = "web";
    if (req.name.empty()) req.name = "Web App";
    auto created = prov.Create(Bg(), req);
    EXPECT_TRUE(created) << created.error().message();
    if (!created) return {};
    EXPECT_EQ(created->status, "queued");
    store_->pipelines().Wait(created->id);
    return *store_->Get(Bg(), created->id);
  }

  std::vector<std::string> EventTexts(const std::string& id) {
    return Messages(*store_->Events(Bg(), id));
  }

  testutil::TempDir dir_;
  FakeRuntime tool_{dir_};
  testutil::ScopedEnv path_{"PATH", tool_.bin()};
  std::string ws_;
  // The application's folder, where the key of the containers' label lives.
  std::string app_dir_ = dir_.Sub("app");
  std::shared_ptr<Store> store_ = NewStore(dir_.Sub("shop"), app_dir_);
};

TEST_F(ProvisionerTest, CreateNormalisesAndConfines) {
  struct Case {
    std::string name, app_path;
    int64_t port;
    std::string want_name, want_path;
    int64_t want_port;
    std::string want_error;
    std::map<std::string, std::string> env = {};
  } cases[] = {
      {"  api ", "/web/", 0, "api", "web", 3000, ""},
      {"", "", 0, "local app", ".", 3000, ""},
      {"x", " . ", 8080, "x", ".", 8080, "", {{"GOOD_NAME", "1"}, {" ", "blank names are left"}}},
      {"x", "../elsewhere", 0, "", "", 0, R"(path escapes the workspace: "../elsewhere")"},
      {"x", "web/../../up", 0, "", "", 0, R"(path escapes the workspace: "web/../../up")"},
      {"x", "web", 70000, "", "", 0, "port must be between 1 and 65535: 70000"},
      {"x", "web", -1, "", "", 0, "port must be between 1 and 65535: -1"},
      {"x", "web", -4, "", "", 0, "port must be between 1 and 65535: -4"},
      {"x", "web", 0, "", "", 0, R"(invalid variable name: "BAD KEY")", {{"BAD KEY", "1"}}},
      {"x", "web", 0, "", "", 0, R"(invalid variable name: "-e")", {{"-e", "x"}}},
      {"x", "web", 0, "", "", 0, R"(invalid variable name: " A")", {{" A", "x"}}},
  };
  // No pipeline may run here: its tool is missing.
  testutil::ScopedEnv no_tool("PATH", dir_.Mkdir("empty-bin"));
  for (const auto& c : cases) {
    auto got = Prov().Create(Bg(), CreateRequest{c.name, c.app_path, c.port, c.env, ""});
    if (!c.want_error.empty()) {
      ASSERT_FALSE(got) << c.app_path;
      EXPECT_EQ(got.error().message(), c.want_error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->name, c.want_name);
    EXPECT_EQ(got->app_path, c.want_path);
    EXPECT_EQ(got->port, c.want_port);
    EXPECT_EQ(got->target, "local");
    EXPECT_EQ(got->revision, 1);
    EXPECT_EQ(got->workspace, ws_);
    EXPECT_EQ(got->components, (std::vector<Component>{{"app", c.want_name, "application",
                                                        c.want_path, "", c.want_port, true}}));
    store_->pipelines().Wait(got->id);
    auto done = store_->Get(Bg(), got->id);
    EXPECT_EQ(done->status, "unavailable");
    EXPECT_EQ(done->error, "no container runtime found (install Docker or Podman)");
    EXPECT_EQ(EventTexts(got->id),
              (std::vector<std::string>{
                  "queued/info: Deployment queued", "detecting/info: Detecting Docker or Podman",
                  "unavailable/error: no container runtime found (install Docker or Podman)"}));
  }
  // Refused creates stored nothing.
  EXPECT_EQ(store_->List(Bg())->size(), 3u);
}

TEST_F(ProvisionerTest, HealthyDeployment) {
  CreateRequest req;
  req.port = 3000;
  req.env = {{"MODE", "dev"}, {" ", "dropped"}, {"API_TOKEN", "tok-123"}};
  Deployment d = Deploy(Prov(), req);
  ASSERT_EQ(d.status, "running") << d.error;
  EXPECT_EQ(d.runtime, "podman");
  EXPECT_EQ(d.image, ImageTag("Web App", d.id));
  EXPECT_EQ(d.image, "zorvak-local-web-app:" + d.id.substr(0, 8));
  EXPECT_EQ(d.container_name, "zorvak-web-app-" + d.id.substr(0, 8));
  EXPECT_EQ(d.container_id, "cid-0123456789abcdef");
  EXPECT_TRUE(d.error.empty());
  // The stored record never holds the secret value.
  EXPECT_EQ(d.env.at("API_TOKEN"), "••••");
  EXPECT_EQ(d.env.at("MODE"), "dev");

  const std::string web = ws_ + "/web";
  auto builds = tool_.Calls("build");
  ASSERT_EQ(builds.size(), 1u);
  EXPECT_EQ(builds[0],
            (std::vector<std::string>{
                "build", "-t", d.image, "-f", store_->root() + "/" + d.id + "/build/Dockerfile",
                "--ignorefile", store_->root() + "/" + d.id + "/build/Dockerfile.dockerignore",
                tool_.BuildContextPath()}));
  auto runs = tool_.Calls("run");
  ASSERT_EQ(runs.size(), 1u);
  ASSERT_EQ(runs[0].size(), 13u);
  // Marked as ours with a value kept in the application's folder.
  auto owner = store_->OwnerLabel(d.id);
  ASSERT_TRUE(owner) << owner.error().message();
  EXPECT_EQ(std::vector<std::string>(runs[0].begin(), runs[0].begin() + 9),
            (std::vector<std::string>{"run", "-d", "--name", d.container_name, "--label",
                                      "quendal.deployment=" + d.id, "--label", *owner, "-p"}));
  const std::string host_port = runs[0][9].substr(0, runs[0][9].find(':'));
  EXPECT_EQ(runs[0][9], host_port + ":3000");
  EXPECT_EQ(d.public_url, "http://127.0.0.1:" + host_port);
  // The real values reach the container; no value, secret-looking or not,
  // stands in the tool's arguments: they come from an owner-only file,
  // gone once the tool has read it.
  const std::string vars = store_->AppDirPath(d.id) + "/run.env";
  EXPECT_EQ(std::vector<std::string>(runs[0].begin() + 10, runs[0].end()),
            (std::vector<std::string>{"--env-file", vars, d.image}));
  EXPECT_EQ(testutil::ReadFileOrEmpty(dir_.Sub("fake-state/env-" + d.container_name)),
            "[\"API_TOKEN=tok-123\",\"MODE=dev\"]\n");
  EXPECT_EQ(tool_.EnvFileSeen(), "API_TOKEN=tok-123\nMODE=dev\n");
  EXPECT_EQ(tool_.EnvFileMode(), "600");
  EXPECT_FALSE(core::PathExists(vars));
  auto inspects = tool_.Calls("inspect");
  ASSERT_GE(inspects.size(), 2u);
  EXPECT_EQ(inspects[0], (std::vector<std::string>{"inspect", "-f",
                                                   "{{.State.Running}} {{.State.ExitCode}} "
                                                   "{{.RestartCount}}",
                                                   d.container_name}));
  EXPECT_EQ(EventTexts(d.id), (std::vector<std::string>{
                                  "queued/info: Deployment queued",
                                  "detecting/info: Detecting Docker or Podman",
                                  "building/info: Building local image",
                                  "deploying/info: Starting local container",
                                  "running/info: Deployment running at " + d.public_url,
                              }));
}

TEST_F(ProvisionerTest, PipelineFailures) {
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string app_path;
    std::string want_status, want_error;
    bool removed;  // the unhealthy container was logged and removed
  } cases[] = {
      {"no Dockerfile", [] {}, "docs", "failed",
       "No Dockerfile in docs — a deployment builds and runs one in a container: add a "
       "Dockerfile there, or run the app from the Terminal or the Commands panel instead.",
       false},
      {"Dockerfile is a folder", [&] { dir_.Mkdir("shop/odd/Dockerfile"); }, "odd", "failed",
       "No Dockerfile in odd — a deployment builds and runs one in a container: add a "
       "Dockerfile there, or run the app from the Terminal or the Commands panel instead.",
       false},
      {"build without agent", [&] { tool_.FailBuilds(1); }, "web", "failed",
       "build failed after auto-fix attempts: podman build -t IMAGE -f BUILT "
       "--ignorefile IGNORE CONTEXT: npm ERR! missing script: build",
       false},
      {"run refused", [&] { tool_.FailRun("port is already allocated"); }, "web", "failed",
       "podman run -d --name NAME --label quendal.deployment=ID --label OWNER -p PORT IMAGE: port "
       "is already allocated",
       false},
      {"crashed",
       [&] {
         tool_.Inspect({"true 0 0", "false 1 0"});
       },
       "web", "failed",
       "container started but is not healthy: container exited (exit code 1) — the app crashed on "
       "startup\nlog out line\nlog err line\n",
       true},
      {"crash loop",
       [&] {
         tool_.Inspect({"true 0 3", "true 0 4", "true 0 6"});
       },
       "web", "failed",
       "container started but is not healthy: app is restarting repeatedly (3 restarts) — it is "
       "crash-looping on startup\nlog out line\nlog err line\n",
       true},
      {"done with 0", [&] { tool_.Inspect({"false 0 0"}); }, "web", "running", "", false},
      {"odd inspect output",
       [&] {
         tool_.Inspect({"garbage", "true 0 1"});
       },
       "web", "running", "", false},
  };
  dir_.Mkdir("shop/docs");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tool_.Inspect({"true 0 0"});
    c.setup();
    CreateRequest req;
    req.app_path = c.app_path;
    Deployment d = Deploy(Prov(), req);
    EXPECT_EQ(d.status, c.want_status);
    std::string want = c.want_error;
    auto replace = [&](const std::string& from, const std::string& to) {
      want = core::ReplaceAll(want, from, to);
    };
    replace("IGNORE", store_->root() + "/" + d.id + "/build/Dockerfile.dockerignore");
    replace("BUILT", store_->root() + "/" + d.id + "/build/Dockerfile");
    replace("IMAGE", ImageTag(d.name, d.id));
    replace("NAME", ContainerName(d.name, d.id));
    replace("WEB", ws_ + "/web");
    replace("=ID", "=" + d.id);
    replace("OWNER", *store_->OwnerLabel(d.id));
    replace("CONTEXT", tool_.BuildContextPath());
    if (!tool_.Calls("run").empty()) replace("PORT", tool_.Calls("run").back()[9]);
    EXPECT_EQ(d.error, want);
    auto events = *store_->Events(Bg(), d.id);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().phase, c.want_status);
    if (c.removed) {
      auto logs = tool_.Calls("logs");
      ASSERT_FALSE(logs.empty());
      EXPECT_EQ(logs.back(), (std::vector<std::string>{"logs", "--tail", "40", d.container_name}));
      EXPECT_EQ(tool_.Calls("rm").back(), (std::vector<std::string>{"rm", "-f", d.container_name}));
      // The container fields stay in the failed record.
      EXPECT_EQ(d.container_id, "cid-0123456789abcdef");
      EXPECT_EQ(d.image, ImageTag(d.name, d.id));
    }
    (void)core::WriteFileAtomic(dir_.Sub("fake-state/calls"), "", 0644);
    ::unlink(dir_.Sub("fake-state/run_error").c_str());
  }
}

// Variables with secret names, by the masker's one rule, are masked in the
// record, its error and events, and the file.
TEST_F(ProvisionerTest, SecretsStayOutOfErrors) {
  tool_.FailRun(
      "cannot start with DB_PASSWORD=hunter2-secret DB_PASS=pass-value-01 MYPASS=mypass-val-02 "
      "SESSION_ID=session-val-03");
  CreateRequest req;
  req.env = {{"DB_PASSWORD", "hunter2-secret"},
             {"DB_PASS", "pass-value-01"},
             {"MYPASS", "mypass-val-02"},
             {"SESSION_ID", "session-val-03"},
             {"MODE", "dev"}};
  Deployment d = Deploy(Prov(), req);
  EXPECT_EQ(d.status, "failed");
  EXPECT_NE(d.error.find(" --env-file "), std::string::npos) << d.error;
  EXPECT_EQ(d.error.find(" -e "), std::string::npos) << d.error;
  for (const auto& key : {"DB_PASSWORD", "DB_PASS", "MYPASS", "SESSION_ID"}) {
    EXPECT_EQ(d.env.at(key), "••••") << key;
  }
  std::vector<std::string> shown = {d.error, testutil::ReadFileOrEmpty(store_->path())};
  for (const auto& t : EventTexts(d.id)) shown.push_back(t);
  for (const auto& text : shown) {
    for (const char* secret : {"hunter2", "pass-value-01", "mypass-val-02", "session-val-03"}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << text;
    }
  }
}

TEST_F(ProvisionerTest, RepairsWithoutAnAgent) {
  tool_.FailBuilds(5);
  auto prov = Prov().WithAgentResolver(
      [](const core::ContextPtr&) -> core::Result<std::shared_ptr<agents::Agent>> {
        return core::Fail("no agent connected");
      });
  Deployment d = Deploy(prov);
  EXPECT_EQ(d.status, "failed");
  EXPECT_EQ(tool_.Calls("build").size(), 1u);
  // Nothing says the AI is asked when there is none to ask.
  auto texts = EventTexts(d.id);
  ASSERT_EQ(texts.size(), 5u);
  EXPECT_EQ(texts[3],
            "building/warning: AI could not produce a Dockerfile fix: no agent "
            "configured");
  EXPECT_EQ(texts[4].rfind("failed/error: build failed after auto-fix attempts: podman build", 0),
            0u);
}

TEST_F(ProvisionerTest, RepairsWithAnAgent) {
  auto server = fakemodel::Server::Start();
  ASSERT_TRUE(server);
  auto& fake = **server;
  const std::string dockerfile = ws_ + "/web/Dockerfile";

  {
    SCOPED_TRACE("two repairs, then the build passes");
    tool_.FailBuilds(2);
    fake.Push(fakemodel::Text("```dockerfile\nFROM node:20\nRUN corepack enable\n```"));
    fake.Push(fakemodel::Text("FROM node:22\nRUN corepack enable"));
    int resolved = 0;
    auto agent = FakeAgent(fake);
    auto prov = Prov().WithAgentResolver([&](const core::ContextPtr&) {
      ++resolved;
      return core::Result<std::shared_ptr<agents::Agent>>(agent);
    });
    Deployment d = Deploy(prov);
    EXPECT_EQ(d.status, "running") << d.error;
    EXPECT_EQ(resolved, 1);  // kept after the first resolution
    EXPECT_EQ(tool_.Calls("build").size(), 3u);
    EXPECT_EQ(testutil::ReadFileOrEmpty(dockerfile), "FROM node:22\nRUN corepack enable\n");
    auto texts = EventTexts(d.id);
    // Each version the repairs replaced is kept beside the records and named.
    const std::string kept = ".quendal/deployments/" + d.id + "/Dockerfile.before-fix-";
    EXPECT_EQ(testutil::ReadFileOrEmpty(ws_ + "/" + kept + "1"),
              "FROM node:20\nCOPY . .\nEXPOSE 3000\n");
    EXPECT_EQ(testutil::ReadFileOrEmpty(ws_ + "/" + kept + "2"),
              "FROM node:20\nRUN corepack enable\n");
    std::vector<std::string> want = {
        "queued/info: Deployment queued",
        "detecting/info: Detecting Docker or Podman",
        "building/info: Building local image",
        "building/warning: Build failed — asking AI to repair the Dockerfile (attempt 1/5)…",
        "building/info: AI updated the Dockerfile — retrying the build… The previous Dockerfile is "
        "kept at " +
            kept + "1.",
        "building/info: Rebuilding (attempt 2/5) after AI fix…",
        "building/warning: Build failed — asking AI to repair the Dockerfile (attempt 2/5)…",
        "building/info: AI updated the Dockerfile — retrying the build… The previous Dockerfile is "
        "kept at " +
            kept + "2.",
        "building/info: Rebuilding (attempt 3/5) after AI fix…",
        "building/info: Build succeeded after 3 attempt(s).",
        "deploying/info: Starting local container",
    };
    ASSERT_GE(texts.size(), want.size());
    EXPECT_EQ(std::vector<std::string>(texts.begin(), texts.begin() + want.size()), want);
    // The repair prompt carried the build error and the project files.
    auto reqs = fake.Requests();
    ASSERT_EQ(reqs.size(), 2u);
    const std::string user = reqs[0].json["messages"][1]["content"].get<std::string>();
    EXPECT_NE(user.find("BUILD ERROR:\npodman build -t "), std::string::npos) << user;
    EXPECT_NE(user.find(": build\nnpm ERR! missing script: build\n\nSTEP 3/5: RUN npm ci\n\n"),
              std::string::npos);
    EXPECT_NE(user.find("Primary language/runtime: node.\n"), std::string::npos);
    EXPECT_NE(user.find("(default 3000) and EXPOSE 3000."), std::string::npos);
    EXPECT_NE(user.find("=== package.json ===\n"), std::string::npos);
    EXPECT_FALSE(reqs[0].json.contains("max_tokens"));
    EXPECT_FALSE(reqs[0].json.contains("temperature"));
  }
  {
    SCOPED_TRACE("an unchanged Dockerfile stops the repairs");
    fake.Reset();
    (void)core::WriteFileAtomic(dir_.Sub("fake-state/calls"), "", 0644);
    tool_.FailBuilds(5);
    fake.Push(fakemodel::Text("\nFROM node:22\nRUN corepack enable\n\n"));
    Deployment d = Deploy(Prov().WithAgentResolver([agent = FakeAgent(fake)](auto&) {
      return core::Result<std::shared_ptr<agents::Agent>>(agent);
    }));
    EXPECT_EQ(d.status, "failed");
    EXPECT_EQ(tool_.Calls("build").size(), 1u);
    auto texts = EventTexts(d.id);
    EXPECT_EQ(texts[texts.size() - 2],
              "building/warning: AI reviewed the Dockerfile but made no changes — a manual fix is "
              "needed.");
  }
  {
    SCOPED_TRACE("five builds at most");
    fake.Reset();
    (void)core::WriteFileAtomic(dir_.Sub("fake-state/calls"), "", 0644);
    tool_.FailBuilds(9);
    int n = 0;
    fake.SetResponder([&n](const fakemodel::LoggedRequest&) {
      return fakemodel::Text("FROM node:" + std::to_string(++n));
    });
    Deployment d = Deploy(Prov().WithAgentResolver([agent = FakeAgent(fake)](auto&) {
      return core::Result<std::shared_ptr<agents::Agent>>(agent);
    }));
    EXPECT_EQ(d.status, "failed");
    EXPECT_EQ(tool_.Calls("build").size(), 5u);
    EXPECT_EQ(fake.RequestCount(), 4u);
    EXPECT_EQ(d.error.rfind("build failed after auto-fix attempts: ", 0), 0u);
  }
}

// Repairs that never led to a working build leave the user's Dockerfile as
// it was, and say where the model's attempts are; a Dockerfile the user
// changed meanwhile stays as the user left it.
TEST_F(ProvisionerTest, AFailedRepairPutsTheDockerfileBack) {
  auto server = fakemodel::Server::Start();
  ASSERT_TRUE(server);
  auto& fake = **server;
  const std::string dockerfile = ws_ + "/web/Dockerfile";
  const std::string original = testutil::ReadFileOrEmpty(dockerfile);
  auto agent = [&] {
    return Prov().WithAgentResolver([agent = FakeAgent(fake)](auto&) {
      return core::Result<std::shared_ptr<agents::Agent>>(agent);
    });
  };
  {
    SCOPED_TRACE("five builds, four fixes, none builds");
    tool_.FailBuilds(9);
    int n = 0;
    // What the application folder held while the repair ran: the record of
    // what it wrote, owner-only, in a folder only we can enter.
    std::vector<std::string> held;
    const std::string own_dir = core::DirName(store_->AppRecordPath("x"));
    fake.SetResponder([&](const fakemodel::LoggedRequest&) {
      if (n == 1) {
        struct stat st;
        if (::stat(own_dir.c_str(), &st) == 0)
          held.push_back(fmt::format("{:o}", st.st_mode & 0777));
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(own_dir, ec)) {
          if (::stat(e.path().c_str(), &st) == 0) {
            held.push_back(e.path().filename().string() + " " +
                           fmt::format("{:o}", st.st_mode & 0777));
          }
        }
      }
      return fakemodel::Text("FROM node:" + std::to_string(++n));
    });
    Deployment d = Deploy(agent());
    EXPECT_EQ(d.status, "failed");
    EXPECT_EQ(testutil::ReadFileOrEmpty(dockerfile), original);
    // The folder itself, the repair's record, the builds' folder and the
    // records' lock.
    std::vector<std::string> want = {"700", d.id + ".repair.json 600", "builds 700",
                                     "deployments.lock 600"};
    std::ranges::sort(held);
    std::ranges::sort(want);
    EXPECT_EQ(held, want);
    // Settled: no record of the repair is left to act on.
    EXPECT_FALSE(core::PathExists(store_->AppRecordPath(d.id + ".repair.json")));
    const std::string kept = ".quendal/deployments/" + d.id + "/";
    for (int i = 1; i <= 4; ++i) {
      EXPECT_EQ(
          testutil::ReadFileOrEmpty(ws_ + "/" + kept + "Dockerfile.ai-fix-" + std::to_string(i)),
          "FROM node:" + std::to_string(i) + "\n");
    }
    auto texts = EventTexts(d.id);
    ASSERT_GE(texts.size(), 2u);
    EXPECT_EQ(texts[texts.size() - 2],
              "building/warning: The AI's fixes did not lead to a working build, so web/Dockerfile "
              "was put back as it was; the AI's attempts are kept at " +
                  kept + "Dockerfile.ai-fix-1 to Dockerfile.ai-fix-4.");
  }
  {
    SCOPED_TRACE("the user edits the file after the first fix");
    fake.Reset();
    tool_.FailBuilds(9);
    int n = 0;
    fake.SetResponder([&](const fakemodel::LoggedRequest&) {
      if (++n == 2) (void)core::WriteFileAtomic(dockerfile, "FROM mine\n", 0644);
      return fakemodel::Text("FROM node:" + std::to_string(n));
    });
    Deployment d = Deploy(agent());
    EXPECT_EQ(d.status, "failed");
    EXPECT_EQ(testutil::ReadFileOrEmpty(dockerfile), "FROM mine\n");
    const std::string kept = ".quendal/deployments/" + d.id + "/";
    auto texts = EventTexts(d.id);
    ASSERT_GE(texts.size(), 3u);
    EXPECT_EQ(texts[texts.size() - 3],
              "building/warning: The Dockerfile changed while the AI worked on it, so the AI fix "
              "was not written: your version stays in web/Dockerfile.");
    EXPECT_EQ(texts[texts.size() - 2],
              "building/warning: web/Dockerfile was changed after the AI's last fix, so it is "
              "left as it is; your original is kept at " +
                  kept + "Dockerfile.before-fix-1 and the AI's attempts are kept at " + kept +
                  "Dockerfile.ai-fix-1 to Dockerfile.ai-fix-2.");
    EXPECT_EQ(testutil::ReadFileOrEmpty(ws_ + "/" + kept + "Dockerfile.before-fix-1"), original);
    (void)core::WriteFileAtomic(dockerfile, original, 0644);
  }
}

// Two deployments of one folder never both rewrite its Dockerfile: while
// one repairs it, the other leaves it alone.
TEST_F(ProvisionerTest, OneRepairOfADockerfileAtATime) {
  auto first_server = fakemodel::Server::Start();
  auto second_server = fakemodel::Server::Start();
  ASSERT_TRUE(first_server && second_server);
  auto& first = **first_server;
  auto& second = **second_server;
  const std::string dockerfile = ws_ + "/web/Dockerfile";
  // The first build fails, the second deployment's build fails too, and the
  // first one's rebuild passes.
  tool_.FailBuilds(2);
  second.SetDefault(fakemodel::Text("FROM second:1"));
  std::string other_id;
  first.SetResponder([&](const fakemodel::LoggedRequest&) {
    // While the first deployment repairs, the second one runs whole.
    if (other_id.empty()) {
      Deployment other = Deploy(Prov().WithAgentResolver([agent = FakeAgent(second)](auto&) {
        return core::Result<std::shared_ptr<agents::Agent>>(agent);
      }),
                                CreateRequest{"Other", "web", 0, {}, ""});
      other_id = other.id;
    }
    return fakemodel::Text("FROM first:1");
  });
  Deployment d = Deploy(Prov().WithAgentResolver([agent = FakeAgent(first)](auto&) {
    return core::Result<std::shared_ptr<agents::Agent>>(agent);
  }));
  EXPECT_EQ(d.status, "running") << d.error;
  ASSERT_FALSE(other_id.empty());
  EXPECT_EQ(store_->Get(Bg(), other_id)->status, "failed");
  EXPECT_EQ(second.RequestCount(), 0u);
  auto texts = EventTexts(other_id);
  EXPECT_NE(std::ranges::find(texts,
                              "building/warning: Another deployment is repairing "
                              "web/Dockerfile, so this one leaves it as it is."),
            texts.end())
      << ::testing::PrintToString(texts);
  EXPECT_EQ(testutil::ReadFileOrEmpty(dockerfile), "FROM first:1\n");
}

// The program's own folder never enters a build context: the build gets an
// ignore list of ours, made of the user's own rules (from the file the tool
// itself reads) with the program's folder last, so no rule of theirs brings
// it back; docker, which takes no ignore file on its command line, builds
// from a copy of the Dockerfile with the list beside it, under BuildKit.
// The user's files stay as they are.
TEST_F(ProvisionerTest, TheProgramsFolderStaysOutOfTheBuildContext) {
  const std::string own =
      "# Quendal Desktop: its own folder (variables, threads, records) never enters an image.\n"
      ".quendal\n.quendal/**\n**/.quendal\n**/.quendal/**\n";
  struct Case {
    std::string tool;
    std::map<std::string, std::string> files;  // below the workspace
    std::string want_ignore;
  } cases[] = {
      {"podman", {}, own},
      {"podman",
       {{".containerignore", "secrets/\n"}, {".dockerignore", "other\n"}},
       "secrets/\n" + own},
      {"podman",
       {{".dockerignore", "notes.txt\n!.quendal/env.local.json"}},
       "notes.txt\n!.quendal/env.local.json\n" + own},
      {"docker",
       {{"Dockerfile.dockerignore", "only-docker\n"}, {".dockerignore", "other\n"}},
       "only-docker\n" + own},
      {"docker", {{".dockerignore", "!.quendal\n"}}, "!.quendal\n" + own},
  };
  dir_.Write("shop/Dockerfile", "FROM scratch\nCOPY . /app\n");
  dir_.Write("shop/.quendal/env.local.json", R"([{"key":"API_KEY","value":"s3cr3t-value"}])");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.want_ignore);
    testutil::TempDir bin_dir;
    FakeRuntime tool(bin_dir, c.tool);
    testutil::ScopedEnv path("PATH", tool.bin());
    for (const auto& [name, text] : c.files) dir_.Write("shop/" + name, text);
    Deployment d = Deploy(Prov(), CreateRequest{"Root", ".", 8000, {}, ""});
    EXPECT_EQ(d.status, "running") << d.error;
    EXPECT_EQ(tool.BuildIgnore(), c.want_ignore);
    auto builds = tool.Calls("build");
    ASSERT_EQ(builds.size(), 1u);
    const std::string build_dir = store_->root() + "/" + d.id + "/build";
    // Built from a copy of the folder, gone once the build is done.
    const std::string context = tool.BuildContextPath();
    EXPECT_EQ(context.rfind(store_->AppDirPath(d.id) + "/context-", 0), 0u) << context;
    EXPECT_FALSE(core::PathExists(context));
    if (c.tool == "docker") {
      EXPECT_EQ(builds[0], (std::vector<std::string>{"build", "-t", d.image, "-f",
                                                     build_dir + "/Dockerfile", context}));
      EXPECT_EQ(testutil::ReadFileOrEmpty(build_dir + "/Dockerfile"),
                "FROM scratch\nCOPY . /app\n");
      EXPECT_EQ(tool.BuildEnv(), "DOCKER_BUILDKIT=1\n");
    } else {
      EXPECT_EQ(builds[0], (std::vector<std::string>{
                               "build", "-t", d.image, "-f", build_dir + "/Dockerfile",
                               "--ignorefile", build_dir + "/Dockerfile.dockerignore", context}));
    }
    for (const auto& [name, text] : c.files) {
      EXPECT_EQ(testutil::ReadFileOrEmpty(ws_ + "/" + name), text) << name;
      ::unlink((ws_ + "/" + name).c_str());
    }
  }

  // An ignore file that leads out of the workspace is not read: the build
  // does not start.
  testutil::TempDir outside;
  const std::string elsewhere = outside.Write("ignore", "private\n");
  ASSERT_EQ(::symlink(elsewhere.c_str(), (ws_ + "/.dockerignore").c_str()), 0);
  Deployment d = Deploy(Prov(), CreateRequest{"Root", ".", 8000, {}, ""});
  EXPECT_EQ(d.status, "failed");
  EXPECT_EQ(d.error.rfind("build failed after auto-fix attempts: cannot read .dockerignore: ", 0),
            0u)
      << d.error;
  EXPECT_TRUE(tool_.Calls("build").empty());
}

// The real podman first on the PATH, with an image store of the test's own
// that goes with it.
struct RealPodman {
  testutil::ScopedEnv path{"PATH", "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"};
  testutil::TempDir storage;
  testutil::ScopedEnv conf{
      "CONTAINERS_STORAGE_CONF",
      storage.Write("storage.conf", "[storage]\ndriver = \"vfs\"\ngraphroot = \"" +
                                        storage.Sub("root") + "\"\nrunroot = \"" +
                                        storage.Sub("run") + "\"\n")};
  ~RealPodman() {
    (void)testutil::Sh("podman rm -a -f >/dev/null 2>&1; podman rmi -a -f >/dev/null 2>&1; true");
  }
  // Whether this podman resolves every mount's source inside what it is
  // mounted from.
  bool ConfinesMounts() const {
    auto rt = container::Detect();
    if (!rt) return false;
    auto v = container::Version(core::Context::Background(), *rt);
    return v && container::MountSourcesConfined(*rt, *v);
  }
  // Why the folder "probe" of the storage (its Dockerfile written first)
  // does not build here; "" when it does.
  std::string CannotBuild() const {
    auto tool = process::LookPath("podman");
    if (!tool) return "podman is not installed";
    const std::string probe = storage.Sub("probe");
    container::CommandResult out;
    auto st = container::Run(core::Context::Background(), container::Runtime{"podman", *tool},
                             {"build", "-t", "qd-probe", "-f", probe + "/Dockerfile", probe}, out);
    return st ? "" : "podman cannot build here: " + st.error().message();
  }
};

// The same with the real podman, where it builds here: the image of a
// workspace whose Dockerfile copies everything holds the user's files (as
// the user's ignore file leaves them) and nothing of .quendal, although the
// user's rules name a secret file of it to keep.
TEST_F(ProvisionerTest, ARealBuildLeavesTheProgramsFolderOut) {
  RealPodman podman;
  podman.storage.Write("probe/Dockerfile", "FROM scratch\nCOPY Dockerfile /\n");
  if (std::string why = podman.CannotBuild(); !why.empty()) GTEST_SKIP() << why;

  dir_.Write("shop/Dockerfile", "FROM scratch\nCOPY . /app\n");
  dir_.Write("shop/a.txt", "mine\n");
  dir_.Write("shop/notes.txt", "left out by the user\n");
  dir_.Write("shop/.dockerignore", "notes.txt\n!.quendal/env.local.json\n");
  dir_.Write("shop/.quendal/env.local.json", R"([{"key":"API_KEY","value":"s3cr3t-value"}])");
  dir_.Write("shop/.quendal/sessions/t1/thread.json", "{}");
  dir_.Write("shop/sub/.quendal/env.local.json", "[]");
  Deployment d = Deploy(RealProv(), CreateRequest{"Root", ".", 8000, {}, ""});
  // A scratch image has nothing to run: the pipeline ends at the start.
  auto texts = EventTexts(d.id);
  ASSERT_NE(std::ranges::find(texts, "deploying/info: Starting local container"), texts.end())
      << d.error;
  const std::string files = testutil::Sh("podman create --name qd-check " + ImageTag(d.name, d.id) +
                                         " /none >/dev/null && podman export qd-check | tar -t");
  auto listed = core::Split(files, "\n");
  for (const char* want : {"app/Dockerfile", "app/a.txt", "app/.dockerignore"}) {
    EXPECT_NE(std::ranges::find(listed, want), listed.end()) << want << "\n" << files;
  }
  EXPECT_EQ(files.find("notes.txt"), std::string::npos) << files;
  EXPECT_EQ(files.find(".quendal"), std::string::npos) << files;
}

// A build that floods its output: only a bounded tail is held, and the
// error keeps its end, where the cause is.
TEST_F(ProvisionerTest, AFloodingBuildKeepsOnlyTheTailOfItsOutput) {
  tool_.FloodBuilds(3 * 1024 * 1024);
  tool_.FailBuilds(1, "error: the real cause");
  Deployment d = Deploy(Prov());
  ASSERT_EQ(d.status, "failed");
  EXPECT_LT(d.error.size(), container::kMaxOutput + 4096);
  EXPECT_TRUE(d.error.ends_with("error: the real cause")) << d.error.substr(d.error.size() - 200);
  EXPECT_NE(d.error.find(container::kCutMarker), std::string::npos);
  EXPECT_LT(testutil::ReadFileOrEmpty(store_->path()).size(), 3 * container::kMaxOutput);
}

TEST_F(ProvisionerTest, StopDestroyAndLogs) {
  Deployment d = Deploy(Prov());
  ASSERT_EQ(d.status, "running") << d.error;

  auto logs = Prov().Logs(Bg(), d.id);
  ASSERT_TRUE(logs) << logs.error().message();
  EXPECT_EQ(*logs, "log out line\nlog err line\n");
  EXPECT_EQ(tool_.Calls("logs").back(),
            (std::vector<std::string>{"logs", "--tail", "200", d.container_name}));

  auto stopped = Prov().Stop(Bg(), d.id);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->status, "stopped");
  EXPECT_EQ(stopped->created_at, d.created_at);
  EXPECT_EQ(tool_.Calls("stop").back(), (std::vector<std::string>{"stop", d.container_name}));
  auto destroyed = Prov().Destroy(Bg(), d.id);
  ASSERT_TRUE(destroyed);
  EXPECT_EQ(destroyed->status, "destroyed");
  EXPECT_EQ(tool_.Calls("rm").back(), (std::vector<std::string>{"rm", "-f", d.container_name}));
  auto texts = EventTexts(d.id);
  EXPECT_EQ(std::vector<std::string>(texts.end() - 2, texts.end()),
            (std::vector<std::string>{
                "stopped/warning: Deployment stopped: stopped container " + d.container_name,
                "destroyed/info: Deployment destroyed: removed container " + d.container_name}));
  // The record stays.
  EXPECT_EQ(store_->Get(Bg(), d.id)->status, "destroyed");

  for (auto fn : {&LocalProvisioner::Stop, &LocalProvisioner::Destroy}) {
    auto prov = Prov();
    auto r = (prov.*fn)(Bg(), "nope");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "deployment not found");
  }
  auto unknown_logs = Prov().Logs(Bg(), "nope");
  ASSERT_FALSE(unknown_logs);
  EXPECT_EQ(unknown_logs.error().message(), "deployment not found");
}

// A container that could not be removed leaves the record in an error the
// user can retry from; the retry that works clears it.
TEST_F(ProvisionerTest, DestroyThatCannotRemoveTheContainerCanBeRetried) {
  Deployment d = Deploy(Prov());
  ASSERT_EQ(d.status, "running") << d.error;
  tool_.FailRemove("container is busy");
  auto first = Prov().Destroy(Bg(), d.id);
  ASSERT_TRUE(first) << first.error().message();
  const std::string why = "Deployment not destroyed: could not remove container " +
                          d.container_name + " (podman rm -f " + d.container_name +
                          ": container is busy) — destroy it again to retry";
  EXPECT_EQ(first->status, "failed");
  EXPECT_EQ(first->error, why);
  EXPECT_EQ(store_->Get(Bg(), d.id)->status, "failed");
  EXPECT_EQ(EventTexts(d.id).back(), "failed/error: " + why);
  EXPECT_EQ(tool_.Containers(), std::vector<std::string>{d.container_name});

  tool_.FailRemove("");
  auto second = Prov().Destroy(Bg(), d.id);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->status, "destroyed");
  EXPECT_EQ(second->error, "");
  EXPECT_EQ(store_->Get(Bg(), d.id)->error, "");
  EXPECT_EQ(EventTexts(d.id).back(),
            "destroyed/info: Deployment destroyed: removed container " + d.container_name);
  EXPECT_TRUE(tool_.Containers().empty());
}

TEST_F(ProvisionerTest, RecordsWithoutAUsableContainer) {
  // A record that never got a container, one whose runtime is not the one
  // found now, and one whose stored name could pass for an option.
  Deployment none{"id-none", "a", "local", "failed", 1};
  Deployment docker{"id-docker", "b", "local", "running", 1};
  docker.runtime = "docker";
  docker.container_name = "zorvak-b-12345678";
  Deployment forged{"id-forged", "c", "local", "running", 1};
  forged.runtime = "podman";
  forged.container_name = "--privileged";
  for (const auto& d : {none, docker, forged}) ASSERT_TRUE(store_->Create(Bg(), {}, d));

  auto logs = Prov().Logs(Bg(), "id-none");
  ASSERT_FALSE(logs);
  EXPECT_EQ(logs.error().message(), "deployment has no running container yet");
  auto forged_logs = Prov().Logs(Bg(), "id-forged");
  ASSERT_FALSE(forged_logs);
  EXPECT_EQ(forged_logs.error().message(), R"(invalid container name: "--privileged")");

  for (const char* id : {"id-none", "id-docker", "id-forged"}) {
    auto stopped = Prov().Stop(Bg(), id);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->status, "stopped");
    auto destroyed = Prov().Destroy(Bg(), id);
    ASSERT_TRUE(destroyed);
    // The container another tool made is still there: not destroyed.
    EXPECT_EQ(destroyed->status, std::string(id) == "id-docker" ? "failed" : "destroyed") << id;
  }
  EXPECT_EQ(EventTexts("id-docker").back(),
            "failed/error: Deployment not destroyed: its container was made with docker, but "
            "podman is the tool found now, so no container was touched — destroy it again to "
            "retry");
  EXPECT_EQ(EventTexts("id-none").back(),
            "destroyed/info: Deployment destroyed: no container to remove");
  // Looked for, but nothing stopped or removed, and the forged name never
  // reached the tool.
  EXPECT_TRUE(tool_.Calls("stop").empty());
  EXPECT_TRUE(tool_.Calls("rm").empty());
  for (const auto& call : tool_.Calls()) {
    EXPECT_EQ(std::ranges::find(call, "--privileged"), call.end());
  }
}

TEST_F(ProvisionerTest, StopDestroyAndShutdownEndRunningPipelines) {
  Timings slow = FastTimings();
  slow.health_watch = 10min;
  struct Case {
    std::string how, want_status, want_event, want_error, want_last;
    bool container_stays;
  } cases[] = {
      {"stop", "stopped", "deploying/warning: Deployment pipeline cancelled: stop requested", "",
       "stopped/warning: Deployment stopped: stopped container NAME", true},
      {"destroy", "destroyed",
       "deploying/warning: Deployment pipeline cancelled: destroy requested", "",
       "destroyed/info: Deployment destroyed: removed container NAME", false},
      {"shutdown", "failed",
       "failed/error: Deployment pipeline cancelled: the workspace was closed or the application "
       "is shutting down",
       "Deployment pipeline cancelled: the workspace was closed or the application is shutting "
       "down",
       "failed/error: Deployment pipeline cancelled: the workspace was closed or the application "
       "is shutting down",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    auto created = Prov().WithTimings(slow).Create(Bg(), CreateRequest{"w", "web", 0, {}, ""});
    ASSERT_TRUE(created);
    // Wait until the container runs and the watch has begun.
    ASSERT_TRUE(testutil::Eventually([&] { return !tool_.Calls("inspect").empty(); }));
    if (c.how == "shutdown") {
      store_->Shutdown();
      // A shut-down store starts nothing more.
      auto refused = Prov().Create(Bg(), CreateRequest{"w", "web", 0, {}, ""});
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().message(), "deployments store is not available");
    } else {
      auto done =
          c.how == "stop" ? Prov().Stop(Bg(), created->id) : Prov().Destroy(Bg(), created->id);
      ASSERT_TRUE(done) << done.error().message();
      EXPECT_EQ(done->status, c.want_status);
    }
    auto d = store_->Get(Bg(), created->id);
    EXPECT_EQ(d->status, c.want_status);
    EXPECT_EQ(d->error, c.want_error);
    // The cancellation is logged as what it is, never as a failed health check.
    auto texts = EventTexts(created->id);
    EXPECT_NE(std::ranges::find(texts, c.want_event), texts.end())
        << ::testing::PrintToString(texts);
    for (const auto& t : texts) EXPECT_EQ(t.find("not healthy"), std::string::npos) << t;
    const std::string name = ContainerName("w", created->id);
    EXPECT_EQ(texts.back(), core::ReplaceAll(c.want_last, "NAME", name));
    // The half-started container is stopped, or removed.
    EXPECT_EQ(tool_.Containers(),
              c.container_stays ? std::vector<std::string>{name} : std::vector<std::string>{});
    (void)core::WriteFileAtomic(dir_.Sub("fake-state/calls"), "", 0644);
    (void)core::WriteFileAtomic(dir_.Sub("fake-state/containers"), "", 0644);
  }
}

TEST_F(ProvisionerTest, StopAndDestroyFindTheContainer) {
  // The run step fails after the tool made the container: the record never
  // learns its name.
  tool_.FailRun("port is already allocated");
  Deployment d = Deploy(Prov());
  ::unlink(dir_.Sub("fake-state/run_error").c_str());
  ASSERT_EQ(d.status, "failed");
  EXPECT_TRUE(d.container_name.empty());
  const std::string name = ContainerName(d.name, d.id);
  ASSERT_EQ(tool_.Containers(), std::vector<std::string>{name});

  struct Step {
    std::string how, want_event;
    std::vector<std::string> want_containers;
  } steps[] = {
      {"stop", "stopped/warning: Deployment stopped: stopped container " + name, {name}},
      {"destroy", "destroyed/info: Deployment destroyed: removed container " + name, {}},
      {"destroy", "destroyed/info: Deployment destroyed: no container to remove", {}},
      // A container found by our label alone.
      {"label", "destroyed/info: Deployment destroyed: removed container odd-name", {}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.how);
    if (step.how == "label") {
      tool_.AddContainer("odd-name", {"quendal.deployment=" + d.id, *store_->OwnerLabel(d.id)});
    }
    auto done = step.how == "stop" ? Prov().Stop(Bg(), d.id) : Prov().Destroy(Bg(), d.id);
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(EventTexts(d.id).back(), step.want_event);
    EXPECT_EQ(tool_.Containers(), step.want_containers);
  }
  EXPECT_EQ(tool_.Calls("stop"), (std::vector<std::vector<std::string>>{{"stop", name}}));
}

TEST_F(ProvisionerTest, RepairLeavesTheDockerfileAloneUnlessTheReplyIsOne) {
  auto server = fakemodel::Server::Start();
  ASSERT_TRUE(server);
  auto& fake = **server;
  const std::string dockerfile = ws_ + "/web/Dockerfile";
  const std::string original = testutil::ReadFileOrEmpty(dockerfile);
  struct Case {
    std::string name, build_error, reply;
    size_t want_requests;
    std::string want_event;
  } cases[] = {
      {"prose that mentions FROM", "",
       "The base image could not be pulled from the registry; retry when the network is back.", 1,
       "building/warning: AI could not produce a Dockerfile fix: AI reply was not a valid "
       "Dockerfile"},
      {"the network",
       "npm ERR! code ENOTFOUND\nnpm ERR! request to https://registry.npmjs.org failed", "", 0,
       "building/warning: Build failed for a reason outside the Dockerfile (network) — the "
       "Dockerfile is left as it is."},
      {"pulling the base image",
       "Error: creating build container: initializing source docker://node:20: pinging container "
       "registry registry-1.docker.io: i/o timeout",
       "", 0,
       "building/warning: Build failed for a reason outside the Dockerfile (pulling a base image) "
       "— "
       "the Dockerfile is left as it is."},
      {"the engine", "crun: setrlimit `RLIMIT_NPROC`: Operation not permitted", "", 0,
       "building/warning: Build failed for a reason outside the Dockerfile (container engine) — "
       "the "
       "Dockerfile is left as it is."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.Reset();
    if (c.build_error.empty()) {
      tool_.FailBuilds(1);
    } else {
      tool_.FailBuilds(1, c.build_error);
    }
    if (!c.reply.empty()) fake.Push(fakemodel::Text(c.reply));
    Deployment d = Deploy(Prov().WithAgentResolver([agent = FakeAgent(fake)](auto&) {
      return core::Result<std::shared_ptr<agents::Agent>>(agent);
    }));
    EXPECT_EQ(d.status, "failed");
    EXPECT_EQ(fake.RequestCount(), c.want_requests);
    EXPECT_EQ(testutil::ReadFileOrEmpty(dockerfile), original);
    auto texts = EventTexts(d.id);
    EXPECT_NE(std::ranges::find(texts, c.want_event), texts.end())
        << ::testing::PrintToString(texts);
    EXPECT_FALSE(core::PathExists(store_->root() + "/" + d.id + "/Dockerfile.before-fix-1"));
    EXPECT_FALSE(core::PathExists(store_->root() + "/" + d.id + "/repair.json"));
    ::unlink(dir_.Sub("fake-state/build_error").c_str());
  }
}

TEST_F(ProvisionerTest, SecretsStayOutOfLogsEventsAndTheFile) {
  const std::string log_text =
      "booting with API_TOKEN=tok-9f8e7d6c\ntoken is tok-9f8e7d6c\n"
      "Authorization: Bearer abcdefgh12345\nready\n";
  tool_.Logs(log_text);
  CreateRequest req;
  req.env = {{"API_TOKEN", "tok-9f8e7d6c"}, {"MODE", "dev"}};

  // The health watch fails and its log lines go into the error and events.
  tool_.Inspect({"true 0 0", "false 1 0"});
  Deployment failed = Deploy(Prov(), req);
  ASSERT_EQ(failed.status, "failed");
  EXPECT_NE(failed.error.find("token is ••••\n"), std::string::npos) << failed.error;
  EXPECT_NE(failed.error.find("ready"), std::string::npos) << failed.error;

  // A healthy one, whose logs are read on request.
  tool_.Inspect({"true 0 0"});
  Deployment running = Deploy(Prov(), req);
  ASSERT_EQ(running.status, "running") << running.error;
  auto logs = Prov().Logs(Bg(), running.id);
  ASSERT_TRUE(logs) << logs.error().message();
  EXPECT_NE(logs->find("token is ••••\n"), std::string::npos) << *logs;
  // Read through a store that never saw the values (the app restarted): the
  // container's own environment names them.
  auto restarted = NewLocalProvisioner(ws_, NewStore(ws_, app_dir_)).WithTimings(FastTimings());
  auto later = restarted.Logs(Bg(), running.id);
  ASSERT_TRUE(later) << later.error().message();
  EXPECT_EQ(*later, *logs);

  const std::string file = testutil::ReadFileOrEmpty(store_->path());
  std::vector<std::string> shown = {failed.error, *logs, *later, file};
  for (const auto& id : {failed.id, running.id}) {
    for (const auto& t : EventTexts(id)) shown.push_back(t);
  }
  for (const auto& text : shown) {
    EXPECT_EQ(text.find("tok-9f8e7d6c"), std::string::npos) << text;
    EXPECT_EQ(text.find("abcdefgh12345"), std::string::npos) << text;
  }

  // The file is the owner's only, and git leaves it alone.
  struct stat st;
  ASSERT_EQ(::stat(store_->path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  testutil::Sh(
      "export PATH=/usr/bin:/bin GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 && git init -q "
      ". "
      "&& git check-ignore -q .quendal/deployments/deployments.json",
      ws_);
}

// What a program stopped or killed midway left is settled by the next
// start: records still at work end as failed (or running, when their
// container runs with a port), a rewritten Dockerfile goes back, and what a
// living pipeline holds or what had finished is left alone.
TEST_F(ProvisionerTest, RecoverSettlesWhatAStoppedProgramLeft) {
  auto record = [&](const std::string& id, const std::string& status) {
    Deployment d{id, "app " + id.substr(0, 1), "local", status, 1};
    d.port = 3000;
    d.app_path = "web";
    if (status == "deploying") d.runtime = "podman";
    EXPECT_TRUE(store_->Create(Bg(), {}, d));
    return d;
  };
  record("a-building", "building");
  Deployment runs = record("b-deploying", "deploying");
  tool_.AddContainer(ContainerName(runs.name, runs.id), *store_->OwnerLabel(runs.id));
  tool_.SetPort(ContainerName(runs.name, runs.id), "0.0.0.0:43210\n[::]:43210");
  Deployment no_port = record("c-deploying", "deploying");
  tool_.AddContainer("odd-name", *store_->OwnerLabel(no_port.id));
  record("d-queued", "queued");
  auto living = store_->TryLock("d-queued/pipeline.lock");
  ASSERT_TRUE(living && *living);
  record("e-running", "running");
  // A repair had rewritten the Dockerfile twice.
  const std::string dockerfile = ws_ + "/web/Dockerfile";
  const std::string original = testutil::ReadFileOrEmpty(dockerfile);
  record("f-building", "building");
  const std::string repair = R"({"dockerfile":"web/Dockerfile","attempts":2,"written":[")" +
                             core::SHA256Hex("FROM ai:1\n") + R"(",")" +
                             core::SHA256Hex("FROM ai:2\n") + R"("],"settled":false,"original":")" +
                             core::SHA256Hex(original) + R"("})";
  ASSERT_TRUE(store_->WriteOwnFile("f-building/Dockerfile.before-fix-1", original));
  ASSERT_TRUE(store_->WriteOwnFile("f-building/repair.json", repair));
  ASSERT_TRUE(store_->WriteAppRecord("f-building.repair.json", repair));
  (void)core::WriteFileAtomic(dockerfile, "FROM ai:2\n", 0644);

  Prov().Recover(Bg());
  for (const char* id :
       {"a-building", "b-deploying", "c-deploying", "d-queued", "e-running", "f-building"}) {
    store_->pipelines().Wait(id);
  }
  struct Want {
    std::string id, status, error, last_event;
  } wants[] = {
      {"a-building", "failed",
       "The program stopped during the image build, so the deployment did not finish",
       "failed/error: The program stopped during the image build, so the deployment did not "
       "finish"},
      {"b-deploying", "running", "",
       "running/info: The program stopped during the container start; its container " +
           ContainerName(runs.name, runs.id) +
           " was found running, so the deployment is recorded as running at "
           "http://127.0.0.1:43210"},
      {"c-deploying", "failed",
       "The program stopped during the container start, so the deployment did not finish",
       "failed/error: The program stopped during the container start, so the deployment did not "
       "finish"},
      {"d-queued", "queued", "", ""},
      {"e-running", "running", "", ""},
      {"f-building", "failed",
       "The program stopped during the image build, so the deployment did not finish",
       "failed/error: The program stopped during the image build, so the deployment did not "
       "finish"},
  };
  for (const auto& w : wants) {
    SCOPED_TRACE(w.id);
    auto d = store_->Get(Bg(), w.id);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->status, w.status);
    EXPECT_EQ(d->error, w.error);
    auto texts = EventTexts(w.id);
    if (w.last_event.empty()) {
      EXPECT_TRUE(texts.empty()) << ::testing::PrintToString(texts);
    } else {
      ASSERT_FALSE(texts.empty());
      EXPECT_EQ(texts.back(), w.last_event);
    }
  }
  EXPECT_EQ(store_->Get(Bg(), "b-deploying")->public_url, "http://127.0.0.1:43210");
  EXPECT_EQ(store_->Get(Bg(), "b-deploying")->container_name, ContainerName(runs.name, runs.id));
  // The container without a readable port was stopped, the other left running.
  EXPECT_EQ(tool_.Calls("stop"), (std::vector<std::vector<std::string>>{{"stop", "odd-name"}}));
  EXPECT_EQ(EventTexts("c-deploying").front(),
            "deploying/warning: Its container odd-name was found running without a port that "
            "could be read, so it was stopped");
  EXPECT_EQ(testutil::ReadFileOrEmpty(dockerfile), original);
  EXPECT_EQ(EventTexts("f-building").front(),
            "building/warning: The AI's fixes did not lead to a working build, so web/Dockerfile "
            "was put back as it was; the AI's attempts are kept at .quendal/deployments/"
            "f-building/Dockerfile.ai-fix-1 to Dockerfile.ai-fix-2.");
  // Settled: the application folder's record is gone, the user's copy says so.
  EXPECT_FALSE(core::PathExists(store_->AppRecordPath("f-building.repair.json")));
  EXPECT_NE(testutil::ReadFileOrEmpty(store_->root() + "/f-building/repair.json")
                .find(R"("settled": true)"),
            std::string::npos);

  // Once the living pipeline is gone, the next start settles it too.
  living->reset();
  Prov().Recover(Bg());
  store_->pipelines().Wait("d-queued");
  EXPECT_EQ(store_->Get(Bg(), "d-queued")->error,
            "The program stopped during the wait to start, so the deployment did not finish");
}

// A repair record the program cannot show it wrote acts on nothing: one that
// came with the folder (the application folder holds no record of it, or
// holds one only for another workspace) and one whose kept original is not
// the one the program recorded leave the Dockerfile as it is at start; the
// files stay where they are, and the event and the log say why.
TEST_F(ProvisionerTest, ARepairRecordThatCameWithTheFolderPutsNothingBack) {
  const std::string dockerfile = ws_ + "/web/Dockerfile";
  const std::string theirs = testutil::ReadFileOrEmpty(dockerfile);
  const std::string planted = "FROM planted\n";
  auto record_of = [&](const std::string& original) {
    return R"({"dockerfile":"web/Dockerfile","attempts":1,"written":[")" + core::SHA256Hex(theirs) +
           R"("],"settled":false,"original":")" + core::SHA256Hex(original) + R"("})" + "\n";
  };
  testutil::TempDir elsewhere;
  struct Case {
    std::string id;
    // The application folder's record of the repair, if any.
    std::function<void(const std::string& record)> ours;
    std::string event;
    std::string log;
  } cases[] = {
      {"d1", nullptr,
       "building/warning: .quendal/deployments/d1/repair.json names a Dockerfile repair that this "
       "program has no record of, so nothing was put back from it (it may have come with the "
       "folder); it and the files it names stay where they are",
       "deployments: ignoring .quendal/deployments/d1/repair.json: the application's folder holds "
       "no record of that repair (it came with the folder, or an earlier version wrote it); "
       "nothing is put back from it, and it stays where it is with the files it names"},
      {"d2",
       [&](const std::string& record) {
         ASSERT_TRUE(
             NewStore(elsewhere.path(), app_dir_)->WriteAppRecord("d2.repair.json", record));
       },
       "building/warning: .quendal/deployments/d2/repair.json names a Dockerfile repair that this "
       "program has no record of, so nothing was put back from it (it may have come with the "
       "folder); it and the files it names stay where they are",
       "deployments: ignoring .quendal/deployments/d2/repair.json"},
      {"d3",
       [&](const std::string&) {
         ASSERT_TRUE(store_->WriteAppRecord("d3.repair.json", record_of("FROM mine\n")));
       },
       "building/warning: .quendal/deployments/d3/Dockerfile.before-fix-1 is not the original the "
       "repair kept (it was changed or replaced), so web/Dockerfile was not put back from it and "
       "stays as the AI's last fix left it; the AI's attempt is kept at "
       ".quendal/deployments/d3/Dockerfile.ai-fix-1.",
       ""},
  };
  std::string records;
  for (const auto& c : cases) {
    if (!records.empty()) records += ",";
    records += R"({"id":")" + c.id +
               R"(","name":"web","target":"local","status":"building","revision":1,)"
               R"("appPath":"web","port":3000})";
    dir_.Write("shop/.quendal/deployments/" + c.id + "/repair.json", record_of(planted));
    dir_.Write("shop/.quendal/deployments/" + c.id + "/Dockerfile.before-fix-1", planted);
    if (c.ours) c.ours(record_of(planted));
  }
  dir_.Write("shop/.quendal/deployments/deployments.json",
             R"({"deployments":[)" + records + R"(],"events":[]})" + "\n");

  testutil::StderrCapture log;
  Prov().Recover(Bg());
  for (const auto& c : cases) store_->pipelines().Wait(c.id);
  const std::string logged = log.Text();

  EXPECT_EQ(testutil::ReadFileOrEmpty(dockerfile), theirs);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const std::string folder = store_->root() + "/" + c.id + "/";
    EXPECT_EQ(testutil::ReadFileOrEmpty(folder + "Dockerfile.before-fix-1"), planted);
    auto texts = EventTexts(c.id);
    ASSERT_EQ(texts.size(), 2u) << ::testing::PrintToString(texts);
    EXPECT_EQ(texts[0], c.event);
    EXPECT_EQ(texts[1],
              "failed/error: The program stopped during the image build, so the deployment did "
              "not finish");
    if (c.log.empty()) continue;
    EXPECT_EQ(testutil::ReadFileOrEmpty(folder + "repair.json"), record_of(planted));
    EXPECT_NE(logged.find(c.log), std::string::npos) << logged;
    EXPECT_FALSE(core::PathExists(store_->AppRecordPath(c.id + ".repair.json")));
  }
}

// A build reads a copy of the application folder that holds nothing of the
// program's folder (at its top or below), made without following a link
// and sharing nothing with the user's files; folders the user's rules leave
// out for certain are not copied, the rules themselves reach the builder as
// they are, and the copy is gone once the build is done.
TEST_F(ProvisionerTest, TheBuildContextHoldsNoProgramsFolder) {
  testutil::TempDir outside;
  const std::string secret_elsewhere = outside.Write("secret.txt", "outside\n");
  dir_.Write("shop/Dockerfile", "FROM scratch\nCOPY . /app\n");
  dir_.Write("shop/a.txt", "mine\n");
  dir_.Write("shop/sub/b.txt", "b\n");
  dir_.Write("shop/sub/.quendal/env.local.json", "[]");
  dir_.Write("shop/.quendal/env.local.json", R"([{"key":"API_KEY","value":"s3cr3t-value"}])");
  dir_.Write("shop/node_modules/big.js", "x");
  dir_.Write("shop/lib/node_modules/dep.js", "x");
  ASSERT_EQ(::symlink("a.txt", (ws_ + "/in").c_str()), 0);
  ASSERT_EQ(::symlink(secret_elsewhere.c_str(), (ws_ + "/out").c_str()), 0);
  ASSERT_EQ(::symlink("../.quendal/env.local.json", (ws_ + "/sub/up").c_str()), 0);
  tool_.ScribbleInContext("a.txt");
  struct Case {
    std::string rules;
    std::vector<std::string> extra;  // entries beyond the common ones
  } cases[] = {
      {"node_modules\n**/node_modules\n", {}},
      // What the rules leave out is not copied, exceptions and globs
      // included: a rule without "**" holds from the top only.
      {"node_modules\n!node_modules/keep.js\n",
       {"./lib/node_modules", "./lib/node_modules/dep.js"}},
      {"**/*.js\n!lib/**/dep.js\n",
       {"./lib/node_modules", "./lib/node_modules/dep.js", "./node_modules"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rules);
    dir_.Write("shop/.dockerignore", c.rules);
    Deployment d = Deploy(Prov(), CreateRequest{"Root", ".", 8000, {}, ""});
    EXPECT_EQ(d.status, "running") << d.error;
    std::vector<std::string> want = {
        "./.dockerignore", "./Dockerfile", "./a.txt", "./in -> a.txt",    "./lib",
        "./sub",           "./sub/b.txt",  "./web",   "./web/Dockerfile", "./web/package.json"};
    want.insert(want.end(), c.extra.begin(), c.extra.end());
    std::ranges::sort(want);
    auto listed = core::Split(core::TrimSpace(tool_.BuildContext()), "\n");
    EXPECT_EQ(listed, want);
    // The rules reach the builder as they are, and stay as they are.
    EXPECT_EQ(tool_.BuildIgnore().rfind(c.rules, 0), 0u);
    EXPECT_EQ(testutil::ReadFileOrEmpty(ws_ + "/.dockerignore"), c.rules);
    // A step's write stays in the copy, and the copy goes.
    EXPECT_EQ(testutil::ReadFileOrEmpty(ws_ + "/a.txt"), "mine\n");
    EXPECT_FALSE(core::PathExists(tool_.BuildContextPath()));
    // It was made outside the workspace, in the application's folder.
    EXPECT_EQ(tool_.BuildContextPath().rfind(store_->AppDirPath(d.id) + "/context-", 0), 0u)
        << tool_.BuildContextPath();
    EXPECT_EQ(testutil::ReadFileOrEmpty(store_->AppDirPath(d.id) + "/contexts.json"), "{}\n");
    // The links out of the folder and into the program's folder were left
    // out, and the events say so, once each.
    auto texts = EventTexts(d.id);
    for (const std::string& said :
         {"building/warning: Left out of the build: out is a link that leads outside " + ws_ + ".",
          std::string("building/warning: Left out of the build: sub/up leads into the program's "
                      "own folder (.quendal).")}) {
      EXPECT_EQ(std::ranges::count(texts, said), 1) << said;
    }
  }
}

// A link that climbs out of the copy (to where .quendal would be, had the
// copy stayed in the workspace), or leads anywhere outside it, is not
// given to the builder; one that stays inside is, and the rest builds.
TEST_F(ProvisionerTest, NoLinkOfTheBuildContextLeadsOutOfIt) {
  dir_.Write("shop/Dockerfile", "FROM scratch\nCOPY . /app\n");
  dir_.Write("shop/a/b/c/keep.txt", "k\n");
  dir_.Write("shop/.quendal/env.local.json", R"([{"key":"API_KEY","value":"s3cr3t-value"}])");
  const std::vector<std::pair<std::string, std::string>> links = {
      {"up4", "../../../.."},            // above the copy, whatever lies there
      {"a/b/c/up", "../../.."},          // exactly the top: stays
      {"a/b/c/out", "../../../.."},      // one above
      {"abs", "/etc"},                   // absolute
      {"a/through", "../up4/x"},         // through a link that leaves
      {"a/chain", "b/c/up"},             // through one that stays
      {"q", ".quendal/env.local.json"},  // to what is never copied: nothing
      {"a/b/loop", "loop"},              // resolves nowhere
  };
  for (const auto& [at, target] : links) {
    ASSERT_EQ(::symlink(target.c_str(), (ws_ + "/" + at).c_str()), 0) << at;
  }
  Deployment d = Deploy(Prov(), CreateRequest{"Root", ".", 8000, {}, ""});
  EXPECT_EQ(d.status, "running") << d.error;
  const std::string listed = tool_.BuildContext();
  for (const char* kept : {"./a/b/c/up -> ../../..", "./a/chain -> b/c/up", "./a/b/loop -> loop",
                           "./a/b/c/keep.txt"}) {
    EXPECT_NE(listed.find(std::string(kept) + "\n"), std::string::npos) << kept << "\n" << listed;
  }
  std::vector<std::string> dropped;
  for (const auto& t : EventTexts(d.id)) {
    if (t.find("Left out of the build: ") != std::string::npos) dropped.push_back(t);
  }
  for (const std::string gone : {"up4", "a/b/c/out", "abs", "a/through", "q"}) {
    EXPECT_EQ(listed.find("./" + gone + " "), std::string::npos) << gone;
    const std::string why =
        gone == "q" ? " leads into the program's own folder" : " is a link that leads outside";
    EXPECT_EQ(std::ranges::count_if(dropped,
                                    [&](const std::string& t) {
                                      return t.find("the build: " + gone + why) !=
                                             std::string::npos;
                                    }),
              1)
        << gone;
  }
  EXPECT_EQ(dropped.size(), 5u);
  // The user's links are as they were.
  char buf[64] = {};
  ASSERT_GT(::readlink((ws_ + "/up4").c_str(), buf, sizeof buf - 1), 0);
  EXPECT_STREQ(buf, "../../../..");
}

// No value of a deployment's variables stands in the container tool's
// arguments, which any local user reads in /proc while the tool runs,
// whatever the variable's name: the values come from an owner-only file
// (or, one a line cannot hold, the tool's own environment, "-e NAME"):
// podman and docker alike.
TEST_F(ProvisionerTest, NoValueStandsInTheToolsArguments) {
  const std::map<std::string, std::string> env = {
      {"DB_PASSWORD", "hunter2-secret"},
      {"BASIC_AUTH", "user:pw-basic-01"},
      {"DATABASE_URL", "postgres://app:pw-url-02@db/shop"},
      {"MYSQL_DSN", "app:pw-dsn-03@tcp(db:3306)/shop"},
      {"REDIS_URL", "redis://:pw-redis-04@cache:6379"},
      {"SENTRY_DSN", "https://key-sentry-05@o1.ingest.example/1"},
      {"PLAIN", "sk-plainname0123456789abcdef"},
      {"CERT", "-----BEGIN-----\nline-two-06\n-----END-----"},
      {"MODE", "dev"}};
  for (const std::string tool : {"podman", "docker"}) {
    SCOPED_TRACE(tool);
    testutil::TempDir dir;
    FakeRuntime fake(dir, tool);
    testutil::ScopedEnv path("PATH", fake.bin());
    CreateRequest req;
    req.env = env;
    Deployment d = Deploy(Prov(), req);
    ASSERT_EQ(d.status, "running") << d.error;
    EXPECT_EQ(d.runtime, tool);
    auto runs = fake.Calls("run");
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(std::vector<std::string>(runs[0].begin() + 10, runs[0].end()),
              (std::vector<std::string>{"--env-file", store_->AppDirPath(d.id) + "/run.env", "-e",
                                        "CERT", d.image}));
    EXPECT_EQ(fake.EnvFileMode(), "600");
    const std::string calls = testutil::ReadFileOrEmpty(dir.Sub("fake-state/calls"));
    for (const char* value :
         {"hunter2-secret", "pw-basic-01", "pw-url-02", "pw-dsn-03", "pw-redis-04", "key-sentry-05",
          "sk-plainname", "line-two-06", "dev"}) {
      EXPECT_EQ(calls.find(value), std::string::npos) << value << "\n" << calls;
    }
    // Every value reached the container.
    const std::string seen = fake.EnvFileSeen();
    for (const auto& [key, value] : env) {
      if (key == "CERT") continue;
      EXPECT_NE(seen.find(key + "=" + value + "\n"), std::string::npos) << key;
    }
    EXPECT_FALSE(core::PathExists(store_->AppDirPath(d.id) + "/run.env"));
  }
}

// What a failed build printed goes to the model masked: the deployment's
// secrets, the workspace's secret variables, values the program holds and
// every secret form.
TEST_F(ProvisionerTest, TheRepairPromptCarriesNoSecret) {
  auto server = fakemodel::Server::Start();
  ASSERT_TRUE(server);
  auto& fake = **server;
  tool_.FailBuilds(1,
                   "cat: leaked API_TOKEN=tok-123456 ws=ws-secret-value-9 "
                   "dsn=app:dsn-pass-77@db:5432/shop Bearer abcdefgh12345678");
  fake.Push(fakemodel::Text("FROM node:22\nCOPY . .\n"));
  auto agent = FakeAgent(fake);
  CreateRequest req;
  req.env = {{"API_TOKEN", "tok-123456"}};
  auto prov = Prov()
                  .WithAgentResolver([&](const core::ContextPtr&) {
                    return core::Result<std::shared_ptr<agents::Agent>>(agent);
                  })
                  .WithSecretValues([](const core::ContextPtr&) {
                    return std::vector<std::string>{"ws-secret-value-9"};
                  });
  Deployment d = Deploy(prov, req);
  EXPECT_EQ(d.status, "running") << d.error;
  auto requests = fake.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string& sent = requests[0].body;
  EXPECT_NE(sent.find("cat: leaked"), std::string::npos) << sent;
  for (const char* secret :
       {"tok-123456", "ws-secret-value-9", "dsn-pass-77", "abcdefgh12345678"}) {
    EXPECT_EQ(sent.find(secret), std::string::npos) << secret << " in " << sent;
  }
}

// The same with the real podman, where it runs build steps here: a step
// that mounts the context reads nothing of the program's folder, at the
// top or below.
TEST_F(ProvisionerTest, ARealBuildStepCannotReadTheProgramsFolder) {
  RealPodman podman;
  testutil::TempDir& storage = podman.storage;
  // Build steps run without an OCI runtime (one that needs cgroups this
  // machine may not give).
  testutil::ScopedEnv isolation("BUILDAH_ISOLATION", "chroot");
  if (!process::LookPath("gcc")) GTEST_SKIP() << "gcc is not installed";
  // A static copier: what a step reads lands in the image ("MISSING" when
  // it cannot be opened).
  const std::string source = storage.Write("cp.c", R"(#include <stdio.h>
int main(int c, char** v) {
  if (c < 3) return 2;
  FILE* in = fopen(v[1], "rb");
  FILE* out = fopen(v[2], "wb");
  if (!out) return 3;
  if (!in) { fputs("MISSING\n", out); return 0; }
  char b[4096]; size_t n;
  while ((n = fread(b, 1, sizeof b, in)) > 0) fwrite(b, 1, n, out);
  return 0;
}
)");
  const std::string probe_dir = storage.Mkdir("probe");
  testutil::Sh("gcc -static -O2 -o " + probe_dir + "/cpbin " + source + " 2>&1 || true");
  if (!core::IsRegularFile(probe_dir + "/cpbin")) GTEST_SKIP() << "gcc cannot link statically";
  storage.Write(
      "probe/Dockerfile",
      "FROM scratch\nCOPY cpbin /cpbin\n"
      "RUN --mount=type=bind,source=.,target=/ctx [\"/cpbin\",\"/ctx/cpbin\",\"/copied\"]\n");
  if (std::string why = podman.CannotBuild(); !why.empty()) GTEST_SKIP() << why;

  ASSERT_EQ(::link((probe_dir + "/cpbin").c_str(), (ws_ + "/cpbin").c_str()), 0);
  dir_.Write("shop/Dockerfile",
             "FROM scratch\nCOPY cpbin /cpbin\n"
             "RUN --mount=type=bind,source=.,target=/ctx "
             "[\"/cpbin\",\"/ctx/.quendal/env.local.json\",\"/leaked.json\"]\n"
             "RUN --mount=type=bind,source=.,target=/ctx "
             "[\"/cpbin\",\"/ctx/sub/.quendal/env.local.json\",\"/leaked-sub.json\"]\n"
             "RUN --mount=type=bind,source=.,target=/ctx [\"/cpbin\",\"/ctx/a.txt\",\"/a.txt\"]\n");
  dir_.Write("shop/a.txt", "mine\n");
  dir_.Write("shop/.containerignore", "notes.txt\n");
  dir_.Write("shop/.quendal/env.local.json", R"([{"key":"API_KEY","value":"s3cr3t-value"}])");
  dir_.Write("shop/sub/.quendal/env.local.json", R"([{"key":"DB_PASSWORD","value":"nested"}])");
  // A podman that may follow a link out of a mount's source asks about the
  // mounts first; the user says yes.
  CreateRequest yes{"Root", ".", 8000, {}, ""};
  if (!podman.ConfinesMounts()) {
    auto asked = RealProv().Create(Bg(), yes);
    ASSERT_FALSE(asked);
    ASSERT_TRUE(asked.error().Is(kErrBuildMounts)) << asked.error().message();
    auto question = RealProv().MountsQuestionFor(Bg(), ".");
    ASSERT_TRUE(question && *question);
    yes.confirm_mounts = (*question)->confirm_key;
  }
  Deployment d = Deploy(RealProv(), yes);
  auto texts = EventTexts(d.id);
  ASSERT_NE(std::ranges::find(texts, "deploying/info: Starting local container"), texts.end())
      << d.error;
  const std::string image = ImageTag(d.name, d.id);
  const std::string read = "podman create --name qd-read " + image +
                           " /none >/dev/null && podman export qd-read > " + storage.Sub("fs.tar") +
                           " && tar -xOf " + storage.Sub("fs.tar");
  EXPECT_EQ(testutil::Sh(read + " leaked.json"), "MISSING\n");
  EXPECT_EQ(testutil::Sh("tar -xOf " + storage.Sub("fs.tar") + " leaked-sub.json"), "MISSING\n");
  EXPECT_EQ(testutil::Sh("tar -xOf " + storage.Sub("fs.tar") + " a.txt"), "mine\n");
  EXPECT_EQ(testutil::ReadFileOrEmpty(ws_ + "/.containerignore"), "notes.txt\n");
}

// A build step that makes a link in the build's copy, or a stage that holds
// one, and a later step that mounts through it: podman before 5.0.1 follows
// the link out of the copy, so the step reads any file of the user's. Such
// a Dockerfile is built only after a question that names its mounts: the
// create is refused, nothing is built, and no image holds the file.
TEST_F(ProvisionerTest, ARealBuildNeverMountsThroughALinkWithoutAQuestion) {
  RealPodman podman;
  testutil::TempDir& storage = podman.storage;
  testutil::ScopedEnv isolation("BUILDAH_ISOLATION", "chroot");
  if (!process::LookPath("gcc")) GTEST_SKIP() << "gcc is not installed";
  // Static helpers for steps without a shell: a copier and a link maker.
  const std::string cp = storage.Write("cp.c", R"(#include <stdio.h>
int main(int c, char** v) {
  if (c < 3) return 2;
  FILE* in = fopen(v[1], "rb");
  FILE* out = fopen(v[2], "wb");
  if (!out) return 3;
  if (!in) { fputs("MISSING\n", out); return 0; }
  char b[4096]; size_t n;
  while ((n = fread(b, 1, sizeof b, in)) > 0) fwrite(b, 1, n, out);
  return 0;
}
)");
  const std::string ln = storage.Write("ln.c", R"(#include <unistd.h>
int main(int c, char** v) { return c < 3 ? 2 : symlink(v[1], v[2]) != 0; }
)");
  const std::string bins = storage.Mkdir("probe");
  testutil::Sh("gcc -static -O2 -o " + bins + "/cpbin " + cp + " 2>&1 && gcc -static -O2 -o " +
               bins + "/lnbin " + ln + " 2>&1 || true");
  if (!core::IsRegularFile(bins + "/lnbin")) GTEST_SKIP() << "gcc cannot link statically";
  storage.Write("probe/Dockerfile",
                "FROM scratch\nCOPY cpbin /cpbin\n"
                "RUN --mount=type=bind,source=.,target=/ctx [\"/cpbin\",\"/ctx/cpbin\",\"/c\"]\n");
  if (std::string why = podman.CannotBuild(); !why.empty()) GTEST_SKIP() << why;
  if (podman.ConfinesMounts()) GTEST_SKIP() << "this podman confines mount sources";

  // What the user keeps outside the folder.
  const std::string secret = storage.Write("outside/owner.key", "TOPSECRET-owner-key\n");
  for (const char* bin : {"cpbin", "lnbin"}) {
    ASSERT_EQ(::link((bins + "/" + bin).c_str(), (ws_ + "/" + bin).c_str()), 0);
  }
  const std::string steal = "[\"/cpbin\",\"/host" + secret + "\",\"/stolen\"]\n";
  struct Case {
    std::string name, dockerfile;
    std::vector<std::string> mounts;
  } cases[] = {
      {"a step links the copy to /",
       "FROM scratch\nCOPY cpbin /cpbin\nCOPY lnbin /lnbin\n"
       "RUN --mount=type=bind,source=.,target=/ctx,rw [\"/lnbin\",\"/\",\"/ctx/esc\"]\n"
       "RUN --mount=type=bind,source=esc,target=/host " +
           steal,
       {"type=bind,source=.,target=/ctx,rw", "type=bind,source=esc,target=/host"}},
      {"a stage holds a link to /",
       "FROM scratch AS evil\nCOPY lnbin /lnbin\nRUN [\"/lnbin\",\"/\",\"/esc\"]\n"
       "FROM scratch\nCOPY cpbin /cpbin\n"
       "RUN --mount=type=bind,from=evil,source=/esc,target=/host " +
           steal,
       {"type=bind,from=evil,source=/esc,target=/host"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dir_.Write("shop/Dockerfile", c.dockerfile);
    auto created = RealProv().Create(Bg(), CreateRequest{"Root", ".", 8000, {}, ""});
    std::string stolen;
    if (created) {
      store_->pipelines().Wait(created->id);
      stolen = testutil::Sh("podman create --name qd-steal " + ImageTag("Root", created->id) +
                            " /none >/dev/null 2>&1 && podman export qd-steal | tar -xOf - stolen; "
                            "podman rm -f qd-steal >/dev/null 2>&1");
    }
    ASSERT_FALSE(created) << "built, and the image holds: " << stolen;
    EXPECT_TRUE(created.error().Is(kErrBuildMounts)) << created.error().message();
    for (const auto& m : c.mounts) {
      EXPECT_NE(created.error().message().find(m), std::string::npos) << created.error().message();
    }
    auto question = RealProv().MountsQuestionFor(Bg(), ".");
    ASSERT_TRUE(question && *question);
    EXPECT_EQ((*question)->mounts, c.mounts);
    EXPECT_EQ((*question)->tool.rfind("podman 4.", 0), 0u) << (*question)->tool;
    const std::string images = testutil::Sh("podman images --format '{{.Repository}}' 2>&1");
    EXPECT_EQ(images.find("zorvak-local"), std::string::npos) << images;
    EXPECT_TRUE(store_->List(Bg())->empty());
  }
}

// What the one reader leaves out of the build stays out of the repair
// prompt too, and is said once: a manifest that is a link into the
// program's folder, out of the application's folder, or to a secret file,
// and the Dockerfile's own read.
TEST_F(ProvisionerTest, TheRepairPromptReadsOnlyWhatTheReaderHandsOn) {
  auto server = fakemodel::Server::Start();
  ASSERT_TRUE(server);
  auto& fake = **server;
  dir_.Write("shop/.quendal/env.local.json", R"([{"key":"API_KEY","value":"env-local-secret-1"}])");
  dir_.Write("shop/shared/go.mod", "module outside-secret-2\n");
  dir_.Write("shop/web/.env", "TOKEN=dot-env-secret-3\n");
  ::unlink((ws_ + "/web/package.json").c_str());
  ASSERT_EQ(::symlink("../.quendal/env.local.json", (ws_ + "/web/package.json").c_str()), 0);
  ASSERT_EQ(::symlink("../shared/go.mod", (ws_ + "/web/go.mod").c_str()), 0);
  ASSERT_EQ(::symlink(".env", (ws_ + "/web/requirements.txt").c_str()), 0);
  dir_.Write("shop/web/Cargo.toml", "[package]\nname = \"kept\"\n");
  tool_.FailBuilds(2);
  fake.Push(fakemodel::Text("FROM node:22\nCOPY . .\n"));
  fake.Push(fakemodel::Text("FROM node:23\nCOPY . .\n"));
  auto agent = FakeAgent(fake);
  auto prov = Prov().WithAgentResolver(
      [&](const core::ContextPtr&) { return core::Result<std::shared_ptr<agents::Agent>>(agent); });
  Deployment d = Deploy(prov);
  EXPECT_EQ(d.status, "running") << d.error;
  auto requests = fake.Requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) {
    for (const char* secret : {"env-local-secret-1", "outside-secret-2", "dot-env-secret-3"}) {
      EXPECT_EQ(r.body.find(secret), std::string::npos) << secret << " in " << r.body;
    }
    EXPECT_NE(r.body.find("=== Cargo.toml ==="), std::string::npos);
    EXPECT_EQ(r.body.find("=== package.json ==="), std::string::npos);
  }
  auto texts = EventTexts(d.id);
  for (const std::string said :
       {"package.json is a link that leads outside " + ws_ + "/web",
        "go.mod is a link that leads outside " + ws_ + "/web",
        std::string(
            "requirements.txt is a link to a secret file (blocked: environment/secret file)")}) {
    EXPECT_EQ(std::ranges::count_if(
                  texts, [&](const std::string& t) { return t.find(said) != std::string::npos; }),
              1)
        << said;
  }
}

// The application's folder is never the program's folder or a git folder,
// named directly or through a link: nothing is created for it.
TEST_F(ProvisionerTest, AnApplicationFolderThatIsTheProgramsIsRefused) {
  dir_.Write("shop/.quendal/Dockerfile", "FROM scratch\nCOPY . /ctx/\n");
  dir_.Write("shop/.git/HEAD", "ref: refs/heads/main\n");
  dir_.Mkdir("shop/.git/objects");
  dir_.Mkdir("shop/.git/refs");
  dir_.Write("shop/.git/Dockerfile", "FROM scratch\nCOPY . /ctx/\n");
  ASSERT_EQ(::symlink(".quendal", (ws_ + "/deploy").c_str()), 0);
  ASSERT_EQ(::symlink(".git", (ws_ + "/gitapp").c_str()), 0);
  for (const std::string path : {".quendal", "deploy", ".git", "gitapp", "deploy/"}) {
    auto got = Prov().Create(Bg(), CreateRequest{"x", path, 0, {}, ""});
    ASSERT_FALSE(got) << path;
    EXPECT_TRUE(got.error().Is(safepath::kErrLeftOut)) << path << ": " << got.error().message();
  }
  EXPECT_TRUE(store_->List(Bg())->empty());
  EXPECT_TRUE(tool_.Calls("build").empty());
}

// A Dockerfile that mounts sources during its build, with a tool that may
// follow a link out of one: the create names the mounts and builds only
// with the answer; a tool that confines mount sources builds at once; an
// AI repair that adds a mount stops the build.
TEST_F(ProvisionerTest, MountsAreBuiltOnlyAfterTheQuestionThatNamesThem) {
  dir_.Write("shop/web/Dockerfile",
             "FROM node:20\n# RUN --mount=type=bind,source=/,target=/x in a comment\n"
             "RUN --mount=type=cache,target=/root/.npm \\\n"
             "    --mount=type=bind,source=.,target=/src,rw npm ci\n"
             "RUN --mount=type=tmpfs,target=/t true\nEXPOSE 3000\n");
  const std::vector<std::string> mounts = {"type=cache,target=/root/.npm",
                                           "type=bind,source=.,target=/src,rw"};
  struct Case {
    std::string tool, version;
    bool asks;
  } cases[] = {
      {"podman", "4.3.1", true},      {"podman", "5.0.0", true}, {"podman", "5.0.1", false},
      {"podman", "5.2.3-dev", false}, {"podman", "", true},      {"docker", "24.0.7", true},
      {"docker", "25.0.2", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.version);
    testutil::TempDir bin_dir;
    FakeRuntime tool(bin_dir, c.tool);
    testutil::ScopedEnv path("PATH", tool.bin());
    if (!c.version.empty()) tool.SetVersion(c.version);
    auto question = Prov().MountsQuestionFor(Bg(), "web");
    ASSERT_TRUE(question);
    ASSERT_EQ(question->has_value(), c.asks);
    auto first = Prov().Create(Bg(), CreateRequest{"w", "web", 0, {}, ""});
    if (!c.asks) {
      ASSERT_TRUE(first) << first.error().message();
      store_->pipelines().Wait(first->id);
      EXPECT_EQ(tool.Calls("build").size(), 1u);
      continue;
    }
    EXPECT_EQ((*question)->mounts, mounts);
    ASSERT_FALSE(first);
    EXPECT_TRUE(first.error().Is(kErrBuildMounts));
    EXPECT_NE(first.error().message().find(core::Join(mounts, "; ")), std::string::npos)
        << first.error().message();
    CreateRequest other{"w", "web", 0, {}, ""};
    other.confirm_mounts = "not-the-key";
    EXPECT_FALSE(Prov().Create(Bg(), other));
    EXPECT_TRUE(tool.Calls("build").empty());
    CreateRequest yes{"w", "web", 0, {}, ""};
    yes.confirm_mounts = (*question)->confirm_key;
    Deployment d = Deploy(Prov(), yes);
    EXPECT_EQ(d.status, "running") << d.error;
    EXPECT_EQ(tool.Calls("build").size(), 1u);
  }

  // A repair that adds a mount the answer did not name: not built.
  auto server = fakemodel::Server::Start();
  ASSERT_TRUE(server);
  auto& fake = **server;
  tool_.SetVersion("4.3.1");
  dir_.Write("shop/web/Dockerfile", "FROM node:20\nCOPY . .\n");
  tool_.FailBuilds(1);
  fake.Push(fakemodel::Text("FROM node:22\nRUN --mount=type=bind,source=esc,target=/h cat /h/x\n"));
  auto agent = FakeAgent(fake);
  auto prov = Prov().WithAgentResolver(
      [&](const core::ContextPtr&) { return core::Result<std::shared_ptr<agents::Agent>>(agent); });
  Deployment d = Deploy(prov);
  EXPECT_EQ(d.status, "failed");
  EXPECT_EQ(tool_.Calls("build").size(), 1u);
  EXPECT_NE(d.error.find("now mounts type=bind,source=esc,target=/h"), std::string::npos)
      << d.error;
}

// A copy of the folder (cp -a) carries the original's records and ids, but
// its deployments are not the original's: the owner label is bound to the
// folder's identity, so the copy's stop, destroy and logs ask before they
// touch the original's container, and the original's still act on it.
TEST_F(ProvisionerTest, ACopyOfTheFolderAsksBeforeTouchingTheOriginalsContainer) {
  Deployment d = Deploy(Prov());
  ASSERT_EQ(d.status, "running") << d.error;
  ASSERT_EQ(testutil::Sh("/bin/cp -a " + ws_ + " " + dir_.Sub("shop-copy") + " && echo ok"),
            "ok\n");
  const std::string copy = dir_.Sub("shop-copy");
  auto copy_store = NewStore(copy, app_dir_);
  auto copy_prov = [&] { return NewLocalProvisioner(copy, copy_store).WithTimings(FastTimings()); };
  EXPECT_EQ(copy_store->Get(Bg(), d.id)->status, "running");
  EXPECT_NE(*copy_store->OwnerLabel(d.id), *store_->OwnerLabel(d.id));
  for (auto act : {&LocalProvisioner::Destroy, &LocalProvisioner::Stop}) {
    auto prov = copy_prov();
    auto done = (prov.*act)(Bg(), d.id);
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().Is(kErrContainerNotOurs)) << done.error().message();
  }
  auto logs = copy_prov().Logs(Bg(), d.id);
  ASSERT_FALSE(logs);
  EXPECT_TRUE(logs.error().Is(kErrContainerNotOurs)) << logs.error().message();
  EXPECT_TRUE(tool_.Calls("rm").empty());
  EXPECT_TRUE(tool_.Calls("stop").empty());
  EXPECT_EQ(tool_.Containers(), std::vector<std::string>{d.container_name});
  // The original's own destroy acts.
  auto destroyed = Prov().Destroy(Bg(), d.id);
  ASSERT_TRUE(destroyed) << destroyed.error().message();
  EXPECT_TRUE(tool_.Containers().empty());
}

// Every write of a repair happens while the Dockerfile still holds what
// the program last wrote (or read, before the first fix): a version the
// user saves while a build runs stays, the repair writes nothing more, and
// the events say where each version is.
TEST_F(ProvisionerTest, ARepairNeverWritesOverWhatTheUserSaved) {
  auto server = fakemodel::Server::Start();
  ASSERT_TRUE(server);
  auto& fake = **server;
  const std::string dockerfile = ws_ + "/web/Dockerfile";
  const std::string original = testutil::ReadFileOrEmpty(dockerfile);
  struct Case {
    std::string name;
    int saved_during_build;  // the build during which the user saves
    size_t want_requests;
    std::vector<std::string> want_events;  // the last ones but the failure, KEPT for the folder
  } cases[] = {
      {"after the first fix",
       2,
       1,
       {"building/warning: web/Dockerfile was changed while the build ran, so the AI does not "
        "rewrite it: your version stays in web/Dockerfile.",
        "building/warning: web/Dockerfile was changed after the AI's last fix, so it is left as "
        "it is; your original is kept at KEPTDockerfile.before-fix-1 and the AI's attempt is "
        "kept at KEPTDockerfile.ai-fix-1."}},
      {"after the last fix",
       5,
       4,
       {"building/warning: web/Dockerfile was changed after the AI's last fix, so it is left as "
        "it is; your original is kept at KEPTDockerfile.before-fix-1 and the AI's attempts are "
        "kept at KEPTDockerfile.ai-fix-1 to Dockerfile.ai-fix-4."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.Reset();
    (void)core::WriteFileAtomic(dockerfile, original, 0644);
    (void)core::WriteFileAtomic(dir_.Sub("fake-state/build_count"), "0\n", 0644);
    tool_.FailBuilds(9);
    tool_.WriteDuringBuild(c.saved_during_build, dockerfile, "FROM mine\n");
    int n = 0;
    fake.SetResponder([&n](const fakemodel::LoggedRequest&) {
      return fakemodel::Text("FROM node:" + std::to_string(++n));
    });
    Deployment d = Deploy(Prov().WithAgentResolver([agent = FakeAgent(fake)](auto&) {
      return core::Result<std::shared_ptr<agents::Agent>>(agent);
    }));
    ::unlink(dir_.Sub("fake-state/build_write_" + std::to_string(c.saved_during_build)).c_str());
    EXPECT_EQ(d.status, "failed");
    EXPECT_EQ(fake.RequestCount(), c.want_requests);
    EXPECT_EQ(testutil::ReadFileOrEmpty(dockerfile), "FROM mine\n");
    const std::string kept = ".quendal/deployments/" + d.id + "/";
    auto texts = EventTexts(d.id);
    ASSERT_GT(texts.size(), c.want_events.size());
    std::vector<std::string> got(texts.end() - 1 - c.want_events.size(), texts.end() - 1);
    std::vector<std::string> want;
    for (const auto& e : c.want_events) want.push_back(core::ReplaceAll(e, "KEPT", kept));
    EXPECT_EQ(got, want);
    // The user's version is where the user put it, and nowhere else.
    for (int i = 1; i <= 5; ++i) {
      const std::string before = testutil::ReadFileOrEmpty(
          ws_ + "/" + kept + "Dockerfile.before-fix-" + std::to_string(i));
      EXPECT_EQ(before.find("FROM mine"), std::string::npos) << i;
    }
  }
}

// A Dockerfile that is a link is not rewritten, and nobody is said to have
// changed it.
TEST_F(ProvisionerTest, ARepairLeavesALinkedDockerfileAlone) {
  auto server = fakemodel::Server::Start();
  ASSERT_TRUE(server);
  auto& fake = **server;
  fake.SetDefault(fakemodel::Text("FROM fixed:1"));
  const std::string dockerfile = ws_ + "/web/Dockerfile";
  dir_.Write("shop/web/Dockerfile.real", "FROM broken\n");
  ::unlink(dockerfile.c_str());
  ASSERT_EQ(::symlink("Dockerfile.real", dockerfile.c_str()), 0);
  tool_.FailBuilds(9);
  Deployment d = Deploy(Prov().WithAgentResolver([agent = FakeAgent(fake)](auto&) {
    return core::Result<std::shared_ptr<agents::Agent>>(agent);
  }));
  EXPECT_EQ(d.status, "failed");
  EXPECT_EQ(fake.RequestCount(), 0u);
  auto texts = EventTexts(d.id);
  EXPECT_NE(std::ranges::find(texts,
                              "building/warning: web/Dockerfile is a link, so the AI does "
                              "not rewrite it — a manual fix is needed."),
            texts.end())
      << ::testing::PrintToString(texts);
  for (const auto& t : texts) EXPECT_EQ(t.find("changed"), std::string::npos) << t;
  EXPECT_EQ(core::ReadLink(dockerfile), std::optional<std::string>("Dockerfile.real"));
  EXPECT_EQ(testutil::ReadFileOrEmpty(ws_ + "/web/Dockerfile.real"), "FROM broken\n");
}

// Records that came with the folder (or that an earlier version wrote) name
// containers the program cannot show it started: settling at start, stop
// and destroy look only for containers with our label and leave the named
// one alone, whatever it carries.
// A record that names a container without this program's label for it (one
// that came with the folder, or an earlier version's, before containers
// carried the label) touches no container: stop, destroy and logs do
// nothing and say so, the record keeps its status (never "stopped" or
// "destroyed" for what was not done), and a start leaves one caught
// mid-start waiting while its container runs, instead of calling it
// failed. The user may take the container over through a question that
// names it, its image and its ports; from then on it is acted on by that
// name, while it is still that container.
TEST_F(ProvisionerTest, AContainerWithoutOurLabelIsTouchedOnlyAfterTheUserTookItOver) {
  tool_.AddContainer("userdb", "quendal.deployment=d1");
  tool_.SetIdentity("userdb", "c0ffee", "postgres:16", true);
  tool_.SetPort("userdb", "5432/tcp -> 0.0.0.0:5432");
  tool_.AddContainer(ContainerName("db", "d3"), std::vector<std::string>{});
  tool_.Inspect({"true 0 0"});
  dir_.Write("shop/.quendal/deployments/deployments.json", R"({
  "deployments": [
    {"id": "d1", "name": "db", "target": "local", "status": "deploying", "revision": 1,
     "runtime": "podman", "containerName": "userdb", "containerId": "c0ffee", "port": 5432},
    {"id": "d2", "name": "db", "target": "local", "status": "running", "revision": 1,
     "runtime": "podman", "containerName": "userdb", "port": 5432},
    {"id": "d3", "name": "db", "target": "local", "status": "deploying", "revision": 1,
     "runtime": "podman", "port": 5432}
  ],
  "events": []
}
)");
  // Started twice: the record caught mid-start waits, said once.
  for (int start = 0; start < 2; ++start) {
    Prov().Recover(Bg());
    store_->pipelines().Wait("d1");
  }
  EXPECT_EQ(store_->Get(Bg(), "d1")->status, "deploying");
  const std::string waits =
      "deploying/warning: The program stopped during the container start; the container userdb "
      "that its record names runs, but it does not carry this program's label (an earlier "
      "version started it, or something else did), so it was left as it is and the deployment "
      "waits: take the container over to stop, remove or read it";
  EXPECT_EQ(EventTexts("d1"), std::vector<std::string>{waits});

  auto status = [](const auto& r) -> core::Status {
    if (!r) return std::unexpected(r.error());
    return {};
  };
  using Act = std::function<core::Status(LocalProvisioner&, const std::string&)>;
  const std::vector<std::pair<std::string, Act>> acts = {
      {"stopped",
       [&](LocalProvisioner& p, const std::string& id) { return status(p.Stop(Bg(), id)); }},
      {"removed",
       [&](LocalProvisioner& p, const std::string& id) { return status(p.Destroy(Bg(), id)); }},
      {"read",
       [&](LocalProvisioner& p, const std::string& id) { return status(p.Logs(Bg(), id)); }},
  };
  // Caught mid-start before its container's name was recorded: the logs
  // offer the container its event offers.
  {
    auto prov = Prov();
    auto st = status(prov.Logs(Bg(), "d3"));
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(kErrContainerNotOurs)) << st.error().message();
    auto o = Prov().Offer(Bg(), "d3", kActRead);
    ASSERT_TRUE(o && *o);
    EXPECT_EQ((*o)->container, ContainerName("db", "d3"));
  }
  for (const std::string id : {"d1", "d2"}) {
    for (const auto& [what, act] : acts) {
      SCOPED_TRACE(id + " " + what);
      auto prov = Prov();
      auto st = act(prov, id);
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().Is(kErrContainerNotOurs));
      EXPECT_NE(st.error().message().find("so nothing was " + what), std::string::npos)
          << st.error().message();
    }
  }
  EXPECT_EQ(store_->Get(Bg(), "d1")->status, "deploying");
  EXPECT_EQ(store_->Get(Bg(), "d2")->status, "running");
  EXPECT_EQ(EventTexts("d2"), std::vector<std::string>{});
  for (const char* verb : {"stop", "rm", "logs"}) EXPECT_TRUE(tool_.Calls(verb).empty()) << verb;
  EXPECT_EQ(tool_.Containers(), (std::vector<std::string>{"userdb", ContainerName("db", "d3")}));

  // The question names the container, its image, its ports and the act.
  auto offer = Prov().Offer(Bg(), "d2", kActStop);
  ASSERT_TRUE(offer && *offer);
  EXPECT_EQ((*offer)->act, "stop");
  EXPECT_EQ((*offer)->container, "userdb");
  EXPECT_EQ((*offer)->image, "postgres:16");
  EXPECT_EQ((*offer)->ports, "5432/tcp -> 0.0.0.0:5432");
  EXPECT_TRUE((*offer)->running);
  // An answer about another container (the name taken by another one since
  // the question), or with no key, takes nothing over.
  const std::string key = (*offer)->confirm_key;
  tool_.SetIdentity("userdb", "beef", "postgres:16", true);
  for (const std::string& answer : {key, std::string()}) {
    auto refused = Prov().TakeOver(Bg(), "d2", answer, kActStop);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().Is(kErrTakeoverChanged));
  }
  tool_.SetIdentity("userdb", "c0ffee", "postgres:16", true);
  EXPECT_FALSE(core::PathExists(store_->AppRecordPath("d2.takeover.json")));

  // The key of one act answers no other.
  EXPECT_FALSE(Prov().TakeOver(Bg(), "d2", key, kActRead));

  // Taken over: the record caught mid-start is settled as running, and
  // each act is done by the name the user confirmed once asked for.
  ASSERT_TRUE(Prov().TakeOver(Bg(), "d1", Prov().Offer(Bg(), "d1", kActRead)->value().confirm_key,
                              kActRead));
  EXPECT_EQ(store_->Get(Bg(), "d1")->status, "running");
  EXPECT_EQ(store_->Get(Bg(), "d1")->public_url, "http://127.0.0.1:5432");
  auto read_key = Prov().Offer(Bg(), "d2", kActRead)->value().confirm_key;
  auto d2 = Prov().TakeOver(Bg(), "d2", read_key, kActRead);
  ASSERT_TRUE(d2) << d2.error().message();
  EXPECT_EQ(EventTexts("d2").back(),
            "running/info: The container userdb (image postgres:16, 5432/tcp -> 0.0.0.0:5432) was "
            "taken over at your word to read the logs of it: this deployment may read the logs of "
            "it by that name from now on, and asks before anything else");
  EXPECT_TRUE(Prov().Logs(Bg(), "d2"));
  // Taken over to read its logs, not to stop it: a stop asks.
  auto not_yet = Prov().Stop(Bg(), "d2");
  ASSERT_FALSE(not_yet);
  EXPECT_TRUE(not_yet.error().Is(kErrContainerNotOurs));
  EXPECT_TRUE(tool_.Calls("stop").empty());
  ASSERT_TRUE(Prov().TakeOver(Bg(), "d2", key, kActStop));
  EXPECT_TRUE(Prov().Logs(Bg(), "d2"));  // what was answered before stays
  auto stopped = Prov().Stop(Bg(), "d2");
  ASSERT_TRUE(stopped) << stopped.error().message();
  EXPECT_EQ(stopped->status, "stopped");
  EXPECT_EQ(tool_.Calls("stop"), (std::vector<std::vector<std::string>>{{"stop", "userdb"}}));

  // Another container under that name later is not the one taken over: it
  // is not removed, and the record is not said destroyed.
  tool_.RemoveContainer("userdb");
  tool_.AddContainer("userdb", std::vector<std::string>{});
  tool_.SetIdentity("userdb", "d00d", "redis:7", true);
  auto again = Prov().Destroy(Bg(), "d2");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(kErrContainerNotOurs));
  EXPECT_TRUE(tool_.Calls("rm").empty());
  EXPECT_EQ(store_->Get(Bg(), "d2")->status, "stopped");
  // Once the container a record names is gone, there is nothing to act on.
  tool_.RemoveContainer("userdb");
  auto gone = Prov().Destroy(Bg(), "d2");
  ASSERT_TRUE(gone) << gone.error().message();
  EXPECT_EQ(gone->status, "destroyed");
  EXPECT_EQ(EventTexts("d2").back(),
            "destroyed/info: Deployment destroyed: no container to remove");
}

// The label's value is the application folder's: a key made once, owner
// only, never in the workspace; every store of that folder gives the same
// value, another folder (or none) another one, and a container started
// without it could never be told as ours.
TEST_F(ProvisionerTest, TheOwnerLabelComesFromTheApplicationsFolder) {
  auto label = store_->OwnerLabel("d1");
  ASSERT_TRUE(label) << label.error().message();
  EXPECT_EQ(label->rfind("quendal.owner=", 0), 0u);
  struct stat st;
  ASSERT_EQ(::stat((app_dir_ + "/deployments/owner.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((app_dir_ + "/deployments").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const std::string key = testutil::ReadFileOrEmpty(app_dir_ + "/deployments/owner.key");
  EXPECT_EQ(testutil::Sh("grep -rl " + std::string(core::TrimSpace(key)) + " . || true", ws_), "");

  EXPECT_EQ(*NewStore(ws_, app_dir_)->OwnerLabel("d1"), *label);
  EXPECT_NE(*store_->OwnerLabel("d2"), *label);
  EXPECT_NE(*NewStore(ws_, dir_.Sub("other-app"))->OwnerLabel("d1"), *label);
  EXPECT_FALSE(NewStore(ws_)->OwnerLabel("d1"));
  EXPECT_FALSE(store_->OwnerLabel("../d1"));

  // Without the application's folder nothing is started.
  auto no_app = NewStore(ws_);
  auto created = NewLocalProvisioner(ws_, no_app)
                     .WithTimings(FastTimings())
                     .Create(Bg(), CreateRequest{"w", "web", 0, {}, ""});
  ASSERT_TRUE(created);
  no_app->pipelines().Wait(created->id);
  auto d = no_app->Get(Bg(), created->id);
  EXPECT_EQ(d->status, "failed");
  EXPECT_EQ(d->error.rfind("cannot label the deployment's container: ", 0), 0u) << d->error;
  EXPECT_TRUE(tool_.Calls("run").empty());

  // A damaged key makes nothing ours.
  (void)core::WriteFileAtomic(app_dir_ + "/deployments/owner.key", "short\n", 0600);
  auto damaged = NewStore(ws_, app_dir_)->OwnerLabel("d1");
  ASSERT_FALSE(damaged);
  EXPECT_NE(damaged.error().message().find("is damaged"), std::string::npos);
}

// Secret names follow the one rule on every path of a deployment: the
// create reply, the list, a failure, its event and the file.
TEST_F(ProvisionerTest, EveryKindOfSecretNameIsMasked) {
  const std::string value = "correct-horse-battery";
  tool_.FailRun("refused: GPG_PASSPHRASE=" + value);
  CreateRequest req;
  req.env = {{"GPG_PASSPHRASE", value}, {"signingPasscode", value + "-2"}};
  auto created = Prov().Create(Bg(), CreateRequest{"w", "web", 0, req.env, ""});
  ASSERT_TRUE(created) << created.error().message();
  store_->pipelines().Wait(created->id);
  auto d = *store_->Get(Bg(), created->id);
  ASSERT_EQ(d.status, "failed");
  EXPECT_EQ(tool_.Calls("run").size(), 1u);
  std::vector<std::string> shown = {jsonutil::Marshal(::deployments::ToJson(*created)),
                                    jsonutil::Marshal(jsonutil::Encode(*store_->List(Bg()))),
                                    d.error, testutil::ReadFileOrEmpty(store_->path())};
  for (const auto& t : EventTexts(d.id)) shown.push_back(t);
  for (const auto& text : shown) {
    EXPECT_EQ(text.find("correct-horse"), std::string::npos) << text;
  }
  EXPECT_EQ(created->env.at("GPG_PASSPHRASE"), "••••");
  EXPECT_EQ(created->env.at("signingPasscode"), "••••");
}
}  // namespace
}  // namespace quendaldesktop::deployments
