/*
 * Runs requests through real Router objects and compares the recorded status and body, or the
 * order in which middleware ran. The handlers answer with their own name and parameters, so the
 * body shows which route was chosen. Expected results depend on the order in which routes and
 * middleware are registered, so a new line in a setup can change existing cases.
 */
#include "internal/shared/httpserver/router.h"

#include <gtest/gtest.h>

#include "internal/shared/httptest/httptest.h"

namespace httpserver {
namespace {

// Each handler answers its name and the parameters it saw.
Handler Named(std::string name) {
  // The name is captured by copy because the handler outlives this call. Parameters come from a
  // sorted map, so "changeId" is printed before "id" whatever their place in the pattern.
  return [name](ResponseWriter& w, Request& r) {
    std::string out = name;
    for (const auto& [k, v] : r.params()) out += " " + k + "=" + v;
    (void)w.Write(out);
  };
}

// The order matters: "sources" must precede "{id}", and the "/" prefix must come last because it
// takes every GET path that reaches it.
Router TableRouter() {
  Router r = NewRouter();
  r.Get("/health", HealthOK);
  r.Get("/api/config", Named("get-config"));
  r.Post("/api/config", Named("post-config"));
  r.Get("/api/packages/sources", Named("sources"));
  r.Get("/api/packages/{id}", Named("package"));
  r.Get("/api/sessions/{id}/docs", Named("docs"));
  r.Get("/api/sessions/{id}", Named("session"));
  r.Delete("/api/sessions/{id}/changes/{changeId}", Named("change"));
  r.Get("/api/broken/{}", Named("broken"));
  r.HandlePrefix("GET", "/files/", Named("files"));
  r.HandlePrefix("GET", "/", Named("spa"));
  return r;
}

TEST(RouterTest, MatchesInRegistrationOrder) {
  struct Case {
    std::string method;
    std::string target;
    int status;
    std::string body;
  };
  // Slashes explain the odd rows. "/api/config//" loses one slash, still differs from
  // "/api/config" and falls to the "/" prefix, which exists for GET alone, so POST gets 404.
  // "//api/sessions/x" matches because splitting drops leading slashes, while "//api/config" is
  // compared whole and does not. "/api/sessions//docs" keeps its empty middle segment, so id is
  // "".
  const Case cases[] = {
      {"GET", "/health", 200, "ok"},
      {"GET", "/api/config", 200, "get-config"},
      {"get", "/api/config", 200, "get-config"},
      {"POST", "/api/config", 200, "post-config"},
      // One trailing slash is removed, no more.
      {"GET", "/api/config/", 200, "get-config"},
      {"GET", "/api/config//", 200, "spa"},
      {"POST", "/api/config//", 404, "404 page not found\n"},
      // No HEAD, PUT or 405 handling: other methods find nothing.
      {"HEAD", "/health", 404, "404 page not found\n"},
      {"PUT", "/api/config", 404, "404 page not found\n"},
      {"POST", "/nothing", 404, "404 page not found\n"},
      // The literal route registered first wins over the parameter route.
      {"GET", "/api/packages/sources", 200, "sources"},
      {"GET", "/api/packages/abc", 200, "package id=abc"},
      {"GET", "/api/packages/a%20b", 200, "package id=a b"},
      // A decoded %2F splits the segment.
      {"GET", "/api/packages/a%2Fb", 200, "spa"},
      {"GET", "/api/sessions//docs", 200, "docs id="},
      {"GET", "//api/sessions/x", 200, "session id=x"},
      {"GET", "//api/config", 200, "spa"},
      {"DELETE", "/api/sessions/s1/changes/c2", 200, "change changeId=c2 id=s1"},
      {"DELETE", "/api/sessions/s1/changes", 404, "404 page not found\n"},
      {"GET", "/api/broken/x", 200, "spa"},
      {"GET", "/API/config", 200, "spa"},
      {"GET", "/", 200, "spa"},
      {"GET", "/files", 200, "files"},
      {"GET", "/files/a/b.txt", 200, "files"},
      {"GET", "/filesystem", 200, "spa"},
      {"GET", "/api/config?x=1", 200, "get-config"},
  };
  Router router = TableRouter();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    // Each case gets its own request, because a parameter match stores its values in it.
    Request req = NewRequest(c.method, c.target);
    httptest::Recorder w;
    router.ServeHTTP(w, req);
    EXPECT_EQ(w.code(), c.status);
    EXPECT_EQ(w.body(), c.body);
    if (c.status == 404) {
      EXPECT_EQ(w.sent_headers().Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(w.sent_headers().Get("X-Content-Type-Options"), "nosniff");
    }
  }
}

TEST(RouterTest, ParamOfUnknownNameIsEmpty) {
  Router router = NewRouter();
  std::string id, other;
  router.Get("/a/{id}", [&](ResponseWriter& w, Request& r) {
    id = Param(r, "id");
    other = Param(r, "other");
  });
  // The target is split at "?" before decoding, so the escaped "%3F" stays in the path and reaches
  // the parameter as "x?y".
  Request req = NewRequest("GET", "/a/x%3Fy");
  httptest::Recorder w;
  router.ServeHTTP(w, req);
  EXPECT_EQ(id, "x?y");
  EXPECT_EQ(other, "");
}

TEST(RouterTest, MiddlewareWrapsRoutesRegisteredAfterUseOutermostFirst) {
  std::vector<std::string> trace;
  // Each middleware records its name before and after calling next, so the trace shows nesting as
  // well as order. The inner handler copies name and next, which would otherwise be gone by the
  // time a request runs; trace is held by reference and must outlive the router.
  auto mark = [&trace](std::string name) -> Middleware {
    return [&trace, name](Handler next) -> Handler {
      return [&trace, name, next](ResponseWriter& w, Request& r) {
        trace.push_back(name + ">");
        next(w, r);
        trace.push_back("<" + name);
      };
    };
  };
  Router router = NewRouter();
  router.Use(mark("m1"));
  // Registered between the two Use calls, so it is wrapped by m1 but never by m2.
  router.Get("/early", [&](ResponseWriter&, Request&) { trace.push_back("early"); });
  router.Use(mark("m2"));
  router.HandleFuncWith("GET", "/late", [&](ResponseWriter&, Request&) { trace.push_back("late"); },
                        {mark("own")});
  router.HandlePrefixWith("POST", "/p", [&](ResponseWriter&, Request&) { trace.push_back("p"); },
                          {mark("pown")});

  struct Case {
    std::string method, target;
    std::vector<std::string> want;
  };
  // A route's own middleware sits inside the router's, and the closing marks unwind in reverse.
  const Case cases[] = {
      {"GET", "/early", {"m1>", "early", "<m1"}},
      {"GET", "/late", {"m1>", "m2>", "own>", "late", "<own", "<m2", "<m1"}},
      {"POST", "/p/x", {"m1>", "m2>", "pown>", "p", "<pown", "<m2", "<m1"}},
      // No route: the 404 runs without any middleware.
      {"GET", "/none", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // The chains were composed at registration, so clearing the trace is all that is needed
    // between cases.
    trace.clear();
    Request req = NewRequest(c.method, c.target);
    httptest::Recorder w;
    router.ServeHTTP(w, req);
    EXPECT_EQ(trace, c.want);
  }
}

TEST(RouterTest, JoinAndSplitPaths) {
  EXPECT_EQ(JoinPaths("", ""), "/");
  EXPECT_EQ(JoinPaths("", "/"), "/");
  EXPECT_EQ(JoinPaths("", "api/x/"), "/api/x/");
  EXPECT_EQ(JoinPaths("/v1/", "/x"), "/v1/x");
  EXPECT_EQ(JoinPaths("/v1", ""), "/v1");
  EXPECT_EQ(SplitPath("/"), std::vector<std::string>{});
  // The doubled inner slash leaves an empty segment, while the outer slashes leave none.
  EXPECT_EQ(SplitPath("//a//b/"), (std::vector<std::string>{"a", "", "b"}));
}

}  // namespace
}  // namespace httpserver
