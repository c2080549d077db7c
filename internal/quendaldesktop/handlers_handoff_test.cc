/*
 * Sends requests straight into an App's router and compares the status codes and reply bodies of
 * the hand-off routes. One test goes through the immediate answers and the refusals; the other
 * follows a composer hand-off from the post that stores it to the read that takes it out. The
 * pending slot belongs to the process and not to one App, so the fixture empties it before each
 * test, and a second App built on the same process services reads what the first one stored.
 */
#include <gtest/gtest.h>

#include "internal/quendaldesktop/app.h"
#include "internal/shared/httptest/httptest.h"
#include "internal/shared/jsonutil/json.h"
#include "internal/shared/testutil/testutil.h"

namespace quendaldesktop {
namespace {

// The members depend on their declaration order: app_ is built from a directory under tmp_, and
// router_ is copied from app_, so moving one above what it needs would use it before it is
// constructed.
class HandoffTest : public ::testing::Test {
 protected:
  HandoffTest() : app_(App::NewApp(tmp_.Sub("appdir"), "", false)), router_(*app_->Router()) {
    Call("DELETE", "/api/handoff/pending");  // the slot is shared by the whole process
  }
  httptest::Recorder Call(const std::string& method, const std::string& target,
                          const std::string& body = "") {
    auto req = httpserver::NewLocalRequest(method, target, body);
    httptest::Recorder rec;
    router_.ServeHTTP(rec, req);
    return rec;
  }
  testutil::TempDir tmp_;
  std::shared_ptr<App> app_;
  httpserver::Router router_;
};

TEST_F(HandoffTest, ActionsAndPrompts) {
  struct Case {
    std::string body;
    int code;
    std::string reply;
  };
  // The first row shows the clean-up: " Agent " becomes "agent", the marker is found whatever its
  // case, and what follows it is trimmed to "Fix the form." The two "chat" rows fix the order of
  // the checks, since blank text is reported before an unknown action.
  std::vector<Case> cases = {
      {R"({"action":" Agent ","text":"Tips.\n\n**agent PROMPT:**\n  Fix the form.  ","sessionId":" s1 "})",
       200, R"({"action":"agent","sessionId":"s1","status":"accepted","text":"Fix the form."})"},
      {R"({"action":"loop","text":"  plain text  "})", 200,
       R"({"action":"loop","sessionId":"","status":"accepted","text":"plain text"})"},
      // Only the marker: the whole text is handed off.
      {R"({"action":"loop","text":" **Agent prompt:**  "})", 200,
       R"({"action":"loop","sessionId":"","status":"accepted","text":"**Agent prompt:**"})"},
      {R"({"action":"chat","text":"x"})", 400, R"({"error":"section required"})"},
      {R"({"action":"chat","text":"  "})", 400, R"({"error":"text required"})"},
      {R"({"text":"x"})", 400, R"({"error":"section required"})"},
      {"{bad", 400, R"({"error":"invalid json body"})"},
      {R"({"action":" Composer ","text":"<go>"})", 200,
       R"({"action":"composer","status":"pending"})"},
  };
  for (const auto& c : cases) {
    auto r = Call("POST", "/api/handoff", c.body);
    EXPECT_EQ(r.code(), c.code) << c.body;
    // The body is compared byte for byte, so key order counts as well, and the JSON writer ends it
    // with a newline.
    EXPECT_EQ(r.body(), c.reply + "\n") << c.body;
  }
}

TEST_F(HandoffTest, ComposerSlotHoldsOneAndDeliversOnce) {
  EXPECT_EQ(Call("GET", "/api/handoff/pending").body(), "{\"pending\":null}\n");
  ASSERT_EQ(Call("POST", "/api/handoff", R"({"action":"composer","text":"first"})").code(), 200);
  // Nobody has collected "first" yet, so this post replaces it; the read below must give "second".
  ASSERT_EQ(Call("POST", "/api/handoff",
                 R"({"action":"composer","text":"**Agent prompt:** second","sessionId":" t9 "})")
                .code(),
            200);
  auto got = Call("GET", "/api/handoff/pending");
  auto j = jsonutil::Parse(got.body()).value()["pending"];
  EXPECT_EQ(j["text"], "second");
  EXPECT_EQ(j["action"], "composer");
  EXPECT_EQ(j["sessionId"], "t9");
  std::string id = j["id"];
  std::string created = j["createdAt"];
  ASSERT_EQ(id.size(), 14u);
  EXPECT_EQ(id.find_first_not_of("0123456789"), std::string::npos);
  // The id is the creation time's digits.
  std::string digits;
  // The first 19 characters run to the seconds, as in 2024-05-05T01:02:03, which gives
  // 20240505010203; the fraction after them is not part of the id.
  for (char ch : created.substr(0, 19)) {
    if (isdigit(static_cast<unsigned char>(ch))) digits += ch;
  }
  EXPECT_EQ(digits, id);
  EXPECT_TRUE(created.ends_with("Z"));
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // The order is the one in which ToJson puts the members, not the byte order used by the
  // immediate replies.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "action", "text", "sessionId", "createdAt"}));
  EXPECT_EQ(Call("GET", "/api/handoff/pending").body(), "{\"pending\":null}\n");

  // No sessionId member when none was given; DELETE empties the slot.
  Call("POST", "/api/handoff", R"({"action":"composer","text":"third"})");
  auto del = Call("DELETE", "/api/handoff/pending");
  EXPECT_EQ(del.code(), 204);
  EXPECT_EQ(del.body(), "");
  // Clearing an empty slot is no error, so a repeated DELETE gets the same 204.
  EXPECT_EQ(Call("DELETE", "/api/handoff/pending").code(), 204);
  Call("POST", "/api/handoff", R"({"action":"composer","text":"fourth"})");
  // Another window of the process sees the same slot.
  auto other = App::NewApp(tmp_.Sub("appdir"), "", false, app_->processServices());
  auto other_router = *other->Router();
  auto req = httpserver::NewLocalRequest("GET", "/api/handoff/pending");
  httptest::Recorder rec;
  other_router.ServeHTTP(rec, req);
  EXPECT_EQ(rec.body().find("sessionId"), std::string::npos);
  EXPECT_NE(rec.body().find("\"text\":\"fourth\""), std::string::npos);
}

}  // namespace
}  // namespace quendaldesktop
