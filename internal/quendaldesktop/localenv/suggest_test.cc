/*
 * Tests the manifest text, a single suggestion call and the retry after an overflow, using a real
 * agent that talks to a fake model server. Each test queues the server's replies with Push before
 * the call, then checks both the returned suggestion and the requests the server recorded.
 */
#include "internal/quendaldesktop/localenv/suggest.h"

#include <gtest/gtest.h>

#include "internal/quendaldesktop/agents/agent.h"
#include "internal/quendaldesktop/agents/profile.h"
#include "internal/shared/ai/fakemodel/fakemodel.h"

namespace localenv {
namespace {

using namespace std::chrono_literals;

// Starts a new fake server and an agent pointed at it for each test, so queued replies and
// recorded requests do not leak from one test to the next.
class Suggest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = fakemodel::Server::Start();
    // Must come before the dereference below; a fatal failure here leaves SetUp at once.
    ASSERT_TRUE(server);
    fake_ = std::move(*server);
    agents::Config c;
    c.name = "Fake";
    c.kind = "api";
    c.base_url = fake_->BaseURL();
    c.model = "m";
    agent_ = *agents::BuildWithTimeout("", 30s, c);
  }
  std::string User(size_t i) {
    // Index 0 is the system prompt and index 1 the manifest, the order in which
    // SuggestComponentEnv builds the messages.
    return fake_->Requests().at(i).json["messages"][1]["content"].get<std::string>();
  }

  std::unique_ptr<fakemodel::Server> fake_;
  // Declared after the server, so it is destroyed first and the agent does not outlive the server
  // it was built for.
  std::shared_ptr<agents::Agent> agent_;
  core::ContextPtr ctx_ = core::Context::Background();
};

// Compares whole strings, so a change of wording, spacing or order in the manifest fails here.
TEST_F(Suggest, Manifest) {
  ComponentTemplate t;
  t.name = "web";
  t.source_path = "apps/web";
  EXPECT_EQ(BuildSuggestManifest("/ws", t),
            "Workspace: /ws\n\nApplication:\n- name: web\n- sourcePath: apps/web\n\nSuggest "
            "accurate environment variables for local dev of this app.");
  t.language = "Node.js";
  t.env_file = "apps/web/.env.example";
  t.vars = {TemplateVar{"A<B", "1", "", false, false, "scan"},
            TemplateVar{"API_KEY", "sk-live-123", "", true, false, "scan"}};
  EXPECT_EQ(BuildSuggestManifest("/ws", t),
            "Workspace: /ws\n\nApplication:\n- name: web\n- sourcePath: apps/web\n- language: "
            "Node.js\n- env example file: apps/web/.env.example\n\nKnown variables from scan:\n"
            "[\n  {\n    \"key\": \"A\\u003cB\",\n    \"value\": \"1\",\n    \"secret\": false,\n"
            "    \"source\": \"scan\"\n  },\n  {\n    \"key\": \"API_KEY\",\n    \"secret\": "
            "true,\n    \"source\": \"scan\"\n  }\n]\n\nSuggest accurate environment variables "
            "for local dev of this app.");
  // A value the name rule calls secret stays here, marked or not.
  t.vars.push_back(TemplateVar{"DB_PASS", "pw-value-9", "", false, false, "scan"});
  const std::string manifest = BuildSuggestManifest("/ws", t);
  EXPECT_NE(manifest.find("\"DB_PASS\""), std::string::npos);
  // Searches for the value itself, so a leak anywhere in the manifest is caught, not only in the
  // "value" member.
  EXPECT_EQ(manifest.find("pw-value-9"), std::string::npos) << manifest;
}

TEST_F(Suggest, OneCall) {
  auto no_agent = SuggestComponentEnv(ctx_, nullptr, "m");
  ASSERT_FALSE(no_agent);
  EXPECT_EQ(no_agent.error().message(), "agent required");

  // The JSON stands between other text to exercise the extraction, and the model wrongly says the
  // API key is not secret, which the name rule must correct.
  fake_->Push(fakemodel::Text(
      "Here:\n{\"vars\":[{\"key\":\"STRIPE_API_KEY\",\"secret\":false,\"required\":true},"
      "{\"key\":\"PORT\",\"value\":\"8080\"}],\"notes\":[\"n1\"]}\nbye"));
  auto got = SuggestComponentEnv(ctx_, agent_, "the manifest");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->tmpl.source, "ai");
  // One call knows only the variables; the application's own fields are filled in by
  // SuggestWithRecovery.
  EXPECT_TRUE(got->tmpl.key.empty());
  ASSERT_EQ(got->tmpl.vars.size(), 2u);
  EXPECT_TRUE(got->tmpl.vars[0].secret);
  EXPECT_EQ(got->tmpl.vars[0].source, "ai");
  EXPECT_FALSE(got->tmpl.vars[1].secret);
  EXPECT_EQ(got->notes, std::vector<std::string>{"n1"});
  // This is the first request recorded, because the call without an agent ended before anything
  // was sent.
  auto req = fake_->Requests()[0];
  EXPECT_EQ(req.json["max_tokens"], 1200);
  EXPECT_EQ(req.json["messages"][0]["content"].get<std::string>().rfind(
                "You suggest environment variables for running one application locally.\n\nReply "
                "with ONLY valid JSON (no markdown):\n{\n  \"vars\": [",
                0),
            0u);
  EXPECT_EQ(User(0), "the manifest");

  // The first two replies parse but hold no variables; the last two fail to parse, one for lack of
  // JSON and one because "vars" is a string.
  struct Case {
    std::string reply, want;
  } cases[] = {
      {"{}", "AI returned no env vars"},
      {R"({"vars": []})", "AI returned no env vars"},
      {"no json at all", "parse AI env suggestion: "},
      {R"({"vars": "PORT"})", "parse AI env suggestion: "},
  };
  for (const auto& c : cases) {
    fake_->Push(fakemodel::Text(c.reply));
    auto bad = SuggestComponentEnv(ctx_, agent_, "m");
    ASSERT_FALSE(bad) << c.reply;
    // Compares only the start of the message, since what follows the prefix is the parser's own
    // wording.
    EXPECT_EQ(bad.error().message().rfind(c.want, 0), 0u) << bad.error().message();
  }
}

TEST_F(Suggest, RecoveryAndMerge) {
  ComponentTemplate t;
  t.key = "web";
  t.name = "web";
  t.source_path = "web";
  t.env_file = "web/.env.example";
  for (int i = 0; i < 10; ++i) {
    t.vars.push_back(TemplateVar{"K" + std::to_string(i), "v", "", false, false, "scan"});
  }
  // The eleventh variable, past the 8 that a retry keeps, so it shows whether the shortened list
  // was sent.
  t.vars.push_back(TemplateVar{"PORT", "3000", "", false, false, "scan"});

  // Replies are used in the order they are pushed: the first call overflows and the second gets
  // the suggestion.
  fake_->Push(fakemodel::ContextOverflow());
  fake_->Push(fakemodel::Text(
      R"({"vars":[{"key":"PORT","value":"8080","description":"http port","required":true},)"
      R"({"key":"JWT_SECRET","value":"change-me"}],"notes":["ok"]})"));
  auto got = SuggestWithRecovery(ctx_, agent_, "/ws", t);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(fake_->RequestCount(), 2u);
  // The first attempt still lists every known variable, the last one included.
  EXPECT_NE(User(0).find("\"key\": \"PORT\""), std::string::npos);
  // The retry shows only the first 8 known variables.
  EXPECT_NE(User(1).find("\"key\": \"K7\""), std::string::npos);
  // K0 to K7 make up the 8 variables kept, so K8 is the first to be dropped.
  EXPECT_EQ(User(1).find("\"key\": \"K8\""), std::string::npos);
  EXPECT_EQ(User(1).find("\"key\": \"PORT\""), std::string::npos);

  EXPECT_EQ(got->tmpl.key, "web");
  EXPECT_EQ(got->tmpl.env_file, "web/.env.example");
  EXPECT_EQ(got->tmpl.source, "ai");
  EXPECT_TRUE(got->tmpl.updated_at.empty());
  // The 11 known variables plus JWT_SECRET; PORT is in both lists and counts once.
  EXPECT_EQ(got->tmpl.vars.size(), 12u);  // every known variable stays
  const TemplateVar* port = nullptr;
  const TemplateVar* jwt = nullptr;
  for (const auto& v : got->tmpl.vars) {
    if (v.key == "PORT") port = &v;
    if (v.key == "JWT_SECRET") jwt = &v;
  }
  ASSERT_TRUE(port && jwt);
  // The known value and source win over the model's 8080 and "ai", while the description and the
  // required flag, which the template lacked, come from the model.
  EXPECT_EQ(*port, (TemplateVar{"PORT", "3000", "http port", false, true, "scan"}));
  // The reply gives no secret flag for this one, so it is set by the name rule.
  EXPECT_TRUE(jwt->secret);
  EXPECT_EQ(got->notes, std::vector<std::string>{"ok"});

  // A second overflow is an error like any other.
  fake_->Reset();
  fake_->Push(fakemodel::ContextOverflow());
  fake_->Push(fakemodel::ContextOverflow());
  auto failed = SuggestWithRecovery(ctx_, agent_, "/ws", t);
  ASSERT_FALSE(failed);
  // Exactly two requests since the reset: the first attempt and one retry, with no third.
  EXPECT_EQ(fake_->RequestCount(), 2u);
}

}  // namespace
}  // namespace localenv
