/*
 * Tests the demo server over real loopback connections. Running starts a server on a free port
 * with Serve on its own thread, and shuts it down at the end of the test. The tests send requests
 * with httptest::Do and compare status, headers and body, check the content and pace of the event
 * stream, and check how ports are given out.
 */
#include "packages/trevox/demo/demo.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/shared/core/strings.h"
#include "internal/shared/httptest/httptest.h"

namespace demo {
namespace {

using namespace std::chrono_literals;

// Keeps one server running for the length of a scope. Its destructor also runs when an ASSERT
// returns early, so the thread is still joined.
class Running {
 public:
  Running() {
    auto s = NewServer();
    EXPECT_TRUE(s);
    server = std::move(*s);
    thread = std::thread([this] { served = server->Serve(); });
  }
  ~Running() {
    // Close must come before join, because Serve returns only once the server is closed. The
    // served status is read after the join, when the other thread can no longer be writing it.
    EXPECT_TRUE(server->Close());
    thread.join();
    EXPECT_TRUE(served);
  }
  std::unique_ptr<Server> server;
  std::thread thread;
  core::Status served;
};

TEST(Demo, Routes) {
  Running r;
  int port = r.server->port();
  EXPECT_EQ(r.server->BaseURL(), "http://127.0.0.1:" + std::to_string(port));
  struct Case {
    std::string method, path;
    int status;
    std::string type, body_has;
  } cases[] = {
      {"GET", "/", 200, "text/html; charset=utf-8", "<title>Zorvak Trevox Demo</title>"},
      {"GET", "/index.html", 404, "text/plain; charset=utf-8", "404 page not found"},
      {"GET", "/api/nope", 404, "text/plain; charset=utf-8", "404 page not found"},
      {"GET", "/health", 200, "text/plain; charset=utf-8", "ok"},
      {"POST", "/health", 200, "text/plain; charset=utf-8", "ok"},
      {"GET", "/api/ping", 200, "application/json",
       "{\"host\":\"trevox-demo\",\"message\":\"pong\"}\n"},
  };
  for (const auto& c : cases) {
    auto res = httptest::Do(port, c.method, c.path);
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(res->headers.Get("Content-Type"), c.type) << c.path;
    // Only a substring is looked for, so the exact body of /health is checked separately below.
    EXPECT_NE(res->body.find(c.body_has), std::string::npos) << c.path << ": " << res->body;
  }
  auto health = httptest::Do(port, "GET", "/health");
  EXPECT_EQ(health->body, "ok");
  auto page = httptest::Do(port, "GET", "/");
  for (const char* part : {"Ping API", "Start SSE", "navigator.userAgent: ", "/api/ping",
                           "/api/events", "#1a7f37", "#cf222e", "[stream closed]"}) {
    EXPECT_NE(page->body.find(part), std::string::npos) << part;
  }
}

TEST(Demo, EventStreamTicksThenDone) {
  // Set before the server starts, because the handler reads this plain global without a lock. Five
  // pauses then take 250 ms instead of 2 s.
  kTickInterval = 50ms;
  Running r;
  auto start = std::chrono::steady_clock::now();
  auto res = httptest::Do(r.server->port(), "GET", "/api/events");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(res);
  EXPECT_EQ(res->headers.Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(res->headers.Get("Cache-Control"), "no-cache");
  auto events = core::Split(res->body, "\n\n");
  ASSERT_EQ(events.size(), 7u) << res->body;  // five ticks, done, and the empty tail
  for (int i = 0; i < 5; ++i) {
    std::string want = "data: tick " + std::to_string(i + 1) + " at ";
    EXPECT_EQ(events[i].rfind(want, 0), 0u) << events[i];
    // RFC 3339 with whole seconds: 2006-01-02T15:04:05+07:00 or ...Z.
    std::string when = events[i].substr(want.size());
    // Date and time take 19 characters; an offset such as +07:00 makes 25, a Z makes 20.
    EXPECT_TRUE(when.size() == 25 || when.size() == 20) << when;
  }
  EXPECT_EQ(events[5], "data: done");
  // Holds because a pause follows each of the five ticks, the last one included, before "done"
  // ends the response.
  EXPECT_GE(took, 5 * 50ms);
  kTickInterval = 400ms;
}

TEST(Demo, TwoServersGetDifferentPorts) {
  auto a = NewServer();
  auto b = NewServer();
  ASSERT_TRUE(a && b);
  // Both servers are still listening here, so the system cannot have handed out the same port
  // twice.
  EXPECT_NE((*a)->port(), (*b)->port());
  EXPECT_GT((*a)->port(), 0);
  // A port that is taken cannot be listened on again.
  auto c = NewServerOnPort((*a)->port());
  EXPECT_FALSE(c);
}

}  // namespace
}  // namespace demo
