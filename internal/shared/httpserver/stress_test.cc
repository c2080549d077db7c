// Many clients at once on keep-alive connections, some streaming, while the
// server shuts down; meant for the ThreadSanitizer build as well.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "internal/shared/core/strings.h"
#include "internal/shared/httpserver/json.h"
#include "internal/shared/httpserver/router.h"
#include "internal/shared/httptest/httptest.h"

namespace httpserver {
namespace {

TEST(ServerStressTest, ConcurrentClientsThenShutdown) {
  constexpr int kClients = 16;
  constexpr int kRequests = 100;
  Router r = NewRouter();
  r.Get("/json", [](ResponseWriter& w, Request& req) {
    WriteJSON(w, 200, jsonutil::Json{{"q", req.Query("q")}});
  });
  r.Post("/echo", [](ResponseWriter& w, Request& req) {
    // A failed read sends its error text as the body, which the client's comparison then counts as
    // a miss.
    auto body = req.ReadBody(1 << 20);
    (void)w.Write(body ? *body : body.error().message());
  });
  r.Get("/stream", [](ResponseWriter& w, Request& req) {
    while (!req.ctx()->Done()) {
      if (!w.Write("data: tick\n\n") || !w.Flush()) return;
      req.ctx()->WaitFor(std::chrono::milliseconds(5));
    }
  });
  auto srv = std::make_unique<httptest::Server>(r);
  int port = srv->port();

  std::atomic<int> ok{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    // i is copied because the loop goes on changing it; the rest is shared by reference and has to
    // outlive the threads until the join below.
    clients.emplace_back([&, i] {
      auto c = httptest::Conn::Dial(port);
      if (!c) return;
      for (int j = 0; j < kRequests; ++j) {
        // Each request gets its own number, as j stays below 1000: client 3, request 7 sends 3007.
        // A reply delivered to the wrong connection therefore cannot match.
        std::string q = std::to_string(i * 1000 + j);
        bool post = j % 2 == 1;
        std::string req =
            post ? "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(q.size()) +
                       "\r\n\r\n" + q
                 : "GET /json?q=" + q + " HTTP/1.1\r\nHost: x\r\n\r\n";
        if (!c->Send(req)) return;
        auto resp = c->ReadResponse();
        if (!resp) return;
        std::string want = post ? q : "{\"q\":\"" + q + "\"}\n";
        if (resp->body == want) ++ok;
      }
    });
  }
  std::vector<httptest::Conn> streams;
  for (int i = 0; i < 4; ++i) {
    auto c = httptest::Conn::Dial(port);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n"));
    // Waiting for the first tick makes sure the handler is in its loop, so the stream has really
    // begun before the shutdown.
    ASSERT_TRUE(c->ReadUntil("data: tick"));
    streams.push_back(std::move(*c));
  }
  for (auto& t : clients) t.join();
  // A client that gives up early leaves the count short of 1600, so transport errors show up here
  // as well.
  EXPECT_EQ(ok.load(), kClients * kRequests);

  // The endless streams hold the shutdown until its deadline, then end.
  auto st = srv->Shutdown(std::chrono::milliseconds(200));
  EXPECT_FALSE(st);
  for (auto& c : streams) EXPECT_TRUE(c.WaitClosed());
  srv.reset();
}

}  // namespace
}  // namespace httpserver
