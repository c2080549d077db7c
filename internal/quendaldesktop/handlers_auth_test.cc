/*
 * Drives sign-in, logout, bug reports and telemetry through an App's HTTP routes, with fake auth
 * and product servers at the other end. Each test sets the auth environment before it builds the
 * App, so the App starts under those settings. An attempt opened by the App yields a state, and
 * unless verification is disabled a code is exchanged only together with such a state. Success
 * saves a session file and sends the queued events. The tests then compare the replies, the app
 * folder and the requests the fakes recorded.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "internal/quendaldesktop/auth/service.h"
#include "internal/quendaldesktop/auth/testing.h"
#include "internal/quendaldesktop/handlers_testing.h"
#include "internal/quendaldesktop/telemetry/fakeproduct/fakeproduct.h"
#include "internal/quendaldesktop/telemetry/telemetry.h"
#include "internal/shared/authclient/fakeauth/fakeauth.h"
#include "internal/shared/core/files.h"
#include "internal/shared/testutil/testutil.h"

namespace quendaldesktop {
namespace {

// Paths on the fake product service, not on the App: a report posted to the App's /api/bug-report
// arrives there under kReportPath.
const std::string kBatchPath = "/api/tidewell/telemetry";
const std::string kReportPath = "/api/tidewell/bug-report";

std::vector<std::string> EventPaths(const std::vector<fakeproduct::Logged>& batches) {
  std::vector<std::string> out;
  for (const auto& b : batches) {
    for (const auto& e : b.json["events"]) out.push_back(e["path"].get<std::string>());
  }
  return out;
}

// gtest builds the fixture afresh for each test, so sessions and recorded requests do not carry
// over. Within a test all callers use the same app folder, so a second App plays a restart and
// finds the files the first one left.
class AuthRoutesTest : public ::testing::Test {
 protected:
  // Sign-in against the fake servers: project "desk", a local key, and the
  // product service.
  std::map<std::string, std::string> Configured() const {
    // The base URL is given with a trailing slash, while the sign-in test expects "/desk/auth"
    // straight after the server URL, so the app has to join them without doubling the slash.
    return {{"AUTH_BASE_URL", auth_srv_.url() + "/"},
            {"AUTH_PROJECT_ID", "desk"},
            {"AUTH_APP_SESSION_SECRET", "local-key"},
            {"VENTREL_URL", product_.url()}};
  }
  std::string AppDir() const { return dir_.Sub("appdir"); }
  // The page's exchange body: a code and the state of an attempt the app
  // began.
  static std::string Exchange(RouteCaller& c, const std::string& code) {
    // BeginSignIn opens a real attempt in this App, so the state in the body is good for one
    // exchange with the same App. Make a new body for the next exchange.
    return jsonutil::Marshal(
        jsonutil::Object().Put("code", code).Put("state", c.app().authService()->BeginSignIn()));
  }
  std::string SessionPath() const { return AppDir() + "/session.json"; }
  RouteCaller NewCaller() { return RouteCaller(App::NewApp(AppDir(), "", false)); }

  testutil::TempDir dir_;
  fakeauth::Server auth_srv_;
  fakeproduct::Server product_;
};

TEST_F(AuthRoutesTest, NothingConfigured) {
  auth::ScopedAuthEnv env({});
  RouteCaller c = NewCaller();
  EXPECT_FALSE(c.app().telemetryClient());
  EXPECT_EQ(jsonutil::Marshal(c.JSON("GET", "/api/auth/info")),
            R"({"authenticated":false,"callbackPath":"/auth/callback","configured":false,)"
            R"("loginUrl":"","preview":false,"registerUrl":"","required":false,)"
            R"("verifyDisabled":false})");
  EXPECT_EQ(jsonutil::Marshal(c.JSON("GET", "/api/auth/me")), R"({"user":null})");
  // Said before any server is asked.
  EXPECT_EQ(c.JSON("POST", "/api/auth/exchange", R"({"code":"x"})", 503)["error"],
            "sign-in is not configured on this machine");
  EXPECT_EQ(c.JSON("POST", "/api/bug-report", R"({"body":"b"})", 503)["error"],
            "telemetry not configured");
  EXPECT_EQ(jsonutil::Marshal(c.JSON("POST", "/api/auth/logout")), R"({"ok":"true"})");
  // A project id without a key: sign-in is neither configured nor required,
  // and no telemetry client is made.
  auth::ScopedAuthEnv no_key({{"AUTH_PROJECT_ID", "desk"}, {"VENTREL_URL", product_.url()}});
  RouteCaller c2 = NewCaller();
  EXPECT_FALSE(c2.app().telemetryClient());
  auto info = c2.JSON("GET", "/api/auth/info");
  EXPECT_EQ(info["configured"], false);
  EXPECT_EQ(info["required"], false);
  // No hosted flow is offered that could only end in a failure.
  EXPECT_EQ(info["loginUrl"], "");
  EXPECT_EQ(info["registerUrl"], "");
  // The body holds a state this App has just opened, so the 503 comes from the missing key and not
  // from the state check.
  EXPECT_EQ(c2.JSON("POST", "/api/auth/exchange", Exchange(c2, "x"), 503)["error"],
            "sign-in is not configured on this machine");
  auto cb = c2.Call("GET", "/auth/callback?code=x&state=y");
  EXPECT_EQ(cb.sent_headers().Get("Location"), "/?auth=not_configured");
  EXPECT_TRUE(product_.Requests().empty());
  EXPECT_TRUE(auth_srv_.Requests().empty());
}

// Follows one sign-in from the info reply to logout. The refused exchanges run first, so the
// single batch checked later can only stem from the successful one.
TEST_F(AuthRoutesTest, ExchangeSignsInReportsAndSignsOut) {
  auth_srv_.AddUser("code-1", "u1", "ada@example.com", "Ada", "2099-01-01T00:00:00Z");
  auth::ScopedAuthEnv env(Configured());
  RouteCaller c = NewCaller();
  ASSERT_TRUE(c.app().telemetryClient());

  auto info = c.JSON("GET", "/api/auth/info");
  EXPECT_EQ(info["configured"], true);
  EXPECT_EQ(info["required"], true);
  EXPECT_EQ(info["authenticated"], false);
  // Both pages return to the callback with the state of this attempt.
  const std::string login = info["loginUrl"];
  // The return address is percent-encoded, %3F for ? and %3D for =, so the state belongs to the
  // callback's own query, while the plain &type= after it belongs to the login page.
  const std::string prefix = auth_srv_.url() +
                             "/desk/auth?return_to=http%3A%2F%2F127.0.0.1%3A8090%2Fauth%2F"
                             "callback%3Fstate%3D";
  ASSERT_TRUE(login.starts_with(prefix)) << login;
  ASSERT_TRUE(login.ends_with("&type=signin")) << login;
  // The state is what lies between the prefix and "&type=signin", which is 12 characters long. The
  // two assertions above guard the subtraction, which would wrap around on a shorter string.
  const std::string state = login.substr(prefix.size(), login.size() - prefix.size() - 12);
  EXPECT_EQ(state.size(), 32u);
  EXPECT_EQ(info["registerUrl"], prefix + state + "&type=register");
  EXPECT_NE(c.JSON("GET", "/api/auth/info")["loginUrl"], login);  // a new attempt each time

  EXPECT_EQ(c.JSON("POST", "/api/auth/exchange", "{nope", 400)["error"], "invalid json");
  EXPECT_EQ(c.JSON("POST", "/api/auth/exchange", Exchange(c, "wrong"), 401)["error"],
            "invalid code");
  // A code without the state of an open attempt (another site's, or a
  // replay) is never exchanged.
  const std::string refused =
      "unknown or expired sign-in attempt; start signing in again from the app";
  // code-1 itself is valid, so the state alone causes both refusals, and the code still works in
  // the exchange further down.
  for (const std::string body : {R"({"code":"code-1"})", R"({"code":"code-1","state":"forged"})"}) {
    EXPECT_EQ(c.JSON("POST", "/api/auth/exchange", body, 401)["error"], refused) << body;
  }
  // A session that has already expired is refused, saying so.
  auth_srv_.AddUser("old", "u2", "bo@example.com", "Bo", "2001-02-03T04:05:06Z");
  EXPECT_EQ(c.JSON("POST", "/api/auth/exchange", Exchange(c, "old"), 401)["error"],
            "exchange failed: the sign-in session has already expired (expires_at "
            "2001-02-03T04:05:06Z); check this computer's clock and sign in again");
  EXPECT_FALSE(core::PathExists(SessionPath()));
  EXPECT_TRUE(product_.Requests().empty());  // failures are not reported

  // This is the state from the first info reply. Later calls have opened more attempts since, and
  // they must not have closed this one.
  const std::string body =
      jsonutil::Marshal(jsonutil::Object().Put("code", "code-1").Put("state", state));
  EXPECT_EQ(jsonutil::Marshal(c.JSON("POST", "/api/auth/exchange", body)),
            R"({"user":{"displayName":"Ada","email":"ada@example.com","id":"u1"}})");
  // Single use.
  EXPECT_EQ(c.JSON("POST", "/api/auth/exchange", body, 401)["error"], refused);
  struct stat st {};
  ASSERT_EQ(::stat(SessionPath().c_str(), &st), 0);
  // The mask strips the file type bits that st_mode also carries. What remains must let the owner
  // alone read and write the session.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The sign-in was flushed at once, after the start event, with the new
  // session's token.
  auto batches = product_.Requests(kBatchPath);
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(EventPaths(batches), (std::vector<std::string>{"/app_start", "/login_complete"}));
  const auto& events = batches[0].json["events"];
  EXPECT_EQ(jsonutil::Marshal(events[0]["meta"]), R"({"requiredLogin":true})");
  EXPECT_EQ(jsonutil::Marshal(events[1]["meta"]), R"({"email":"ada@example.com"})");
  // The App started with nobody signed in, so the batch keeps the anonymous visitor id although it
  // also reports the login. A start with a saved session uses the user's id instead.
  EXPECT_EQ(batches[0].json["visitorId"], "desktop-anonymous");
  std::string token = c.app().authService()->BearerToken(core::Context::Background());
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(batches[0].authorization, "Bearer " + token);

  EXPECT_EQ(jsonutil::Marshal(c.JSON("GET", "/api/auth/me")),
            R"({"user":{"displayName":"Ada","email":"ada@example.com","id":"u1"}})");
  EXPECT_EQ(c.JSON("GET", "/api/auth/info")["authenticated"], true);

  EXPECT_EQ(jsonutil::Marshal(c.JSON("POST", "/api/auth/logout")), R"({"ok":"true"})");
  EXPECT_FALSE(core::PathExists(SessionPath()));
  EXPECT_EQ(jsonutil::Marshal(c.JSON("GET", "/api/auth/me")), R"({"user":null})");
}

TEST_F(AuthRoutesTest, CallbackRedirects) {
  auth_srv_.AddUser("code-1", "u1", "ada@example.com", "Ada");
  auth_srv_.AddUser("old", "u2", "bo@example.com", "Bo", "2001-02-03T04:05:06Z");
  auth::ScopedAuthEnv env(Configured());
  RouteCaller c = NewCaller();
  auto& svc = *c.app().authService();
  // Taking the state spends it, so the row that uses it plays a callback opened a second time.
  const std::string used = svc.BeginSignIn();
  ASSERT_TRUE(svc.TakeSignInState(used));
  struct Case {
    std::string target, location;
  };
  // The BeginSignIn calls run while the table is built, so four attempts are open side by side
  // before the first request. A missing code is reported before the state is looked at: the first
  // row has neither and gives missing_code. In the last row each + decodes to a space, and the
  // code must be trimmed to code-1.
  const Case cases[] = {
      {"/auth/callback", "/?auth=missing_code"},
      {"/auth/callback?code=%20%20&state=" + svc.BeginSignIn(), "/?auth=missing_code"},
      {"/auth/callback?code=code-1", "/?auth=invalid_state"},
      {"/auth/callback?code=code-1&state=forged", "/?auth=invalid_state"},
      {"/auth/callback?code=code-1&state=" + used, "/?auth=invalid_state"},
      {"/auth/callback?code=wrong&state=" + svc.BeginSignIn(), "/?auth=invalid_code"},
      {"/auth/callback?code=old&state=" + svc.BeginSignIn(), "/?auth=expired"},
      {"/auth/callback?code=+code-1+&state=" + svc.BeginSignIn(), "/?auth=ok"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target);
    auto rec = c.Call("GET", tc.target);
    EXPECT_EQ(rec.code(), 302);
    EXPECT_EQ(rec.sent_headers().Get("Location"), tc.location);
    EXPECT_EQ(rec.body(), "<a href=\"" + tc.location + "\">Found</a>.\n\n");
  }
  // Only the exchanges with a good state reached the auth server.
  EXPECT_EQ(auth_srv_.Requests().size(), 3u);
  EXPECT_EQ(c.JSON("GET", "/api/auth/me")["user"]["id"], "u1");
  auto batches = product_.Requests(kBatchPath);
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(EventPaths(batches), (std::vector<std::string>{"/app_start", "/login_complete"}));
  // Unlike the JSON exchange, the callback reports the login without the email address.
  EXPECT_FALSE(batches[0].json["events"][1].contains("meta"));
}

TEST_F(AuthRoutesTest, InfoInDevelopmentAndPreviewModes) {
  auth_srv_.AddUser("code-1", "u1", "ada@example.com", "Ada");
  struct Case {
    std::string name;
    std::map<std::string, std::string> extra;
    bool sign_in_first;
    // The rows are positional: after sign_in_first come four expected flags, and swapping two of
    // them would still compile.
    bool configured, required, verify_disabled, authenticated;
  };
  // Preview wins over disabled verification: with both set, verifyDisabled is false and nobody is
  // authenticated, as in the signed-out preview.
  const Case cases[] = {
      {"verification disabled", {{"VERIFY_DISABLED", "true"}}, false, true, false, true, true},
      {"preview while signed out",
       {{"TIDEWELL_AUTH_PREVIEW", "1"}},
       false,
       true,
       true,
       false,
       false},
      {"preview while signed in", {{"TIDEWELL_AUTH_PREVIEW", "1"}}, true, true, true, false, true},
      {"preview with verification disabled",
       {{"TIDEWELL_AUTH_PREVIEW", "1"}, {"VERIFY_DISABLED", "1"}},
       false,
       true,
       true,
       false,
       false},
      {"not required", {{"TIDEWELL_AUTH_REQUIRED", "no"}}, false, true, false, false, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto vars = Configured();
    vars["VENTREL_URL"] = "http://127.0.0.1:1";  // nobody there; telemetry is not looked at
    for (const auto& [k, v] : tc.extra) vars[k] = v;
    auth::ScopedAuthEnv env(vars);
    (void)::unlink(SessionPath().c_str());
    // The session file was removed just above, so a sign-in from an earlier row is not picked up
    // by this App.
    RouteCaller c = NewCaller();
    // Nobody listens at the telemetry address here, and the sign-in has to succeed all the same.
    if (tc.sign_in_first) c.JSON("POST", "/api/auth/exchange", Exchange(c, "code-1"));
    auto info = c.JSON("GET", "/api/auth/info");
    EXPECT_EQ(info["configured"], tc.configured);
    EXPECT_EQ(info["required"], tc.required);
    EXPECT_EQ(info["verifyDisabled"], tc.verify_disabled);
    EXPECT_EQ(info["authenticated"], tc.authenticated);
  }

  // With verification disabled the development user is signed in and an
  // exchange calls no server.
  auto vars = Configured();
  vars["VERIFY_DISABLED"] = "true";
  vars["VENTREL_URL"] = "http://127.0.0.1:1";
  auth::ScopedAuthEnv env(vars);
  RouteCaller c = NewCaller();
  // The signed-in preview row did a real exchange, so the count is compared with this mark and not
  // with zero.
  size_t calls = auth_srv_.Requests().size();
  EXPECT_EQ(c.JSON("GET", "/api/auth/me")["user"]["id"], "dev-user");
  // The body has no state and its code was not registered; neither stops the exchange in this
  // mode.
  auto user = c.JSON("POST", "/api/auth/exchange", R"({"code":"anything"})")["user"];
  EXPECT_EQ(user["id"], "dev-user");
  EXPECT_EQ(user["displayName"], "Developer");
  EXPECT_EQ(auth_srv_.Requests().size(), calls);
}

// After a change of key the saved session counts as signed out and its file is deleted, instead of
// staying behind unusable.
TEST_F(AuthRoutesTest, SessionUnderAnotherKeyIsDropped) {
  auth_srv_.AddUser("code-1", "u1", "ada@example.com", "Ada");
  {
    auto vars = Configured();
    vars["AUTH_APP_SESSION_SECRET"] = "old-key";
    auth::ScopedAuthEnv env(vars);
    RouteCaller c = NewCaller();
    c.JSON("POST", "/api/auth/exchange", Exchange(c, "code-1"));
    // Without this check the test could pass for the wrong reason, since a file that was not
    // written is also absent at the end.
    ASSERT_TRUE(core::PathExists(SessionPath()));
  }
  auth::ScopedAuthEnv env(Configured());
  RouteCaller c = NewCaller();
  EXPECT_EQ(jsonutil::Marshal(c.JSON("GET", "/api/auth/me")), R"({"user":null})");
  EXPECT_FALSE(core::PathExists(SessionPath()));
}

// A restart with a saved session reports as u1 from its start event on, where a signed-out start
// reports as desktop-anonymous.
TEST_F(AuthRoutesTest, SignedInStartUsesTheUserAsVisitor) {
  auth_srv_.AddUser("code-1", "u1", "ada@example.com", "Ada");
  auth::ScopedAuthEnv env(Configured());
  {
    RouteCaller c = NewCaller();
    c.JSON("POST", "/api/auth/exchange", Exchange(c, "code-1"));
  }
  RouteCaller c = NewCaller();
  ASSERT_TRUE(c.app().telemetryClient());
  EXPECT_EQ(c.app().telemetryClient()->visitorID(), "u1");
  // No sign-in happens in this App, so its start event is still queued until this flush sends it.
  ASSERT_TRUE(c.app().telemetryClient()->Flush(core::Context::Background()));
  auto batches = product_.Requests(kBatchPath);
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(EventPaths({batches[1]}), std::vector<std::string>{"/app_start"});  // one per App
}

TEST_F(AuthRoutesTest, BugReportsAndWorkspaceEvents) {
  auth::ScopedAuthEnv env(Configured());
  RouteCaller c = NewCaller();
  auto ctx = core::Context::Background();

  // Valid JSON of the wrong shape, such as an array or a string for meta, gets the same answer as
  // broken JSON.
  EXPECT_EQ(c.JSON("POST", "/api/bug-report", "[1]", 400)["error"], "invalid json");
  EXPECT_EQ(c.JSON("POST", "/api/bug-report", R"({"body":"x","meta":"panel"})", 400)["error"],
            "invalid json");
  EXPECT_EQ(c.JSON("POST", "/api/bug-report", R"({"title":"t","body":"  \n"})", 400)["error"],
            "body required");
  EXPECT_TRUE(product_.Requests(kReportPath).empty());

  EXPECT_EQ(jsonutil::Marshal(c.JSON(
                "POST", "/api/bug-report",
                R"({"title":"Broken","body":"see SESSION_SECRET=abc","meta":{"panel":"chat"}})")),
            R"({"ok":"true"})");
  auto reports = product_.Requests(kReportPath);
  ASSERT_EQ(reports.size(), 1u);
  // The raw text is compared, so the order of the fields counts too. The value after
  // SESSION_SECRET= is masked before the report leaves the app.
  EXPECT_EQ(reports[0].body,
            R"({"title":"Broken","body":"see SESSION_SECRET= ••••","meta":{"panel":"chat"}})");
  EXPECT_EQ(reports[0].authorization, "");  // nobody signed in

  product_.SetStatus(kReportPath, 500);
  EXPECT_EQ(c.JSON("POST", "/api/bug-report", R"({"body":"again"})", 502)["error"],
            "bug report: 500 Internal Server Error");

  std::string ws = dir_.Mkdir("project");
  c.JSON("POST", "/api/workspace", jsonutil::Marshal(jsonutil::Object().Put("path", ws).Build()));

  ASSERT_TRUE(c.app().telemetryClient()->Flush(ctx));
  auto batches = product_.Requests(kBatchPath);
  ASSERT_EQ(batches.size(), 1u);
  // Two reports were forwarded but only one event is listed: the one answered with 500 does not
  // count as sent.
  EXPECT_EQ(EventPaths(batches),
            (std::vector<std::string>{"/app_start", "/bug_report_sent", "/workspace_opened"}));
  const auto& events = batches[0].json["events"];
  EXPECT_EQ(jsonutil::Marshal(events[1]["meta"]), R"({"title":"Broken"})");
  EXPECT_EQ(jsonutil::Marshal(events[2]["meta"]), R"({"isBroad":false})");
}

// The requests in the table carry no node token. The sign-in routes must still give their own
// answers, while the bug report route is stopped by the token check.
TEST_F(AuthRoutesTest, SignInPathsPassTheNodeTokenCheck) {
  auth::ScopedAuthEnv env(Configured());
  dir_.Write("appdir/config.json", R"({"nodeToken":"node-secret"})", 0600);
  RouteCaller c = NewCaller();
  struct Case {
    std::string method, target, body;
    int want;
  };
  const Case cases[] = {
      {"GET", "/api/auth/info", "", 200},
      {"GET", "/api/auth/me", "", 200},
      {"POST", "/api/auth/exchange", R"({"code":"x"})", 401},  // the exchange's own answer
      {"POST", "/api/auth/logout", "", 200},
      {"GET", "/auth/callback", "", 302},
      {"POST", "/api/bug-report", R"({"body":"b"})", 401},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target);
    auto rec = c.Call(tc.method, tc.target, tc.body);
    EXPECT_EQ(rec.code(), tc.want) << rec.body();
    // Two rows expect 401, so the status does not tell who refused; this body shows that it was
    // the token check.
    if (tc.target == "/api/bug-report") {
      EXPECT_EQ(rec.body(), "{\"error\":\"invalid or missing node token\"}\n");
    }
  }
  EXPECT_TRUE(product_.Requests(kReportPath).empty());
  c.SetHeader("X-Tidewell-Node-Token", "node-secret");
  EXPECT_EQ(c.Call("POST", "/api/bug-report", R"({"body":"b"})").code(), 200);
}

}  // namespace
}  // namespace quendaldesktop
