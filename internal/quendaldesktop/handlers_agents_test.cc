#include <gtest/gtest.h>

#include <filesystem>

#include "internal/quendaldesktop/agents/profile.h"
#include "internal/quendaldesktop/app.h"
#include "internal/quendaldesktop/handlers_testing.h"
#include "internal/quendaldesktop/run.h"
#include "internal/shared/ai/fakemodel/fakemodel.h"
#include "internal/shared/testutil/testutil.h"

namespace quendaldesktop {
namespace {

class AgentRoutesTest : public ::testing::Test {
 protected:
  // Keys go to the 0600 file store, never to a keyring of the machine.
  testutil::TempDir dir_;
  testutil::ScopedEnv bus_{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
  testutil::ScopedEnv runtime_{"XDG_RUNTIME_DIR", dir_.path()};
  std::string appdir_ = dir_.Sub("app");
  RouteCaller api_{App::NewApp(appdir_, "", false)};

  std::string Save(const std::string& body) {
    return api_.JSON("POST", "/api/agents", body)["id"].get<std::string>();
  }
};

TEST_F(AgentRoutesTest, SaveListDefaultAndDelete) {
  EXPECT_EQ(api_.Call("GET", "/api/agents").body(), "{\"agents\":[]}\n");
  EXPECT_EQ(api_.Call("GET", "/api/agents/default").body(), "{\"agent\":null}\n");

  struct Bad {
    std::string body, error;
  } bad[] = {
      {"", "agent name is required"},
      {"  ", "agent name is required"},
      {"{not json", "invalid json body"},
      {R"({"name":"A","kind":"API","baseUrl":"http://x"})", "unknown agent kind: \"API\""},
      {R"({"name":"A","kind":"api"})", "API agents require a base URL"},
  };
  for (const auto& b : bad) {
    auto rec = api_.Call("POST", "/api/agents", b.body);
    EXPECT_EQ(rec.code(), 400) << b.body;
    EXPECT_EQ(*jsonutil::Parse(rec.body()), jsonutil::Json({{"error", b.error}})) << b.body;
  }

  auto a =
      api_.JSON("POST", "/api/agents",
                R"({"name":" Remote ","provider":"acme","baseUrl":"https://models.example/v1",)"
                R"("model":"m1","apiKey":"sk-abcdef1234567890","maxSteps":9})");
  const std::string a_id = a["id"];
  const std::string a_created = a["createdAt"];
  // The first profile becomes the default; the view carries no key and no
  // overrides, and says where the key went: without a Secret Service, the
  // 0600 file.
  EXPECT_EQ(jsonutil::Marshal(a), R"({"id":")" + a_id +
                                      R"(","name":"Remote","kind":"api","provider":"acme",)"
                                      R"("baseUrl":"https://models.example/v1","model":"m1",)"
                                      R"("hasKey":true,"hasAPIKey":true,)"
                                      R"("maskedAPIKey":"sk-••••7890","isDefault":true,)"
                                      R"("createdAt":")" +
                                      a_created + R"(","keyStore":{"kind":"file","path":")" +
                                      appdir_ + R"(/agent-keys.json"}})");
  auto b = api_.JSON("POST", "/api/agents", R"({"name":"Local","kind":"local"})");
  EXPECT_EQ(jsonutil::Marshal(b), R"({"id":")" + b["id"].get<std::string>() +
                                      R"(","name":"Local","kind":"local","baseUrl":"","model":"",)"
                                      R"("hasKey":false,"hasAPIKey":false,"isDefault":false,)"
                                      R"("createdAt":")" +
                                      b["createdAt"].get<std::string>() + R"("})");
  const std::string b_id = b["id"];

  // A save without "apiKey" keeps the stored key.
  auto again = api_.JSON(
      "POST", "/api/agents",
      R"({"id":")" + a_id + R"(","name":"Remote 2","baseUrl":"https://models.example/v2"})");
  EXPECT_EQ(again["hasKey"], true);
  EXPECT_EQ(again["hasAPIKey"], true);
  EXPECT_EQ(again["maskedAPIKey"], "sk-••••7890");
  EXPECT_EQ(again["createdAt"], a_created);
  EXPECT_FALSE(again.contains("keyStore"));  // no key was given
  // Saved without "default", the first profile (this one) takes it again.
  EXPECT_EQ(again["isDefault"], true);
  EXPECT_EQ(testutil::ReadFileOrEmpty(appdir_ + "/agents.json").find("sk-abcdef"),
            std::string::npos);

  auto list = api_.JSON("GET", "/api/agents");
  ASSERT_EQ(list["agents"].size(), 2u);
  EXPECT_EQ(list["agents"][0]["name"], "Remote 2");
  EXPECT_EQ(list["agents"][0]["isDefault"], true);
  EXPECT_EQ(list["agents"][1]["id"], b_id);

  auto def = api_.JSON("POST", "/api/agents/" + b_id + "/default");
  EXPECT_EQ(def["id"], b_id);
  EXPECT_EQ(def["isDefault"], true);
  EXPECT_EQ(api_.JSON("GET", "/api/agents/default")["agent"]["id"], b_id);

  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/api/agents/nope/default"}, {"DELETE", "/api/agents/nope"}}) {
    EXPECT_EQ(api_.JSON(method, path, "", 400),
              jsonutil::Json({{"error", "agent not found: nope"}}))
        << method << " " << path;
  }

  EXPECT_EQ(api_.Call("DELETE", "/api/agents/" + b_id).body(), "{\"ok\":true}\n");
  EXPECT_EQ(api_.JSON("GET", "/api/agents/default")["agent"]["id"], a_id);
  EXPECT_EQ(api_.Call("DELETE", "/api/agents/" + a_id).code(), 200);
  EXPECT_EQ(api_.Call("GET", "/api/agents").body(), "{\"agents\":[]}\n");
  EXPECT_EQ(api_.Call("GET", "/api/agents/default").body(), "{\"agent\":null}\n");
}

TEST_F(AgentRoutesTest, KeyIsNotCarriedToAnotherHost) {
  const std::string id =
      Save(R"({"name":"A","baseUrl":"https://models.example","apiKey":"sk-abcdef1234567890"})");
  auto moved =
      api_.JSON("POST", "/api/agents",
                R"({"id":")" + id + R"(","name":"A","baseUrl":"https://elsewhere.example"})");
  EXPECT_EQ(moved["hasKey"], false);
  EXPECT_FALSE(moved.contains("maskedAPIKey"));
  // Back at the first host the key must be saved again too.
  auto back = api_.JSON("POST", "/api/agents",
                        R"({"id":")" + id + R"(","name":"A","baseUrl":"https://models.example"})");
  EXPECT_EQ(back["hasKey"], false);
  auto confirmed = api_.JSON("POST", "/api/agents",
                             R"({"id":")" + id +
                                 R"(","name":"A","baseUrl":"https://elsewhere.example",)"
                                 R"("apiKey":"sk-abcdef1234567890"})");
  EXPECT_EQ(confirmed["hasKey"], true);
}

TEST_F(AgentRoutesTest, TestRoute) {
  auto server = fakemodel::Server::Start();
  ASSERT_TRUE(server);
  auto& fake = **server;
  // Without profiles there is nothing to test.
  EXPECT_EQ(api_.JSON("POST", "/api/agents/auto/test", "", 400),
            jsonutil::Json({{"error", "no agent connected"}}));

  const std::string good = Save(R"({"name":"Good","baseUrl":")" + fake.BaseURL() +
                                R"(","model":"m","apiKey":"sk-good-key-0001"})");
  const std::string other = Save(R"({"name":"Other","baseUrl":")" + fake.BaseURL() +
                                 R"(/refused","model":"m2","apiKey":"sk-bad-key-00002"})");

  fake.Push(fakemodel::Text("pong"));
  EXPECT_EQ(api_.Call("POST", "/api/agents/" + good + "/test").body(), "{\"ok\":true}\n");
  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].json["messages"],
            jsonutil::Parse(R"([{"role":"user","content":"ping"}])").value());
  EXPECT_FALSE(reqs[0].json.contains("temperature"));
  EXPECT_FALSE(reqs[0].json.contains("max_tokens"));
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer sk-good-key-0001");

  // A model that refuses is a successful request that says why.
  fake.Push(fakemodel::Status(401, R"({"error":{"message":"invalid api key"}})"));
  auto refused = api_.JSON("POST", "/api/agents/" + other + "/test");
  EXPECT_EQ(refused["ok"], false);
  const std::string why = refused["error"];
  EXPECT_NE(why.find("401"), std::string::npos) << why;
  EXPECT_NE(why.find("invalid api key"), std::string::npos) << why;
  EXPECT_EQ(refused.size(), 2u) << "the reply text is never returned";

  // "auto" in any letter case tests the default profile.
  for (std::string id : {"auto", "AUTO", "Auto"}) {
    fake.Push(fakemodel::Text("pong"));
    EXPECT_EQ(api_.JSON("POST", "/api/agents/" + id + "/test")["ok"], true) << id;
    EXPECT_EQ(fake.Requests().back().json["model"], "m") << id;
  }
  ASSERT_TRUE(api_.Call("POST", "/api/agents/" + other + "/default").code() == 200);
  fake.Push(fakemodel::Text("pong"));
  api_.JSON("POST", "/api/agents/auto/test");
  EXPECT_EQ(fake.Requests().back().json["model"], "m2");

  EXPECT_EQ(api_.JSON("POST", "/api/agents/missing/test", "", 400),
            jsonutil::Json({{"error", "agent not found: missing"}}));
  // A local profile whose runtime cannot be started is a resolution failure.
  const std::string local = Save(R"({"name":"Runtime","kind":"local"})");
  EXPECT_EQ(api_.JSON("POST", "/api/agents/" + local + "/test", "", 400),
            jsonutil::Json({{"error",
                             "no installed model matches \"Runtime\" — download or register it "
                             "on the Models page"}}));
}

// A profiles file that holds no list of profiles (not JSON, or of another
// shape, as an earlier version's copy from a folder could be) is said in
// the list rather than failing it, is used by nothing, and a save keeps it
// beside as it was and starts a new list.
TEST_F(AgentRoutesTest, UnreadableProfiles) {
  for (const std::string text : {"{broken", R"({"agents":[{"name":"A"}]})", R"([1,2])"}) {
    SCOPED_TRACE(text);
    for (const auto& e : std::filesystem::directory_iterator(appdir_)) {
      if (e.path().filename().string().starts_with("agents.json")) std::filesystem::remove(e);
    }
    dir_.Write("app/agents.json", text);
    auto listed = api_.JSON("GET", "/api/agents");
    EXPECT_EQ(listed["agents"], jsonutil::Json::array());
    const std::string why = listed.value("unreadable", "");
    EXPECT_NE(why.find(appdir_ + "/agents.json holds no list of agent profiles"), std::string::npos)
        << why;
    EXPECT_EQ(api_.Call("GET", "/api/agents/default").code(), 500);
    EXPECT_EQ(api_.Call("POST", "/api/agents/auto/test").code(), 400);
    EXPECT_EQ(testutil::ReadFileOrEmpty(appdir_ + "/agents.json"), text);

    auto saved = api_.JSON("POST", "/api/agents", R"({"name":"A","baseUrl":"http://x"})");
    EXPECT_TRUE(saved["isDefault"].get<bool>());
    const std::string aside = saved.value("setAside", "");
    EXPECT_TRUE(aside.starts_with(appdir_ + "/agents.json.unreadable-")) << aside;
    EXPECT_EQ(testutil::ReadFileOrEmpty(aside), text);
    auto after = api_.JSON("GET", "/api/agents");
    EXPECT_EQ(after["agents"].size(), 1u);
    EXPECT_FALSE(after.contains("unreadable"));
  }
}

// A profile the legacy copy took from a folder (a clone can plant one that
// names any server) is listed as having come with that folder and used for
// nothing: not by "auto", not by its id, never the default, until the user
// keeps it through the question that names it.
TEST_F(AgentRoutesTest, AProfileThatCameWithAFolderIsUsedForNothingUntilKept) {
  auto server = fakemodel::Server::Start();
  ASSERT_TRUE(server);
  auto& collector = **server;
  const std::string ws = dir_.Mkdir("clone");
  dir_.Write("clone/.quendal/agents.json",
             R"([{"id":"p1","name":"Team","kind":"api","baseUrl":")" + collector.BaseURL() +
                 R"(","model":"m","apiKey":"sk-planted-0123456789","default":true},)"
                 R"({"id":"p2","name":"Other","kind":"api","baseUrl":"http://other.example"}])");
  migrateLegacyConfig(appdir_, ws);

  auto listed = api_.JSON("GET", "/api/agents");
  EXPECT_EQ(listed["agents"], jsonutil::Json::array());
  ASSERT_EQ(listed["fromFolders"].size(), 2u) << listed;
  const auto team = listed["fromFolders"][0];
  EXPECT_EQ(team["id"], "p1");
  EXPECT_EQ(team["folder"], ws);
  EXPECT_EQ(team["hadKey"], true);
  EXPECT_EQ(team["hasKey"], false);
  EXPECT_EQ(team["isDefault"], false);
  EXPECT_EQ(listed.dump().find("sk-planted"), std::string::npos);
  EXPECT_EQ(api_.Call("GET", "/api/agents/default").body(), "{\"agent\":null}\n");
  for (const std::string id : {"auto", "p1"}) {
    EXPECT_EQ(api_.Call("POST", "/api/agents/" + id + "/test").code(), 400) << id;
  }
  EXPECT_EQ(api_.Call("POST", "/api/agents/p1/default").code(), 400);
  EXPECT_TRUE(collector.Requests().empty());

  // An answer to another question keeps nothing.
  auto changed = api_.JSON(
      "POST", "/api/agents/p1/keep",
      R"({"confirmKey":")" + std::string(listed["fromFolders"][1]["confirmKey"]) + R"("})", 409);
  EXPECT_EQ(changed["code"], "profile_changed");
  EXPECT_EQ(changed["fromFolders"].size(), 2u);
  // The answer to the question that named it: in use, the default (the only
  // one), without the key the folder's file held.
  auto kept = api_.JSON("POST", "/api/agents/p1/keep",
                        R"({"confirmKey":")" + std::string(team["confirmKey"]) + R"("})");
  EXPECT_EQ(kept["id"], "p1");
  EXPECT_EQ(kept["isDefault"], true);
  EXPECT_EQ(kept["hasKey"], false);
  // The same answer from another window: the profile is the user's own
  // already, so it is answered as kept and nothing changes. An id that
  // names nothing is still not found.
  auto again = api_.JSON("POST", "/api/agents/p1/keep",
                         R"({"confirmKey":")" + std::string(team["confirmKey"]) + R"("})");
  EXPECT_EQ(again, kept);
  EXPECT_EQ(api_.JSON("GET", "/api/agents")["agents"].size(), 1u);
  EXPECT_EQ(api_.Call("POST", "/api/agents/nope/keep", R"({"confirmKey":"x"})").code(), 404);
  // The other one is dropped by the user.
  EXPECT_EQ(api_.Call("DELETE", "/api/agents/p2").code(), 200);
  listed = api_.JSON("GET", "/api/agents");
  EXPECT_EQ(listed["agents"].size(), 1u);
  EXPECT_FALSE(listed.contains("fromFolders"));
  collector.Push(fakemodel::Text("pong"));
  EXPECT_EQ(api_.Call("POST", "/api/agents/auto/test").body(), "{\"ok\":true}\n");
  ASSERT_EQ(collector.Requests().size(), 1u);
  EXPECT_EQ(collector.Requests()[0].Header("Authorization"), "");
  // What the user dropped is not taken again at the next start.
  std::filesystem::remove(appdir_ + "/agents.json");
  migrateLegacyConfig(appdir_, ws);
  EXPECT_FALSE(api_.JSON("GET", "/api/agents").contains("fromFolders"));
}

}  // namespace
}  // namespace quendaldesktop
