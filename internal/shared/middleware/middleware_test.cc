/*
 * Runs the middleware against an in-memory recorder and, for the guard, against a listening server
 * too. The recorder tests build a request, pass it through the wrapped handler and then look at
 * the status and body, or at the log captured from stderr. The guard's table sets the peer, its
 * user, Host, Origin and token separately, so that one rule can be tried at a time. The server
 * tests repeat the main cases over real connections, where the port and the client's user are no
 * longer supplied by the test.
 */
#include "internal/shared/middleware/middleware.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "internal/shared/core/strings.h"
#include "internal/shared/core/timefmt.h"
#include "internal/shared/httpserver/router.h"
#include "internal/shared/httptest/httptest.h"

namespace middleware {
namespace {

using httpserver::Request;
using httpserver::ResponseWriter;

TEST(RecoverTest, ExceptionBecomes500AndSkipsTheLoggerLine) {
  struct Case {
    std::string name;
    httpserver::Handler handler;
    int status;
    std::string body;
    std::string log;  // expected in the log
    // Whether Logger's own "GET /x/y " line is expected; it is missing whenever the handler
    // throws.
    bool logger_line;
  };
  // The thrown 42 is not a std::exception and has no what() text, so the log can only say "unknown
  // exception".
  const Case cases[] = {
      {"throw before status", [](ResponseWriter&, Request&) { throw std::runtime_error("boom"); },
       500, "internal server error\n", "panic: boom", false},
      {"throw after status",
       [](ResponseWriter& w, Request&) {
         // Sends the status before the throw, so Recover can no longer answer 500: the client
         // keeps the 200 and gets the error text after "partial ".
         w.WriteHeader(200);
         (void)w.Write("partial ");
         throw std::runtime_error("late");
       },
       200, "partial internal server error\n", "panic: late", false},
      {"throw non-exception", [](ResponseWriter&, Request&) { throw 42; }, 500,
       "internal server error\n", "panic: unknown exception", false},
      {"no throw", [](ResponseWriter& w, Request&) { (void)w.Write("fine"); }, 200, "fine",
       "GET /x/y ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Recover must be the outer one: the exception passes through Logger, which then writes
    // nothing, and is caught outside it.
    httpserver::Handler h = Recover(Logger(c.handler));
    Request req = httpserver::NewRequest("GET", "/x/y?q=1");
    httptest::Recorder w;
    testing::internal::CaptureStderr();
    h(w, req);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(w.code(), c.status);
    EXPECT_EQ(w.body(), c.body);
    EXPECT_TRUE(core::Contains(log, c.log)) << log;
    EXPECT_EQ(core::Contains(log, "GET /x/y "), c.logger_line) << log;
    // Only in these cases does Recover choose the headers; otherwise they belong to the handler.
    if (c.status == 500) {
      EXPECT_EQ(w.sent_headers().Get("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

TEST(LoggerTest, LogsMethodPathAndGoDuration) {
  httpserver::Handler h = Logger([](ResponseWriter& w, Request&) {
    // Gives the logged duration a known lower bound to test against.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  });
  Request req = httpserver::NewRequest("POST", "/api/a%20b?secret=1");
  httptest::Recorder w;
  testing::internal::CaptureStderr();
  h(w, req);
  std::string log = testing::internal::GetCapturedStderr();
  // "POST /api/a b 2.0123ms": decoded path, no query, Go duration text
  // (at least the handler's own 2 ms, however long the machine took).
  EXPECT_TRUE(core::Contains(log, " POST /api/a b ")) << log;
  ASSERT_TRUE(log.ends_with("\n")) << log;
  // Cuts the final newline, then keeps what follows the last space, which is the duration, for
  // example "2.0123ms". The path itself contains a space, so the search has to run from the end.
  std::string took = log.substr(0, log.size() - 1);
  took = took.substr(took.rfind(' ') + 1);
  auto d = core::ParseDuration(took);
  ASSERT_TRUE(d) << log;
  EXPECT_GE(*d, std::chrono::milliseconds(2)) << log;
  // Formatting the parsed value must give the same text again, which shows that the logged form is
  // the standard one and loses nothing in parsing.
  EXPECT_EQ(core::FormatDuration(*d), took);
  EXPECT_FALSE(core::Contains(log, "secret")) << log;
}

TEST(APIGuardTest, HostAndOriginRules) {
  constexpr int kPort = 8090;
  struct Case {
    std::string name;
    std::string method;
    std::string host;
    std::string origin;
    bool upgrade;
    int token;  // 0: none configured, 1: valid token sent, -1: token configured, not sent
    int status;
    std::string error;
    // Rows that name no peer come from loopback and our own user, so they get past the user check
    // and test only Host, Origin and token.
    std::string peer = "127.0.0.1:5000";
    // An empty value means that the user could not be found out. It never equals the owner's id,
    // so the guard refuses it like another user.
    std::optional<uint32_t> uid = static_cast<uint32_t>(geteuid());  // of the peer's socket
  };
  // Any id but ours will do, and no such account has to exist, because the request is simply told
  // this number.
  const uint32_t other = static_cast<uint32_t>(geteuid()) + 1;
  const Case cases[] = {
      {"loopback ip", "GET", "127.0.0.1:8090", "", false, 0, 200, ""},
      {"localhost", "POST", "localhost:8090", "", false, 0, 200, ""},
      {"localhost upper case", "GET", "LOCALHOST:8090", "", false, 0, 200, ""},
      {"ipv6 loopback", "DELETE", "[::1]:8090", "", false, 0, 200, ""},
      {"listen host", "POST", "192.168.1.5:8090", "", false, 0, 200, ""},
      {"foreign host", "GET", "evil.example:8090", "", false, 0, 403, kErrForbiddenHost},
      {"rebound name", "GET", "attacker.test", "", false, 0, 403, kErrForbiddenHost},
      {"other port", "GET", "127.0.0.1:9999", "", false, 0, 403, kErrForbiddenHost},
      {"no port", "GET", "127.0.0.1", "", false, 0, 403, kErrForbiddenHost},
      {"empty host", "GET", "", "", false, 0, 403, kErrForbiddenHost},
      {"same origin post", "POST", "127.0.0.1:8090", "http://127.0.0.1:8090", false, 0, 200, ""},
      {"foreign origin post", "POST", "127.0.0.1:8090", "http://evil.example", false, 0, 403,
       kErrForbiddenOrigin},
      {"other loopback name", "POST", "127.0.0.1:8090", "http://localhost:8090", false, 0, 403,
       kErrForbiddenOrigin},
      {"other port origin", "PUT", "127.0.0.1:8090", "http://127.0.0.1:3000", false, 0, 403,
       kErrForbiddenOrigin},
      {"https origin", "POST", "127.0.0.1:8090", "https://127.0.0.1:8090", false, 0, 403,
       kErrForbiddenOrigin},
      {"null origin", "POST", "127.0.0.1:8090", "null", false, 0, 403, kErrForbiddenOrigin},
      {"foreign origin get", "GET", "127.0.0.1:8090", "http://evil.example", false, 0, 200, ""},
      {"foreign origin options", "OPTIONS", "127.0.0.1:8090", "http://evil.example", false, 0, 200,
       ""},
      {"foreign origin upgrade", "GET", "127.0.0.1:8090", "http://evil.example", true, 0, 403,
       kErrForbiddenOrigin},
      {"same origin upgrade", "GET", "localhost:8090", "http://localhost:8090", true, 0, 200, ""},
      {"token passes foreign host", "POST", "node.lan:8090", "http://evil.example", false, 1, 200,
       ""},
      {"configured token not sent", "GET", "node.lan:8090", "", false, -1, 403, kErrForbiddenHost},
      // Who is on the other end of the connection.
      {"other user", "GET", "127.0.0.1:8090", "", false, 0, 401, kErrOtherUser, "127.0.0.1:5000",
       other},
      {"other user over ipv6", "POST", "[::1]:8090", "", false, -1, 401, kErrOtherUser,
       "[::1]:5000", other},
      {"unknown user", "GET", "127.0.0.1:8090", "", false, 0, 401, kErrOtherUser, "127.0.0.1:5000",
       std::nullopt},
      {"other user with the token", "POST", "127.0.0.1:8090", "", false, 1, 200, "",
       "127.0.0.1:5000", other},
      {"remote without a token configured", "GET", "192.168.1.5:8090", "", false, 0, 401,
       kErrRemoteNeedsToken, "192.168.1.9:5000", std::nullopt},
      {"remote posing as loopback", "POST", "127.0.0.1:8090", "", false, 0, 401,
       kErrRemoteNeedsToken, "192.168.1.9:5000", std::nullopt},
      {"remote, token configured, not sent", "GET", "192.168.1.5:8090", "", false, -1, 200, "",
       "192.168.1.9:5000", std::nullopt},
      {"remote with the token", "POST", "192.168.1.5:8090", "", false, 1, 200, "",
       "192.168.1.9:5000", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    APIGuardOptions opts;
    opts.listen_host = "192.168.1.5";
    opts.port = kPort;
    // With 0 both functions stay unset, which the guard takes as no token configured. The values 1
    // and -1 share this setup and differ only in whether the header is sent below.
    if (c.token != 0) {
      opts.has_valid_token = [](const Request& r) { return r.Header("X-Token") == "good"; };
      opts.token_configured = [] { return true; };
    }
    // Shows whether the guard called the inner handler. That handler writes nothing and the
    // recorder still reports 200, so the status alone would not prove it.
    bool reached = false;
    httpserver::Handler h = APIGuard(opts)([&](ResponseWriter& w, Request&) { reached = true; });
    Request::Init init;
    init.method = c.method;
    init.target = "/api/config";
    init.remote_addr = c.peer;
    init.peer_uid = [uid = c.uid] { return uid; };
    // An empty string in the table means that the header is absent, not that it is sent blank.
    if (!c.host.empty()) init.headers.Set("Host", c.host);
    if (!c.origin.empty()) init.headers.Set("Origin", c.origin);
    // The guard looks for "websocket" in the Upgrade header; Connection is set as well, as in a
    // real handshake.
    if (c.upgrade) {
      init.headers.Set("Connection", "Upgrade");
      init.headers.Set("Upgrade", "websocket");
    }
    if (c.token == 1) init.headers.Set("X-Token", "good");
    // Make can fail, so the result is asserted before it is dereferenced.
    auto made = Request::Make(std::move(init));
    ASSERT_TRUE(made);
    httptest::Recorder w;
    h(w, *made);
    EXPECT_EQ(w.code(), c.status);
    EXPECT_EQ(reached, c.status == 200);
    if (c.status != 200) {
      EXPECT_EQ(w.body(), "{\"error\":\"" + c.error + "\"}\n");
      EXPECT_EQ(w.sent_headers().Get("Content-Type"), "application/json; charset=utf-8");
    }
  }
}

TEST(APIGuardTest, GuardsARealServerOnItsOwnPort) {
  httpserver::Router r = httpserver::NewRouter();
  r.Use(Recover);
  // With default options the port is 0, so the guard compares Host with the port the request
  // arrived on, and with no listen host only the loopback names are accepted.
  r.Use(APIGuard({}));
  r.Get("/api/config", [](ResponseWriter& w, Request&) { (void)w.Write("config"); });
  r.Post("/api/config", [](ResponseWriter& w, Request&) { (void)w.Write("saved"); });
  httptest::Server srv(r);
  // The origin has to include the port: without one it would read as port 80 and not match the
  // Host header.
  std::string own = "http://" + srv.host();

  auto ok = httptest::Do(srv.port(), "GET", "/api/config");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body, "config");
  // The client is still our own user over loopback, so this 403 comes from the Host name and not
  // from the user check.
  auto rebound = httptest::Do(srv.port(), "GET", "/api/config", "Host: evil.example\r\n");
  ASSERT_TRUE(rebound);
  EXPECT_EQ(rebound->status, 403);
  EXPECT_EQ(rebound->body, "{\"error\":\"host not allowed\"}\n");
  auto same = httptest::Do(srv.port(), "POST", "/api/config", "Origin: " + own + "\r\n", "{}");
  ASSERT_TRUE(same);
  EXPECT_EQ(same->body, "saved");
  // Differs from the accepted POST above only in its Origin, so that header alone causes the
  // refusal.
  auto cross =
      httptest::Do(srv.port(), "POST", "/api/config", "Origin: http://evil.example\r\n", "{}");
  ASSERT_TRUE(cross);
  EXPECT_EQ(cross->status, 403);
  EXPECT_EQ(cross->body, "{\"error\":\"cross-origin request not allowed\"}\n");
}

// Another user of the machine reaches the port over loopback: refused
// unless it presents the node token; our own user is served.
TEST(APIGuardTest, ClientsOfAnotherUserNeedTheToken) {
  auto other = httptest::OtherUserAccount();
  // Our own user is let in, so this refusal needs a client running under a second id; where none
  // can be had the test is skipped, not failed.
  if (!other) GTEST_SKIP() << "no second user id to run a client as: " << other.error().message();
  httpserver::Router r = httpserver::NewRouter();
  r.Use(Recover);
  // The owner is left unset, so the guard takes the effective user of this process, the one that
  // the plain client below also runs as.
  r.Use(APIGuard(
      {.has_valid_token = [](const Request& req) { return req.Header("X-Token") == "good"; },
       .token_configured = [] { return true; }}));
  r.Get("/", [](ResponseWriter& w, Request&) { (void)w.Write("page"); });
  r.Post("/api/commands/run", [](ResponseWriter& w, Request&) { (void)w.Write("ran"); });
  httptest::Server srv(r);

  // One page read with GET and one call that changes state: the user check comes before the method
  // matters, so both must give the same answers.
  for (std::string target : {"/", "/api/commands/run"}) {
    SCOPED_TRACE(target);
    std::string method = target == "/" ? "GET" : "POST";
    auto theirs = httptest::DoAsOtherUser(srv.port(), method, target);
    ASSERT_TRUE(theirs) << theirs.error().message();
    EXPECT_EQ(theirs->status, 401);
    // Doubled braces are fmt's way to write a literal one, so the text is {"error":"..."} and a
    // newline.
    EXPECT_EQ(theirs->body, fmt::format("{{\"error\":\"{}\"}}\n", kErrOtherUser));
    // A refused client does not keep its connection.
    EXPECT_EQ(theirs->headers.Get("Connection"), "close");
    // The token is looked at before the client's user, so the same foreign user now gets through.
    auto with_token = httptest::DoAsOtherUser(srv.port(), method, target, {"X-Token: good"});
    ASSERT_TRUE(with_token) << with_token.error().message();
    EXPECT_EQ(with_token->status, 200);
    // Sends no token although one is configured: over loopback our own user does not need it.
    auto mine = httptest::Do(srv.port(), method, target);
    ASSERT_TRUE(mine);
    EXPECT_EQ(mine->status, 200);
  }
}

}  // namespace
}  // namespace middleware
