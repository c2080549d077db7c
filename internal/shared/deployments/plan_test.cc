/*
 * Pins the JSON text of plans and deployment records by comparing whole strings, so key order and
 * omitted members are checked as well as values. It then reads the text back and compares structs
 * through their defaulted ==. A last test checks the shape of the text Now returns.
 */
#include "internal/shared/deployments/plan.h"

#include <gtest/gtest.h>

#include "internal/shared/deployments/records.h"

namespace deployments {
namespace {

// Three components cover the cases: an application at the root with a run option, the same one
// with "." as its path and no options, and a service with few members set.
TEST(PlanJSONTest, MembersOmittedAndNull) {
  DeployPlan plan;
  plan.stack_name = "shop";
  PlanComponent root;
  root.name = "shop";
  root.type = "application";
  root.group = "default";
  root.language = "Go";
  root.is_public = true;
  // The initializer is positional, so it follows the field order of RunOption: the 0 is the port,
  // the true is requires_runtime. A field added in the middle would shift these values.
  root.run_options.push_back(RunOption{"compose",
                                       "docker compose up",
                                       "docker compose -f docker-compose.yml up",
                                       {},
                                       "",
                                       0,
                                       true,
                                       "",
                                       "docker-compose.yml",
                                       ""});
  // An empty source path is omitted, while "." is ordinary text and is written; the two are not
  // treated as the same root.
  PlanComponent fallback = root;
  fallback.source_path = ".";
  fallback.run_options.clear();
  // Group and language stay empty and so are left out of the text, while isPublic still appears as
  // false.
  PlanComponent service;
  service.name = "redis";
  service.type = "service";
  service.service_type = "redis";
  service.service_version = "7";
  service.extension_id = "database-redis";
  plan.components = {root, fallback, service};
  plan.groups = {PlanGroup{"default", "shop", "Workspace deployment group"}};
  plan.notes = {"Found 1 application(s) in this workspace."};

  EXPECT_EQ(
      jsonutil::Marshal(ToJson(plan)),
      R"({"stackName":"shop","components":[)"
      R"({"name":"shop","type":"application","group":"default","language":"Go","isPublic":true,)"
      R"("runOptions":[{"method":"compose","label":"docker compose up",)"
      R"("command":"docker compose -f docker-compose.yml up","requiresRuntime":true,)"
      R"("composeFile":"docker-compose.yml"}]},)"
      R"({"name":"shop","type":"application","group":"default","sourcePath":".","language":"Go",)"
      R"("isPublic":true},)"
      R"({"name":"redis","type":"service","isPublic":false,"serviceType":"redis",)"
      R"("serviceVersion":"7","extensionId":"database-redis"}],)"
      R"("groups":[{"key":"default","name":"shop","description":"Workspace deployment group"}],)"
      R"("envVars":null,"notes":["Found 1 application(s) in this workspace."],)"
      R"("runtime":{"available":false}})");

  // Read back, with names in any letter case, nulls and unknown members.
  DeployPlan back;
  // This also shows that nothing is lost by omission: members without a key come back at their
  // defaults and compare equal.
  ASSERT_TRUE(jsonutil::Unmarshal(jsonutil::Marshal(ToJson(plan)), back));
  EXPECT_EQ(back, plan);
  DeployPlan loose;
  ASSERT_TRUE(jsonutil::Unmarshal(
      R"({"STACKNAME":"x","components":null,"envvars":[{"key":"A"}],"extra":1,)"
      R"("runtime":{"available":true,"name":"podman","path":"/usr/bin/podman"}})",
      loose));
  EXPECT_EQ(loose.stack_name, "x");
  EXPECT_TRUE(loose.components.empty());
  // The entry has a key but no "value", which leaves the value empty and is not an error.
  EXPECT_EQ(loose.env_vars, (std::vector<PlanEnv>{{"A", ""}}));
  EXPECT_EQ(loose.runtime, (RuntimeHint{true, "podman", ""}));
}

TEST(RecordsJSONTest, DeploymentAndEvent) {
  Deployment d;
  d.id = "3f2a9c1e-0000-4000-8000-000000000000";
  d.name = "api";
  d.target = "local";
  d.status = "queued";
  d.revision = 1;
  d.app_path = ".";
  d.port = 3000;
  // The second component has no path, port or image, so only "public":false follows its type in
  // the text.
  d.components = {Component{"app", "api", "application", ".", "", 3000, true},
                  Component{"db", "db", "service", "", "", 0, false}};
  d.created_at = d.updated_at = "2025-01-31T09:15:00Z";
  EXPECT_EQ(jsonutil::Marshal(ToJson(d)),
            R"({"id":"3f2a9c1e-0000-4000-8000-000000000000","name":"api","target":"local",)"
            R"("status":"queued","revision":1,"port":3000,"appPath":".","components":[)"
            R"({"id":"app","name":"api","type":"application","sourcePath":".","port":3000,)"
            R"("public":true},{"id":"db","name":"db","type":"service","public":false}],)"
            R"("createdAt":"2025-01-31T09:15:00Z","updatedAt":"2025-01-31T09:15:00Z"})");
  d.env = {{"B", "2"}, {"A", "<1>"}};
  d.error = "boom";
  Deployment back;
  ASSERT_TRUE(jsonutil::Unmarshal(jsonutil::Marshal(ToJson(d)), back));
  EXPECT_EQ(back, d);
  EXPECT_NE(
      jsonutil::Marshal(ToJson(d)).find(R"("env":{"A":"\u003c1\u003e","B":"2"},"error":"boom")"),
      std::string::npos);

  Event e{"e1", d.id, 1, "queued", "info", "Deployment queued", "2025-01-31T09:15:00Z"};
  EXPECT_EQ(jsonutil::Marshal(ToJson(e)),
            R"({"id":"e1","deploymentId":"3f2a9c1e-0000-4000-8000-000000000000","revision":1,)"
            R"("phase":"queued","level":"info","message":"Deployment queued",)"
            R"("createdAt":"2025-01-31T09:15:00Z"})");
}

TEST(RecordsJSONTest, NowIsUTCToTheSecond) {
  std::string now = Now();
  // "2025-01-31T09:15:00Z" has 20 characters, with the T at index 10.
  ASSERT_EQ(now.size(), 20u) << now;
  EXPECT_EQ(now[10], 'T');
  EXPECT_EQ(now.back(), 'Z');
  EXPECT_EQ(now.find('.'), std::string::npos);
}

}  // namespace
}  // namespace deployments
