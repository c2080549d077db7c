/*
 * Checks the node-token rule at three levels: table tests call the token and path helpers
 * directly, two tests send built requests through the application's whole router into a recorder,
 * and the last runs a real server with a client under a second user id. The config.json in a
 * temporary folder decides whether a token is set, so it is written before the app is made on that
 * folder. The page-key tests load the page first to obtain the cookie, then replay it from
 * different peers.
 */
#include "internal/quendaldesktop/nodeapi.h"

#include <gtest/gtest.h>

#include "internal/quendaldesktop/app_window.h"
#include "internal/quendaldesktop/cli/cli.h"
#include "internal/quendaldesktop/config/file_store.h"
#include "internal/shared/httptest/httptest.h"
#include "internal/shared/testutil/testutil.h"

namespace quendaldesktop {
namespace {

// The scheme matches in either case and both ends are trimmed: the second row becomes "bearer
// abc", dropping seven characters leaves "  abc", and a second trim gives "abc". Another scheme,
// or a bare "BEARER", falls through to the header.
TEST(NodeAPI, TokenFromRequest) {
  struct Case {
    std::string auth, header, want;
  } cases[] = {
      {"Bearer abc", "", "abc"},
      {"  bearer   abc  ", "", "abc"},
      {"BEARER ", "hdr", "hdr"},  // trimmed to "BEARER": not the Bearer form
      {"Basic xyz", " hdr ", "hdr"},
      {"", "hdr", "hdr"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    auto req = httpserver::NewRequest("GET", "/api/config");
    // An empty field means the header is not sent at all, rather than sent empty.
    if (!c.auth.empty()) req.mutable_headers().Set("Authorization", c.auth);
    if (!c.header.empty()) req.mutable_headers().Set("X-Tidewell-Node-Token", c.header);
    EXPECT_EQ(nodeTokenFromRequest(req), c.want) << c.auth << "|" << c.header;
  }
}

// A path needs the token when either its raw or its cleaned form is under /api/. So
// "/assets/../api/config" is caught by its cleaned form, and "/api/../assets/x" by its raw one
// although it cleans to "/assets/x". Public paths match exactly, which is why the trailing slash
// in "/api/auth/me/" makes the token required.
TEST(NodeAPI, WhichPathsNeedTheToken) {
  struct Case {
    std::string path;
    bool required;
  } cases[] = {
      {"/api/config", true},
      {"/api/auth/me", false},
      {"/api/auth/me/", true},
      {"/health", false},
      {"/auth/callback", false},
      {"/assets/index.js", false},
      {"/", false},
      {"/some/view", false},
      {"//api/config", true},
      {"/assets/../api/config", true},
      {"/./api/config", true},
      {"/api/../assets/x", true},
  };
  for (const auto& c : cases) EXPECT_EQ(nodeTokenRequired(c.path), c.required) << c.path;
}

TEST(NodeAPI, MiddlewareThroughTheRouteTable) {
  testutil::TempDir dir;
  dir.Write("appdir/config.json", R"({"nodeToken":"secret-token-123"})", 0600);
  auto app = NewAppWindow(dir.Sub("appdir"), "", false);
  auto router = *app->Router();
  // No cookie is added here, so the page key cannot let a request in and only the token counts.
  auto call = [&](const std::string& method, const std::string& target,
                  std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto req = httpserver::NewLocalRequest(method, target);
    for (auto& [k, v] : headers) req.mutable_headers().Set(k, v);
    httptest::Recorder rec;
    router.ServeHTTP(rec, req);
    return rec;
  };
  auto denied = call("GET", "/api/config");
  EXPECT_EQ(denied.code(), 401);
  EXPECT_EQ(denied.body(), "{\"error\":\"invalid or missing node token\"}\n");
  EXPECT_EQ(denied.sent_headers().Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(call("GET", "/api/config", {{"X-Tidewell-Node-Token", "wrong"}}).code(), 401);
  // Only the token check matters here, so whatever else the handler answers is accepted.
  EXPECT_NE(call("GET", "/api/config", {{"Authorization", "Bearer secret-token-123"}}).code(), 401);
  EXPECT_NE(call("GET", "/api/config", {{"X-Tidewell-Node-Token", "secret-token-123"}}).code(),
            401);
  EXPECT_EQ(call("GET", "/health").code(), 200);
  EXPECT_NE(call("GET", "/api/auth/me").code(), 401);
  EXPECT_EQ(call("GET", "/assets/app.js").code(), 200);
  // The check comes before the missing route is reported, so a caller without the token gets 401
  // and not a 404.
  EXPECT_EQ(call("GET", "/api/no-route").code(), 401);
  // Forms that the router would still match must not skip the check.
  EXPECT_EQ(call("GET", "//api/sessions/x").code(), 401);
  EXPECT_EQ(call("GET", "/api/auth/me/").code(), 401);
  // Taken literally this path does not start with /api/ and would need no token; it must be
  // treated as /api/config.
  EXPECT_EQ(call("GET", "/api%2Fconfig").code(), 401);

  // Unreadable settings: 500.
  dir.Write("appdir2/config.json", "{broken", 0600);
  // Settings that cannot be read must not count as "no token set", which would open the API. The
  // middleware answers 500 before it compares anything.
  auto app2 = NewAppWindow(dir.Sub("appdir2"), "", false);
  auto router2 = *app2->Router();
  auto req = httpserver::NewLocalRequest("GET", "/api/config");
  httptest::Recorder rec;
  router2.ServeHTTP(rec, req);
  EXPECT_EQ(rec.code(), 500);
  EXPECT_EQ(rec.body(), "{\"error\":\"config unavailable\"}\n");
}

// The page cannot send the node token: a page loaded over loopback gets the
// page key as a cookie, and its API calls pass with it; other peers and
// other keys still need the token.
TEST(NodeAPI, PageKeyCookieLetsTheLocalPageIn) {
  testutil::TempDir dir;
  dir.Write("appdir/config.json", R"({"nodeToken":"secret-token-123"})", 0600);
  auto app = NewAppWindow(dir.Sub("appdir"), "", false);
  auto router = *app->Router();
  // The peer and the local port are set by hand because both decide the outcome: the peer must be
  // loopback, and the port is part of the cookie's name.
  auto call = [&](const std::string& target, const std::string& peer, const std::string& cookie) {
    httpserver::Request::Init init;
    init.method = "GET";
    init.target = target;
    init.remote_addr = peer;
    init.local_port = 8090;
    init.headers.Set("Host", "127.0.0.1:8090");
    if (!cookie.empty()) init.headers.Set("Cookie", cookie);
    auto req = *httpserver::Request::Make(std::move(init));
    httptest::Recorder rec;
    router.ServeHTTP(rec, req);
    return rec;
  };

  auto page = call("/", "127.0.0.1:5000", "");
  std::string set = page.sent_headers().Get("Set-Cookie");
  ASSERT_TRUE(set.starts_with(pageKeyCookieName(8090) + "=")) << set;
  EXPECT_NE(set.find("; HttpOnly; SameSite=Strict"), std::string::npos);
  // Cut at the first semicolon, this is the name=value pair that a browser sends back, without the
  // attributes.
  std::string cookie = set.substr(0, set.find(';'));
  std::string key = cookie.substr(cookie.find('=') + 1);
  // 32 random bytes in hexadecimal make 64 characters.
  EXPECT_EQ(key.size(), 64u);

  // The row of zeros has the real key's length, so it gets past the size check and fails on the
  // bytes themselves. The row for port 9000 carries the right key under another port's name, where
  // it is not looked for. The last row has the right cookie but a remote peer.
  struct Case {
    std::string peer, cookie;
    int code;  // 0: anything but 401
  } cases[] = {
      {"127.0.0.1:5000", "theme=dark; " + cookie, 0},
      {"[::1]:5000", cookie, 0},
      {"127.0.0.1:5000", "", 401},
      {"127.0.0.1:5000", pageKeyCookieName(8090) + "=" + std::string(64, '0'), 401},
      {"127.0.0.1:5000", pageKeyCookieName(9000) + "=" + key, 401},
      {"192.168.1.20:5000", cookie, 401},
  };
  for (const auto& c : cases) {
    int got = call("/api/config", c.peer, c.cookie).code();
    if (c.code == 0) {
      EXPECT_NE(got, 401) << c.peer << " " << c.cookie;
    } else {
      EXPECT_EQ(got, c.code) << c.peer << " " << c.cookie;
    }
  }
  // Remote peers, the API and the front-end files get no key.
  EXPECT_EQ(call("/", "192.168.1.20:5000", "").sent_headers().Get("Set-Cookie"), "");
  EXPECT_EQ(call("/assets/app.js", "127.0.0.1:5000", "").sent_headers().Get("Set-Cookie"), "");
  // This path is public and passes without a token, yet it is no page, so it must not hand out the
  // key.
  EXPECT_EQ(call("/api/node/info", "127.0.0.1:5000", "").sent_headers().Get("Set-Cookie"), "");
}

// Another user of the machine on the loopback port: no page, no page key,
// no API, unless it presents the node token. Our own page, our command-line
// client and a paired manager (the token) keep working.
TEST(NodeAPI, AnotherUserGetsNeitherThePageKeyNorTheAPI) {
  auto other = httptest::OtherUserAccount();
  if (!other) GTEST_SKIP() << "no second user id to run a client as: " << other.error().message();
  // This body differs from the token check's own message, so it shows which check refused the
  // request.
  const std::string denied = R"({"error":"connections from other users are not allowed"})"
                             "\n";
  testutil::TempDir dir;

  // Not paired: no token at all.
  {
    // Without a node token the middleware lets API requests through, so the refusals below have to
    // come from the check on the connecting user.
    auto app = NewAppWindow(dir.Sub("open"), "", false);
    httptest::Server srv(*app->Router());
    auto page = httptest::DoAsOtherUser(srv.port(), "GET", "/");
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_EQ(page->status, 401);
    EXPECT_EQ(page->headers.Get("Set-Cookie"), "");
    auto run = httptest::DoAsOtherUser(srv.port(), "POST", "/api/commands/run",
                                       {"Content-Type: application/json"}, R"({"command":"id"})");
    ASSERT_TRUE(run) << run.error().message();
    EXPECT_EQ(run->status, 401);
    EXPECT_EQ(run->body, denied);
    auto mine = httptest::Do(srv.port(), "GET", "/api/config");
    ASSERT_TRUE(mine);
    EXPECT_EQ(mine->status, 200);
  }

  // Paired: the node token is set.
  dir.Write("paired/config.json", R"({"nodeToken":"secret-token-123"})", 0600);
  auto app = NewAppWindow(dir.Sub("paired"), "", false);
  httptest::Server srv(*app->Router());
  auto page = httptest::Do(srv.port(), "GET", "/");
  ASSERT_TRUE(page);
  std::string set = page->headers.Get("Set-Cookie");
  ASSERT_TRUE(set.starts_with(pageKeyCookieName(srv.port()) + "=")) << set;
  // A whole header line, so that the other user's client can replay our key below.
  std::string cookie = "Cookie: " + set.substr(0, set.find(';'));
  auto own_api = httptest::Do(srv.port(), "GET", "/api/config", cookie + "\r\n");
  ASSERT_TRUE(own_api);
  EXPECT_EQ(own_api->status, 200);

  // A copied page key is worthless to another user because the socket's owner is checked as well;
  // the node token works for whoever presents it.
  struct Case {
    std::string name;
    std::vector<std::string> headers;
    int status;
  } cases[] = {
      {"nothing", {}, 401},
      {"our page key", {cookie}, 401},
      {"wrong token", {"X-Tidewell-Node-Token: nope"}, 401},
      {"the node token", {"X-Tidewell-Node-Token: secret-token-123"}, 200},
      {"the node token as bearer", {"Authorization: Bearer secret-token-123"}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto resp = httptest::DoAsOtherUser(srv.port(), "GET", "/api/config", c.headers);
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->status, c.status) << resp->body;
    // Even a request let in by the token is given no page key.
    EXPECT_EQ(resp->headers.Get("Set-Cookie"), "");
  }

  // The command-line client presents the token from the settings.
  testutil::ScopedEnv url("ZORVAK_TIDEWELL_URL", srv.url());
  std::vector<std::string> pargs = {"qd"};
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // The client gets the same settings folder as the server, which is where it finds the token; the
  // environment variable above points it at the test server's port.
  int code = cli::Run(dir.Sub("paired"), "qd", {"status"}, pargs);
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, 0) << out << err;
  EXPECT_TRUE(out.starts_with("API: " + srv.url())) << out;
}

}  // namespace
}  // namespace quendaldesktop
