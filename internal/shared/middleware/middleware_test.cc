#include "internal/shared/middleware/middleware.h"

#include <gtest/gtest.h>

#include "internal/shared/core/strings.h"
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
    bool logger_line;
  };
  const Case cases[] = {
      {"throw before status", [](ResponseWriter&, Request&) { throw std::runtime_error("boom"); },
       500, "internal server error\n", "panic: boom", false},
      {"throw after status",
       [](ResponseWriter& w, Request&) {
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
    if (c.status == 500) {
      EXPECT_EQ(w.sent_headers().Get("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

TEST(LoggerTest, LogsMethodPathAndGoDuration) {
  httpserver::Handler h = Logger([](ResponseWriter& w, Request&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  });
  Request req = httpserver::NewRequest("POST", "/api/a%20b?secret=1");
  httptest::Recorder w;
  testing::internal::CaptureStderr();
  h(w, req);
  std::string log = testing::internal::GetCapturedStderr();
  // "POST /api/a b 2.0123ms": decoded path, no query, Go duration text.
  EXPECT_TRUE(core::Contains(log, " POST /api/a b ")) << log;
  EXPECT_TRUE(core::Contains(log, "ms\n")) << log;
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
  };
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    APIGuardOptions opts;
    opts.listen_host = "192.168.1.5";
    opts.port = kPort;
    if (c.token != 0) {
      opts.has_valid_token = [](const Request& r) { return r.Header("X-Token") == "good"; };
    }
    bool reached = false;
    httpserver::Handler h = APIGuard(opts)([&](ResponseWriter& w, Request&) { reached = true; });
    Request::Init init;
    init.method = c.method;
    init.target = "/api/config";
    if (!c.host.empty()) init.headers.Set("Host", c.host);
    if (!c.origin.empty()) init.headers.Set("Origin", c.origin);
    if (c.upgrade) {
      init.headers.Set("Connection", "Upgrade");
      init.headers.Set("Upgrade", "websocket");
    }
    if (c.token == 1) init.headers.Set("X-Token", "good");
    auto made = Request::Make(std::move(init));
    ASSERT_TRUE(made);
    httptest::Recorder w;
    h(w, *made);
    EXPECT_EQ(w.code(), c.status);
    EXPECT_EQ(reached, c.status == 200);
    if (c.status == 403) {
      EXPECT_EQ(w.body(), "{\"error\":\"" + c.error + "\"}\n");
      EXPECT_EQ(w.sent_headers().Get("Content-Type"), "application/json; charset=utf-8");
    }
  }
}

TEST(APIGuardTest, GuardsARealServerOnItsOwnPort) {
  httpserver::Router r = httpserver::NewRouter();
  r.Use(Recover);
  r.Use(APIGuard({}));
  r.Get("/api/config", [](ResponseWriter& w, Request&) { (void)w.Write("config"); });
  r.Post("/api/config", [](ResponseWriter& w, Request&) { (void)w.Write("saved"); });
  httptest::Server srv(r);
  std::string own = "http://" + srv.host();

  auto ok = httptest::Do(srv.port(), "GET", "/api/config");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body, "config");
  auto rebound = httptest::Do(srv.port(), "GET", "/api/config", "Host: evil.example\r\n");
  ASSERT_TRUE(rebound);
  EXPECT_EQ(rebound->status, 403);
  EXPECT_EQ(rebound->body, "{\"error\":\"host not allowed\"}\n");
  auto same = httptest::Do(srv.port(), "POST", "/api/config", "Origin: " + own + "\r\n", "{}");
  ASSERT_TRUE(same);
  EXPECT_EQ(same->body, "saved");
  auto cross =
      httptest::Do(srv.port(), "POST", "/api/config", "Origin: http://evil.example\r\n", "{}");
  ASSERT_TRUE(cross);
  EXPECT_EQ(cross->status, 403);
  EXPECT_EQ(cross->body, "{\"error\":\"cross-origin request not allowed\"}\n");
}

}  // namespace
}  // namespace middleware
