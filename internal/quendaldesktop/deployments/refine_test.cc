/*
 * Tests the refinement from its helpers up to full runs against a fake model server. App, Service
 * and Plan build small plans, and the early tests call the budget, manifest, chunk and merge
 * functions directly. The last test pushes scripted replies, runs AnalyzeWithAIOptions, and then
 * reads the logged requests back to see how the plan was split and how many calls were made. Its
 * blocks share one server, so each later block resets it before pushing replies of its own.
 */
#include "internal/quendaldesktop/deployments/refine.h"

#include <gtest/gtest.h>

#include "internal/quendaldesktop/agents/agent.h"
#include "internal/quendaldesktop/agents/profile.h"
#include "internal/quendaldesktop/deployments/testing.h"
#include "internal/shared/ai/fakemodel/fakemodel.h"
#include "internal/shared/testutil/testutil.h"

namespace quendaldesktop::deployments {
namespace {

using namespace std::chrono_literals;
using testing::FakeAgent;

// The extra text lands in a warning's detail, which is part of the plan's JSON. The chunk test
// uses it to pad an application to a chosen size, the merge test to tell two copies apart.
PlanComponent App(std::string name, std::string path, std::string extra = "") {
  PlanComponent c;
  c.name = std::move(name);
  c.type = "application";
  c.group = "default";
  c.source_path = std::move(path);
  c.language = "Go";
  c.is_public = true;
  c.warnings = {PlanWarning{"info", "No Dockerfile", extra}};
  return c;
}

PlanComponent Service(std::string name) {
  PlanComponent c;
  c.name = name;
  c.type = "service";
  c.service_type = name;
  c.service_version = "16";
  return c;
}

DeployPlan Plan(std::vector<PlanComponent> components) {
  DeployPlan p;
  p.stack_name = "mono";
  p.components = std::move(components);
  p.groups = {PlanGroup{"default", "mono", "Workspace deployment group"}};
  p.notes = {"Found apps.", "Base note"};
  return p;
}

std::vector<std::string> Names(const DeployPlan& p) {
  std::vector<std::string> out;
  for (const auto& c : p.components) out.push_back(c.name);
  return out;
}

// The application names in one logged request's scan JSON.
std::vector<std::string> AppsInRequest(const fakemodel::LoggedRequest& r) {
  // Message 0 is the system prompt, message 1 the manifest. The 25 is the length of the scan
  // heading with its newline, so the slice starts at the opening brace and stops before the hints.
  // Rewording either heading in repoDeployManifest breaks this.
  std::string user = r.json["messages"][1]["content"].get<std::string>();
  size_t start = user.find("Deterministic scan JSON:\n") + 25;
  size_t end = user.find("\n\nRepo hints:");
  auto plan = jsonutil::Parse(user.substr(start, end - start));
  std::vector<std::string> out;
  // Services are listed too, in the order they were sent.
  for (const auto& c : (*plan)["components"]) out.push_back(c["name"].get<std::string>());
  return out;
}

TEST(RefineTest, BudgetAndManifest) {
  EXPECT_EQ(aiAnalyzeInputBudget(0), 5592);
  EXPECT_EQ(aiAnalyzeInputBudget(-1), 5592);
  EXPECT_EQ(aiAnalyzeInputBudget(4096), 1800);
  // 16384 - 2600 is above the floor and is passed on as it is.
  EXPECT_EQ(aiAnalyzeInputBudget(16384), 13784);

  testutil::TempDir dir;
  DeployPlan plan = Plan({App("a<b>", "cmd/a")});
  std::string bare = repoDeployManifest(dir.path(), plan);
  // Searching backwards from position 0 can match at the start alone, so this is a prefix test.
  EXPECT_EQ(bare.rfind(
                "Workspace: " + dir.path() + "\n\nDeterministic scan JSON:\n{\n  \"stackName\"", 0),
            0u);
  // The JSON writer escapes angle brackets, so such a name takes more bytes in the prompt than in
  // the plan.
  EXPECT_NE(bare.find("a\\u003cb\\u003e"), std::string::npos);
  EXPECT_TRUE(bare.ends_with(
      "\n\nRepo hints:\n\nRefine the plan for accurate local dev and optional container deploy."));

  // Each of the three entries turns on one hint. The Makefile carries both "APP=" and "dev:", the
  // two strings hasZorvakMakefile looks for.
  dir.Write("pnpm-lock.yaml", "");
  dir.Write("Makefile", "dev:\n\tmake APP=x\n");
  dir.Mkdir("build/package");
  EXPECT_TRUE(repoDeployManifest(dir.path(), plan)
                  .ends_with("\n\nRepo hints:\n"
                             "- Root pnpm-lock.yaml present — use pnpm for Node apps\n"
                             "- Zorvak Makefile with APP= targets — prefer make APP=<name> dev\n"
                             "- Dockerfiles live under build/package/<app>/ not next to source\n"
                             "\nRefine the plan for accurate local dev and optional container "
                             "deploy."));
}

// Checks the rules of the cut rather than its exact places: order kept, services in every chunk,
// and over the budget only with a lone application.
TEST(RefineTest, Chunks) {
  testutil::TempDir dir;
  DeployPlan small = Plan({App("a", "cmd/a"), Service("postgres")});
  auto one = chunkDeployPlan(dir.path(), 1800, small);
  ASSERT_EQ(one.size(), 1u);
  // Equality covers component order as well: the application still stands before the service, as
  // it would not after a cut.
  EXPECT_EQ(one[0], small);

  // About 300 bytes of padding per application: a budget of 400 tokens
  // (1200 bytes) holds the base and a few applications.
  std::vector<PlanComponent> comps = {Service("postgres")};
  for (char c = 'a'; c <= 'f'; ++c) {
    comps.push_back(App(std::string(1, c), std::string("cmd/") + c, std::string(300, 'x')));
  }
  // 5000 bytes exceed the 1200 by themselves, so huge cannot share a chunk and tail has to open
  // another. With at least one chunk before them, that makes the three expected below.
  comps.push_back(App("huge", "cmd/huge", std::string(5000, 'y')));
  comps.push_back(App("tail", "cmd/tail", std::string(300, 'x')));
  DeployPlan big = Plan(comps);
  auto chunks = chunkDeployPlan(dir.path(), 400, big);
  ASSERT_GE(chunks.size(), 3u);
  std::vector<std::string> seen;
  for (const auto& chunk : chunks) {
    EXPECT_EQ(chunk.components.front().name, "postgres");  // every chunk has the services
    EXPECT_EQ(chunk.notes, big.notes);
    EXPECT_EQ(chunk.stack_name, "mono");
    for (size_t i = 1; i < chunk.components.size(); ++i) seen.push_back(chunk.components[i].name);
    // A chunk over the budget holds exactly one application.
    if (repoDeployManifest(dir.path(), chunk).size() > 1200) {
      EXPECT_EQ(chunk.components.size(), 2u);
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c", "d", "e", "f", "huge", "tail"}));
  // Only services: one chunk; a budget of 0 counts as 1800.
  auto services = chunkDeployPlan(dir.path(), 0, Plan({Service("redis")}));
  ASSERT_EQ(services.size(), 1u);
}

TEST(RefineTest, Merge) {
  DeployPlan base = Plan({App("a", "cmd/a"), Service("postgres")});
  std::vector<PlanComponent> model = {
      App("web", "web/app/.next"),  // a build output
      App("api", "cmd/api"),
      App("api", "cmd/api", "second copy"),
      App("api", "cmd/api2"),
  };
  // Both copies lose their type here; the merge fills it in before comparing, so they still
  // collide.
  model[1].type = "";
  model[2].type = "";
  DeployPlan merged = mergeAIDeployPlan(model, {" a ", "a", "", "b"}, base);
  // The .next entry and the second copy are gone. The two named api differ in path, and postgres
  // comes from the base.
  EXPECT_EQ(Names(merged), (std::vector<std::string>{"api", "api", "postgres"}));
  EXPECT_EQ(merged.components[0].type, "application");
  // An empty detail shows that the first copy was kept.
  EXPECT_EQ(merged.components[0].warnings[0].detail, "");
  EXPECT_EQ(merged.notes, (std::vector<std::string>{"AI-refined deploy plan:", "a", "b"}));
  EXPECT_EQ(merged.groups, base.groups);
  DeployPlan no_notes = mergeAIDeployPlan(model, {}, base);
  EXPECT_EQ(no_notes.notes,
            (std::vector<std::string>{"AI-refined deploy plan.", "Found apps.", "Base note"}));

  std::vector<std::string> many;
  for (int i = 0; i < 20; ++i) many.push_back("n" + std::to_string(i));
  EXPECT_EQ(compactStrings(many).size(), 12u);
}

TEST(RefineTest, AnalyzeWithAI) {
  auto server = fakemodel::Server::Start();
  ASSERT_TRUE(server);
  auto& fake = **server;
  testutil::TempDir dir;
  auto agent = FakeAgent(fake);
  auto ctx = core::Context::Background();
  DeployPlan base =
      Plan({App("a", "cmd/a"), App("b", "cmd/b"), App("c", "cmd/c"), Service("postgres")});
  // One component without a type, so the runs below can see the type being filled in and repeated
  // answers collapsing.
  const std::string good =
      R"({"components":[{"name":"api","sourcePath":"cmd/a","runOptions":[{"method":"native",)"
      R"("label":"run","commandArgv":["make","APP=a","dev"]}]}],"notes":["use make"]})";

  {
    SCOPED_TRACE("no agent");
    auto out = AnalyzeWithAIOptions(ctx, nullptr, dir.path(), {}, base);
    EXPECT_EQ(out.plan, base);
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->message(), "agent required");
  }
  {
    SCOPED_TRACE("a fenced reply with prose");
    // Prose and a code fence around the object must not matter, since extractDeployJSON takes the
    // object out.
    fake.Push(fakemodel::Text("Sure!\n```json\n" + good + "\n```\nDone."));
    auto out = AnalyzeWithAIOptions(ctx, agent, dir.path(), {}, base);
    ASSERT_FALSE(out.error) << out.error->message();
    EXPECT_EQ(Names(out.plan), (std::vector<std::string>{"api", "postgres"}));
    EXPECT_EQ(out.plan.components[0].type, "application");
    EXPECT_EQ(out.plan.components[0].run_options[0].command_argv,
              (std::vector<std::string>{"make", "APP=a", "dev"}));
    EXPECT_EQ(out.plan.notes, (std::vector<std::string>{"AI-refined deploy plan:", "use make"}));
    auto reqs = fake.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].json["max_tokens"], 1600);
    // The request sets no temperature, so none may appear in the body.
    EXPECT_FALSE(reqs[0].json.contains("temperature"));
    ASSERT_EQ(reqs[0].json["messages"].size(), 2u);
    std::string system = reqs[0].json["messages"][0]["content"].get<std::string>();
    EXPECT_EQ(system.rfind("You analyze a software monorepo to suggest accurate local run and "
                           "deploy commands.\n\nYou receive",
                           0),
              0u);
    EXPECT_TRUE(
        system.ends_with("Include at most 25 application components — prioritize cmd/*, "
                         "web/*, apps/* over nested internal packages."));
    // One request in base order: the plan fits the default budget of 5592 tokens and is sent
    // uncut.
    EXPECT_EQ(AppsInRequest(reqs[0]), (std::vector<std::string>{"a", "b", "c", "postgres"}));
  }
  // The call counts matter as much as the errors, as they show where no split or further call is
  // tried. An empty want_prefix accepts any message.
  struct Failure {
    std::string name;
    std::vector<fakemodel::Reply> replies;
    std::string want_prefix;
    size_t want_calls;
  } failures[] = {
      {"no object", {fakemodel::Text("I cannot help")}, "parse AI deploy plan: ", 1},
      {"no components",
       {fakemodel::Text(R"({"components": [], "notes": ["x"]})")},
       "AI returned no components",
       1},
      {"second piece overflows",
       {fakemodel::ContextOverflow(), fakemodel::Text(good), fakemodel::ContextOverflow()},
       "",
       3},
      {"refused", {fakemodel::Status(401, R"({"error":{"message":"bad key"}})")}, "", 1},
  };
  // When the second piece overflows, the calls are the whole chunk, a, and b. The request for c is
  // not sent, and the good answer for a is dropped with the rest. A 401 is no overflow, so it ends
  // the run after one call.
  for (const auto& f : failures) {
    SCOPED_TRACE(f.name);
    fake.Reset();
    for (const auto& r : f.replies) fake.Push(r);
    auto out = AnalyzeWithAIOptions(ctx, agent, dir.path(), {}, base);
    EXPECT_EQ(out.plan, base);
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->message().rfind(f.want_prefix, 0), 0u) << out.error->message();
    EXPECT_EQ(fake.RequestCount(), f.want_calls);
  }
  {
    SCOPED_TRACE("an overflowing chunk is refined in pieces");
    fake.Reset();
    // One overflow for the whole chunk, then one reply for each application: four requests.
    fake.Push(fakemodel::ContextOverflow());
    for (int i = 0; i < 3; ++i) fake.Push(fakemodel::Text(good));
    auto out = AnalyzeWithAIOptions(ctx, agent, dir.path(), {}, base);
    ASSERT_FALSE(out.error) << out.error->message();
    auto reqs = fake.Requests();
    ASSERT_EQ(reqs.size(), 4u);
    // Pieces are built from the services up, so postgres now stands before the application.
    EXPECT_EQ(AppsInRequest(reqs[1]), (std::vector<std::string>{"postgres", "a"}));
    EXPECT_EQ(AppsInRequest(reqs[2]), (std::vector<std::string>{"postgres", "b"}));
    EXPECT_EQ(AppsInRequest(reqs[3]), (std::vector<std::string>{"postgres", "c"}));
    // Three identical answers collapse to one component.
    EXPECT_EQ(Names(out.plan), (std::vector<std::string>{"api", "postgres"}));
  }
  {
    SCOPED_TRACE("a single application is not split");
    fake.Reset();
    fake.Push(fakemodel::ContextOverflow());
    // One component leaves nothing to split, so the overflow itself becomes the error after a
    // single call.
    auto out = AnalyzeWithAIOptions(ctx, agent, dir.path(), {}, Plan({App("solo", "cmd/solo")}));
    ASSERT_TRUE(out.error);
    EXPECT_NE(out.error->message().find("exceeds the available context size"), std::string::npos)
        << out.error->message();
    EXPECT_EQ(fake.RequestCount(), 1u);
  }
}

}  // namespace
}  // namespace quendaldesktop::deployments
