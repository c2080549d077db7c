/*
 * Runs Analyze on small workspaces built in a temporary folder and compares the plans it makes. A
 * test describes its files as a map, Workspace writes them to disk, Scan unwraps the result, and
 * Shape, Commands and Titles flatten parts of the plan into strings, so that one vector comparison
 * checks both content and order. The later tests add links, a pipe and git folders by hand to see
 * what the scan passes over. The fixture gives each test its own temporary folder and a PATH
 * without container tools.
 */
#include "internal/quendaldesktop/deployments/scan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "internal/shared/testutil/testutil.h"

namespace quendaldesktop::deployments {
namespace {

// Marks a map entry as a folder, since the map holds only strings. A file with exactly this text
// therefore cannot be described.
constexpr const char* kDir = "<dir>";

// A workspace folder named `name` holding the given files ("<dir>" makes a
// folder).
std::string Workspace(const testutil::TempDir& dir, const std::string& name,
                      const std::map<std::string, std::string>& files) {
  // Made before the loop, so an empty map still gives a workspace. The folder name matters to the
  // tests: a root application is named after it.
  std::string ws = dir.Mkdir(name);
  for (const auto& [path, content] : files) {
    if (content == kDir) {
      dir.Mkdir(name + "/" + path);
    } else {
      dir.Write(name + "/" + path, content);
    }
  }
  return ws;
}

DeployPlan Scan(const std::string& ws) {
  auto plan = Analyze(ws);
  EXPECT_TRUE(plan);
  // EXPECT_TRUE records a failure but does not stop the function, so a failed result must not be
  // dereferenced here; the caller gets an empty plan and its own checks fail too.
  return plan ? *plan : DeployPlan{};
}

// name|sourcePath|language|dockerfile|port of every component.
std::vector<std::string> Shape(const DeployPlan& plan) {
  std::vector<std::string> out;
  for (const auto& c : plan.components) {
    out.push_back(c.name + "|" + c.source_path + "|" + c.language + "|" + c.dockerfile + "|" +
                  std::to_string(c.port));
  }
  return out;
}

std::vector<std::string> Commands(const PlanComponent& c) {
  std::vector<std::string> out;
  for (const auto& o : c.run_options) {
    // An option without a command is shown by its label, as in "container:Build & run container@".
    // Nothing after the "@" means an empty cwd, which the compose and BUILD_UI options have.
    out.push_back(o.method + ":" + (o.command.empty() ? o.label : o.command) + "@" + o.cwd);
  }
  return out;
}

std::vector<std::string> Titles(const PlanComponent& c) {
  std::vector<std::string> out;
  for (const auto& w : c.warnings) out.push_back(w.level + ":" + w.title);
  return out;
}

class ScanTest : public ::testing::Test {
 protected:
  // Must stay declared before path_, whose initializer calls Mkdir on it; members are built in the
  // order of declaration.
  testutil::TempDir dir_;
  // No container tool: the runtime hint is the same everywhere.
  testutil::ScopedEnv path_{"PATH", dir_.Mkdir("no-tools")};
};

TEST_F(ScanTest, EmptyWorkspace) {
  // With no manifest at all the plan still holds one application, named after the folder and on
  // port 8080. Its language is unknown, which is why the note reads "App shop ()".
  DeployPlan plan = Scan(Workspace(dir_, "shop", {}));
  // The whole JSON text is compared, so key order and the fields left out are fixed as well. The
  // last raw string needs the J delimiter because its text contains `Podman)"`, which would end a
  // plain raw string early.
  EXPECT_EQ(
      jsonutil::Marshal(::deployments::ToJson(plan)),
      R"({"stackName":"shop","components":[{"name":"shop","type":"application",)"
      R"("group":"default","sourcePath":".","port":8080,"isPublic":true}],)"
      R"("groups":[{"key":"default","name":"shop","description":"Workspace deployment group"}],)"
      R"("envVars":null,"notes":["Found 1 application(s) in this workspace.",)"
      R"J("App shop () — add a Dockerfile or use a native dev command"],)J"
      R"("runtime":{"available":false,)"
      R"J("message":"no container runtime found (install Docker or Podman)"}})J");
}

TEST_F(ScanTest, ApplicationsAndTheirFolders) {
  // In "language precedence" package.json wins over go.mod, and Cargo.toml over requirements.txt.
  // In "depth four only" a/b/c/d is four folders down and found, while x/b/c/d/e is the fifth and
  // is not, in line with scanMaxDepth. In the port case a lower-case "expose 9000" counts,
  // Dockerfile is preferred to Dockerfile.dev, and an EXPOSE number far beyond the port range
  // leaves the Node.js default of 3000. An empty cmd/worker folder is enough to make an
  // application.
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;
    std::vector<std::string> want;  // Shape
  } cases[] = {
      {"cmd apps replace the root",
       {{"go.mod", "module x"}, {"cmd/api/main.go", ""}, {"cmd/worker", kDir}},
       {"api|cmd/api|Go||8080", "worker|cmd/worker|Go||8080"}},
      {"root Go app", {{"go.mod", "module x"}}, {"ws||Go||8080"}},
      {"root dropped beside another app",
       {{"package.json", "{}"}, {"web/app/package.json", "{}"}},
       {"app|web/app|Node.js||3000"}},
      {"language precedence",
       {{"both/go.mod", ""},
        {"both/package.json", "{}"},
        {"rust/Cargo.toml", ""},
        {"rust/requirements.txt", ""},
        {"py/pyproject.toml", ""}},
       {"both|both|Node.js||3000", "py|py|Python||8000", "rust|rust|Rust||8080"}},
      {"depth four only",
       {{"a/b/c/d/go.mod", ""}, {"x/b/c/d/e/go.mod", ""}, {"lib/go.mod", ""}},
       {"d|a/b/c/d|Go||8080", "lib|lib|Go||8080"}},
      {"skipped folders",
       {{"app/package.json", "{}"},
        {"app/node_modules/x/package.json", "{}"},
        {"dist/go.mod", ""},
        {"site/dist/package.json", "{}"},
        {"svc/go.mod", ""}},
       {"app|app|Node.js||3000", "svc|svc|Go||8080"}},
      {"Dockerfiles and ports",
       {{"api/go.mod", ""},
        {"api/Dockerfile", "FROM golang\nexpose 9000\n"},
        {"api/Dockerfile.dev", "FROM golang\nEXPOSE 1\n"},
        {"web/package.json", "{}"},
        {"web/Dockerfile.prod", "FROM node\nEXPOSE 99999999999999999999\n"},
        {"zeta/go.mod", ""}},
       {"api|api|Go|api/Dockerfile|9000", "web|web|Node.js|web/Dockerfile.prod|3000",
        "zeta|zeta|Go||8080"}},
      {"build/package Dockerfiles",
       {{"go.mod", ""},
        {"cmd/api", kDir},
        {"cmd/quendal-desk", kDir},
        {"build/package/api/Dockerfile.web", "FROM x\nEXPOSE 7000"},
        {"build/package/api/Dockerfile.backend", "FROM y"},
        {"build/package/quendal-app/Dockerfile", "FROM z"}},
       {"api|cmd/api|Go|build/package/api/Dockerfile.web|7000",
        "quendal-desk|cmd/quendal-desk|Go|build/package/quendal-app/Dockerfile|8080"}},
  };
  for (const auto& c : cases) {
    DeployPlan plan = Scan(Workspace(dir_, "ws", c.files));
    EXPECT_EQ(Shape(plan), c.want) << c.name;
    // Every case reuses the name "ws", which the root application's expected name depends on.
    // Without the removal, manifests of one case would be scanned again in the next.
    std::filesystem::remove_all(dir_.Sub("ws"));
  }
}

TEST_F(ScanTest, RunOptionsAndWarnings) {
  // hasZorvakMakefile looks for "APP=" and "dev:". The assignment is written "APP ?= api", which
  // does not contain "APP=", so the trailing "# APP=" in the recipe is what supplies it.
  std::string ws = Workspace(dir_, "mono",
                             {{"Makefile", "APP ?= api\ndev:\n\tgo run ./cmd/$(APP) # APP=\n"},
                              {"pnpm-lock.yaml", ""},
                              {"go.mod", "module mono"},
                              {"cmd/api/main.go", ""},
                              {"web/api/package.json", R"({"scripts":{"serve":"x","start":"y"}})"},
                              {"web/site/package.json", R"({"scripts":{"dev":"vite"}})"},
                              {"py/requirements.txt", "fastapi"},
                              {"py/docker-compose.yml", "services: {}"},
                              {"docker-compose.yaml", "services: {}"},
                              {"build/package/other/Dockerfile", "FROM x"}});
  DeployPlan plan = Scan(ws);
  // Keyed by path because cmd/api and web/api end in the same folder name.
  std::map<std::string, PlanComponent> by_path;
  for (const auto& c : plan.components) by_path[c.source_path] = c;

  EXPECT_EQ(Commands(by_path["cmd/api"]),
            (std::vector<std::string>{"native:make APP=api dev@cmd/api",
                                      "native:make APP=api run@cmd/api",
                                      "native:go run ./cmd/api@cmd/api"}));
  EXPECT_EQ(by_path["cmd/api"].run_options[0].notes,
            "Zorvak monorepo dev (build + test + run with cmd/api/.env)");
  EXPECT_EQ(by_path["cmd/api"].run_options[0].command_argv,
            (std::vector<std::string>{"make", "APP=api", "dev"}));
  // web/api shares its folder name with the Go application cmd/api, so it gets a make option that
  // also builds the UI, run from the workspace root. Of its two scripts "start" is taken, though
  // "serve" comes first in the file; pnpm follows from the lock file in the root.
  EXPECT_EQ(Commands(by_path["web/api"]),
            (std::vector<std::string>{"native:make APP=api dev BUILD_UI=true@",
                                      "native:pnpm run start@web/api"}));
  EXPECT_EQ(by_path["web/api"].run_options[1].port, 3000);
  // No Go app named site: no make option.
  EXPECT_EQ(Commands(by_path["web/site"]),
            (std::vector<std::string>{"native:pnpm run dev@web/site"}));
  // The word "fastapi" in requirements.txt leads to the uvicorn command. Only the compose file in
  // py itself is offered here, not the docker-compose.yaml of the root.
  EXPECT_EQ(Commands(by_path["py"]),
            (std::vector<std::string>{"native:python3 -m uvicorn main:app --reload --port 8000@py",
                                      "compose:docker compose -f py/docker-compose.yml up@"}));
  // The label leaves out the port that the command carries.
  EXPECT_EQ(by_path["py"].run_options[0].label, "python3 -m uvicorn main:app --reload");
  EXPECT_EQ(by_path["py"].run_options[1].compose_file, "py/docker-compose.yml");
  EXPECT_TRUE(by_path["py"].run_options[1].requires_runtime);
  EXPECT_TRUE(by_path["py"].run_options[1].command_argv.empty());
  // The build/package index is not empty: every app without a Dockerfile
  // is told where this repository keeps them.
  EXPECT_EQ(Titles(by_path["cmd/api"]), (std::vector<std::string>{"warn:No colocated Dockerfile"}));

  // The fallback gets the container option and every compose file.
  std::string bare = Workspace(dir_, "bare",
                               {{"Dockerfile", "FROM scratch"},
                                {"docker-compose.yml", ""},
                                {"deploy/docker-compose.prod.yaml", ""}});
  DeployPlan fallback = Scan(bare);
  // An assertion, because the checks below index components[0].
  ASSERT_EQ(fallback.components.size(), 1u);
  EXPECT_EQ(
      Commands(fallback.components[0]),
      (std::vector<std::string>{"container:Build & run container@",
                                "compose:docker compose -f deploy/docker-compose.prod.yaml up@",
                                "compose:docker compose -f docker-compose.yml up@"}));
  EXPECT_EQ(fallback.components[0].run_options[0].port, 8080);
  EXPECT_TRUE(fallback.components[0].warnings.empty());
  EXPECT_EQ(fallback.notes.back(),
            "Compose file: docker-compose.yml — use `docker compose -f docker-compose.yml up` or "
            "Podman equivalent.");

  // Warnings without a build/package index, and the container option's port.
  std::string plain = Workspace(dir_, "plain",
                                {{"api/go.mod", ""},
                                 {"api/Dockerfile", "FROM x\nEXPOSE 9000"},
                                 {"lib/Cargo.toml", ""},
                                 {"cli/package.json", "{}"}});
  DeployPlan p = Scan(plain);
  std::map<std::string, PlanComponent> pc;
  for (const auto& c : p.components) pc[c.name] = c;
  EXPECT_EQ(pc["api"].port, 9000);
  // The component's port follows EXPOSE, 9000, while its last option, the container one, keeps
  // 8080: they are separate fields.
  EXPECT_EQ(pc["api"].run_options.back().port, 8080);
  EXPECT_TRUE(pc["api"].warnings.empty());
  // Without a build/package folder the missing Dockerfile is only an "info", unlike the "warn" in
  // the first workspace. Neither a bare Cargo.toml nor a package.json without scripts gives a run
  // command, hence the second warning.
  EXPECT_EQ(Titles(pc["lib"]),
            (std::vector<std::string>{"info:No Dockerfile", "warn:No run method detected"}));
  EXPECT_EQ(Titles(pc["cli"]),
            (std::vector<std::string>{"info:No Dockerfile", "warn:No run method detected"}));
}

// The sentence about running without Docker is expected only for a mixture: three applications,
// one with a Dockerfile, give "2 can run without Docker". When none or all of them have one, the
// summary stops after the count.
TEST_F(ScanTest, NotesAndSummary) {
  struct Case {
    std::map<std::string, std::string> files;
    std::vector<std::string> want;
  } cases[] = {
      {{{"a/go.mod", ""}, {"a/Dockerfile", "FROM x"}, {"b/Pipfile", ""}, {"c/Cargo.toml", ""}},
       {"Found 3 application(s) in this workspace. 2 can run without Docker.",
        "App a (Go) — Dockerfile: a/Dockerfile",
        "App b (Python) — run natively (no Dockerfile required)",
        "App c (Rust) — add a Dockerfile or use a native dev command"}},
      {{{"a/requirements.txt", ""}, {"b/go.mod", ""}},
       {"Found 2 application(s) in this workspace.",
        "App a (Python) — run natively (no Dockerfile required)",
        "App b (Go) — add a Dockerfile or use a native dev command"}},
      {{{"z/go.mod", ""}, {"z/Dockerfile", "FROM x"}, {"a/go.mod", ""}, {"a/Dockerfile", "FROM x"}},
       {"Found 2 application(s) in this workspace.", "App a (Go) — Dockerfile: a/Dockerfile",
        "App z (Go) — Dockerfile: z/Dockerfile"}},
  };
  for (const auto& c : cases) {
    DeployPlan plan = Scan(Workspace(dir_, "ws", c.files));
    EXPECT_EQ(plan.notes, c.want);
    std::filesystem::remove_all(dir_.Sub("ws"));
  }
}

TEST_F(ScanTest, ServicesAndEnvironmentKeys) {
  std::string many;
  // Thirty keys are more than the plan takes, so the cut shows inside this file.
  for (int i = 1; i <= 30; ++i) many += "K" + std::to_string(i) + "=v\n";
  // The image "PostgreSQL:16" must come out as postgres with version 16, and "redis" without a tag
  // as version 7. SHARED stands in two files to show that a repeated key is listed once.
  std::string ws =
      Workspace(dir_, "svc",
                {{"docker-compose.yml",
                  "services:\n  db:\n    image: PostgreSQL:16\n  cache:\n    image: redis\n"},
                 {"web/package.json", R"({"scripts":{"upgrade":"x"}})"},
                 {"api/go.mod", "require github.com/segmentio/kafka-go v1"},
                 {".env", "# comment\n\nFROM_ENV=1\nexport FOO=1\nSHARED=2\n"},
                 {".env.local", "LOCAL_ONLY=1\n"},
                 {".env.local.example", "FROM_EXAMPLE=1\nSHARED=1\n"},
                 {"more/.env.production", many}});
  DeployPlan plan = Scan(ws);
  std::vector<std::string> services;
  for (const auto& c : plan.components) {
    if (c.type != "service") continue;
    services.push_back(c.name + ":" + c.service_version + ":" + c.extension_id);
    EXPECT_FALSE(c.is_public);
    EXPECT_TRUE(c.group.empty());
    EXPECT_EQ(c.service_type, c.name);
  }
  // "upgrade" mentions "pg"; kafka-go in go.mod is not a Go rule.
  EXPECT_EQ(services,
            (std::vector<std::string>{"postgres:16:database-postgres", "redis:7:database-redis"}));
  // Searched for rather than compared by position, so other notes may come before or after it.
  EXPECT_NE(std::find(plan.notes.begin(), plan.notes.end(),
                      "Detected postgres dependency — provision via Extensions (coming soon) or "
                      "your compose file."),
            plan.notes.end());

  std::vector<std::string> keys;
  for (const auto& e : plan.env_vars) {
    keys.push_back(e.key);
    // The files do hold values, such as FROM_ENV=1; the plan must carry the key alone.
    EXPECT_EQ(e.value, "");
  }
  // An assertion, because begin() + 5 and back() below need that many elements.
  ASSERT_EQ(keys.size(), 25u);
  // .env.local.example comes before .env, so SHARED keeps its place from there. The text before
  // "=" is taken whole, which leaves "export FOO" as a key.
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 5),
            (std::vector<std::string>{"FROM_EXAMPLE", "SHARED", "FROM_ENV", "export FOO", "K1"}));
  // Four distinct keys come from the root files, which leaves 21 of the 25 places for K1 to K21.
  EXPECT_EQ(keys.back(), "K21");
  // .env.local is not a source of keys, although .env.local.example is.
  EXPECT_EQ(std::find(keys.begin(), keys.end(), "LOCAL_ONLY"), keys.end());
}

TEST_F(ScanTest, StaysInsideTheWorkspace) {
  // Files that link out of the workspace are never read.
  std::string outside = dir_.Write("outside/secrets.env", "STOLEN_KEY=1\n");
  dir_.Write("outside/compose.yml", "image: postgres\n");
  // One real application, so that the plan shows the scan did run and not merely that it found
  // nothing.
  std::string ws = Workspace(dir_, "linked", {{"app/go.mod", ""}});
  // Asserted because without the link the checks below would pass with nothing tested. If it were
  // followed, STOLEN_KEY would appear in env_vars; the compose link would likewise bring in a
  // postgres service.
  ASSERT_EQ(::symlink(outside.c_str(), (ws + "/.env").c_str()), 0);
  ASSERT_EQ(
      ::symlink(dir_.Sub("outside/compose.yml").c_str(), (ws + "/docker-compose.yml").c_str()), 0);
  ASSERT_EQ(::symlink(dir_.Sub("outside").c_str(), (ws + "/vendored").c_str()), 0);
  DeployPlan plan = Scan(ws);
  EXPECT_TRUE(plan.env_vars.empty());
  for (const auto& c : plan.components) EXPECT_NE(c.type, "service") << c.name;
  EXPECT_EQ(Shape(plan), (std::vector<std::string>{"app|app|Go||8080"}));
}

// The scan reads through the one reader of the workspace: a file that is a
// link into the program's folder, a git folder or a secret file gives
// nothing (a JSON line of the variables' secret file would otherwise become
// a "key"), a pipe in a file's place is passed over without blocking, and a
// git folder under another name is not walked.
TEST_F(ScanTest, ReadsOnlyWhatTheReaderHandsOn) {
  std::string ws = Workspace(dir_, "ws", {{"app/package.json", R"({"scripts":{"dev":"x"}})"}});
  dir_.Write("ws/.quendal/env.local.json",
             "{\n  \"DATABASE_URL\": \"postgres://a:pw-secret@db\"\n}\n");
  dir_.Write("ws/.env", "REAL_KEY=1\n");
  dir_.Write("ws/.git/HEAD", "ref: refs/heads/main\n");
  dir_.Write("ws/.git/config", "[core]\n");
  dir_.Mkdir("ws/.git/objects");
  dir_.Mkdir("ws/.git/refs");
  // A relative target is resolved from the link's own folder, so this one needs no prefix, while
  // the link in app has to start with "../".
  ASSERT_EQ(::symlink(".quendal/env.local.json", (ws + "/.env.example").c_str()), 0);
  ASSERT_EQ(::symlink(".env", (ws + "/.env.sample").c_str()), 0);
  ASSERT_EQ(::symlink("../.git/config", (ws + "/app/go.mod").c_str()), 0);
  // Opening a pipe for reading normally waits for a writer, and none ever comes here, so a
  // blocking open would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((ws + "/app/docker-compose.yml").c_str(), 0644), 0);
  // A repository's folder under another name, holding a manifest.
  dir_.Write("ws/vendor2/HEAD", "ref: refs/heads/main\n");
  // HEAD, objects and refs together are what make vendor2 look like a git folder. Were it walked,
  // its package.json would add a second application to the shape expected below.
  dir_.Mkdir("ws/vendor2/objects");
  dir_.Mkdir("ws/vendor2/refs");
  dir_.Write("ws/vendor2/package.json", "{}");
  DeployPlan plan = Scan(ws);
  std::vector<std::string> keys;
  for (const auto& e : plan.env_vars) keys.push_back(e.key);
  EXPECT_EQ(keys, std::vector<std::string>{"REAL_KEY"});
  EXPECT_EQ(Shape(plan), (std::vector<std::string>{"app|app|Node.js||3000"}));
}

}  // namespace
}  // namespace quendaldesktop::deployments
