#include "internal/shared/httpserver/server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <thread>

#include "internal/shared/core/strings.h"
#include "internal/shared/httpserver/router.h"
#include "internal/shared/httptest/httptest.h"

namespace httpserver {
namespace {

using namespace std::chrono_literals;
constexpr auto kWait = 120s;  // generous: only ever reached when something is broken

// A one-shot signal between a handler and the test.
struct Latch {
  std::promise<void> p;
  std::shared_future<void> f = p.get_future().share();
  void Open() { p.set_value(); }
  bool Wait() { return f.wait_for(kWait) == std::future_status::ready; }
};

TEST(ServerTest, RepliesKeepAliveAndFraming) {
  Router r = NewRouter();
  r.Get("/health", HealthOK);
  r.HandleFunc("HEAD", "/health", HealthOK);
  r.Get("/html", [](ResponseWriter& w, Request&) { (void)w.Write("<html><p>hi</p></html>"); });
  r.Get("/big", [](ResponseWriter& w, Request&) {
    for (int i = 0; i < 1000; ++i)
      (void)w.Write(std::string(1000, static_cast<char>('a' + i % 26)));
  });
  r.Get("/declared", [](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Length", "5");
    (void)w.Write("hello");
  });
  r.Get("/nobody", [](ResponseWriter& w, Request&) { w.WriteHeader(204); });
  r.Get("/query", [](ResponseWriter& w, Request& req) {
    (void)w.Write(req.Query("q") + "|" + req.Header("X-Test") + "|" + req.raw_path());
  });
  httptest::Server srv(r);

  auto c = httptest::Conn::Dial(srv.port());
  ASSERT_TRUE(c);
  auto send = [&](std::string_view method, std::string_view target, std::string_view extra = "") {
    return c->Send(std::string(method) + " " + std::string(target) +
                   " HTTP/1.1\r\nHost: " + srv.host() + "\r\n" + std::string(extra) + "\r\n");
  };

  // Several requests on one connection.
  ASSERT_TRUE(send("GET", "/health"));
  auto resp = c->ReadResponse();
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(resp->body, "ok");
  EXPECT_EQ(resp->headers.Get("Content-Length"), "2");
  EXPECT_EQ(resp->headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_FALSE(resp->headers.Get("Date").empty());

  ASSERT_TRUE(send("HEAD", "/health"));
  resp = c->ReadResponse(/*head=*/true);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->headers.Get("Content-Length"), "2");

  ASSERT_TRUE(send("GET", "/html"));
  resp = c->ReadResponse();
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->headers.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(resp->body, "<html><p>hi</p></html>");

  ASSERT_TRUE(send("GET", "/big"));
  resp = c->ReadResponse();
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->headers.Get("Transfer-Encoding"), "chunked");
  ASSERT_EQ(resp->body.size(), 1000000u);
  EXPECT_EQ(resp->body.substr(999000, 3), "lll");

  ASSERT_TRUE(send("GET", "/declared"));
  resp = c->ReadResponse();
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->headers.Get("Content-Length"), "5");
  EXPECT_EQ(resp->body, "hello");

  ASSERT_TRUE(send("GET", "/nobody"));
  resp = c->ReadResponse();
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status_line, "HTTP/1.1 204 No Content");
  EXPECT_FALSE(resp->headers.Has("Content-Length"));

  ASSERT_TRUE(send("GET", "/query?q=a+b", "x-test: yes\r\n"));
  resp = c->ReadResponse();
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->body, "a b|yes|/query");

  ASSERT_TRUE(send("GET", "/missing", "Connection: close\r\n"));
  resp = c->ReadResponse();
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 404);
  EXPECT_EQ(resp->body, "404 page not found\n");
  EXPECT_EQ(resp->headers.Get("Connection"), "close");
  EXPECT_TRUE(c->WaitClosed());
}

// A large write goes out from where it is, after what was kept before it:
// the bytes on the wire are those of one buffer holding both (the same
// chunk, the type sniffed over both).
TEST(ServerTest, LargeWritesKeepTheirFraming) {
  const std::string big = "ml><p>" + std::string(40000, 'x');
  Router r = NewRouter();
  r.Get("/parts", [&](ResponseWriter& w, Request&) {
    (void)w.Write("<ht");
    (void)w.Write(big);
    (void)w.Write("end");
  });
  r.Get("/one", [&](ResponseWriter& w, Request&) { (void)w.Write(big); });
  httptest::Server srv(r);
  struct Case {
    std::string target, type, body;
  };
  std::vector<Case> cases = {
      {"/parts", "text/html; charset=utf-8",
       fmt::format("{:x}\r\n<ht{}\r\n3\r\nend\r\n0\r\n\r\n", 3 + big.size(), big)},
      {"/one", "text/plain; charset=utf-8",
       fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", big.size(), big)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto conn = httptest::Conn::Dial(srv.port());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->Send("GET " + c.target + " HTTP/1.1\r\nHost: " + srv.host() + "\r\n\r\n"));
    auto head = conn->ReadUntil("\r\n\r\n");
    ASSERT_TRUE(head) << head.error().message();
    EXPECT_TRUE(core::Contains(*head, "Content-Type: " + c.type + "\r\n")) << *head;
    EXPECT_TRUE(core::Contains(*head, "Transfer-Encoding: chunked\r\n")) << *head;
    auto body = conn->ReadN(c.body.size());
    ASSERT_TRUE(body) << body.error().message();
    EXPECT_TRUE(*body == c.body);
  }
}

TEST(ServerTest, MalformedRequestsGet400) {
  httptest::Server srv(HealthOK);
  struct Case {
    std::string raw, want;
  };
  const Case cases[] = {
      {"NONSENSE\r\n\r\n", "400 Bad Request"},
      {"GET / HTTP/1.1\r\n\r\n", "400 Bad Request: missing required Host header"},
      {"GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", "400 Bad Request: invalid URL escape \"%zz\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto conn = httptest::Conn::Dial(srv.port());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->Send(c.raw));
    auto resp = conn->ReadResponse();
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->status, 400);
    EXPECT_EQ(resp->body, c.want);
  }
}

TEST(ServerTest, DuplicateHostOrOriginGets400) {
  httptest::Server srv(HealthOK);
  struct Case {
    std::string headers, want;
  };
  const Case cases[] = {
      {"Host: a\r\nHost: b\r\n", "400 Bad Request: too many Host headers"},
      {"Host: a\r\nhost: a\r\n", "400 Bad Request: too many Host headers"},
      {"Host: a\r\nOrigin: http://a\r\nOrigin: http://evil.example\r\n",
       "400 Bad Request: too many Origin headers"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers);
    auto conn = httptest::Conn::Dial(srv.port());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->Send("GET /health HTTP/1.1\r\n" + c.headers + "\r\n"));
    auto resp = conn->ReadResponse();
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->status, 400);
    EXPECT_EQ(resp->body, c.want);
    EXPECT_EQ(resp->headers.Get("Connection"), "close");
  }
  // One of each is fine.
  auto ok = httptest::Do(srv.port(), "GET", "/health", "Origin: http://a\r\n");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
}

// A request head too large for the server, in any of its forms, ends that
// connection with 431; the process and every other connection live on.
TEST(ServerTest, OversizedHeadGets431AndOthersLiveOn) {
  Router r = NewRouter();
  r.Get("/health", HealthOK);
  r.Get("/echo", [](ResponseWriter& w, Request& req) {
    (void)w.Write(std::to_string(req.Header("X-Big").size()));
  });
  httptest::Server srv(r);
  // A keep-alive connection that is open all along.
  auto bystander = httptest::Conn::Dial(srv.port());
  ASSERT_TRUE(bystander);

  const std::string big(70 << 10, 'v');
  std::string many;
  for (int i = 0; i < 20000; ++i)
    many += "X-Field-" + std::to_string(i) + ": " + std::string(50, 'f') + "\r\n";
  struct Case {
    std::string name, head;
  };
  const Case cases[] = {
      {"value over 64 KiB", "GET /health HTTP/1.1\r\nX-Big: " + big + "\r\nHost: x\r\n\r\n"},
      {"name over 64 KiB", "GET /health HTTP/1.1\r\n" + big + ": 1\r\nHost: x\r\n\r\n"},
      {"value before Host", "GET /health HTTP/1.1\r\nCookie: " + big + "\r\n\r\n"},
      {"head over 1 MiB", "GET /health HTTP/1.1\r\nHost: x\r\n" + many + "\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = httptest::Conn::Dial(srv.port());
    ASSERT_TRUE(conn);
    std::thread sender([&] { (void)conn->Send(c.head); });
    auto resp = conn->ReadResponse();
    sender.join();
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->status, 431);
    EXPECT_EQ(resp->headers.Get("Connection"), "close");
    EXPECT_TRUE(conn->WaitClosed());

    ASSERT_TRUE(bystander->Send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto alive = bystander->ReadResponse();
    ASSERT_TRUE(alive) << alive.error().message();
    EXPECT_EQ(alive->body, "ok");
  }
  // A large field within the limit is served.
  std::string fits(60 << 10, 'v');
  auto ok = httptest::Do(srv.port(), "GET", "/echo", "X-Big: " + fits + "\r\n");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->body, std::to_string(fits.size()));
}

TEST(ServerTest, FlushedEventsReachTheClientWhileTheHandlerRuns) {
  Latch release;
  std::atomic<bool> handler_done{false};
  httptest::Server srv([&](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Type", "text/event-stream");
    (void)w.Write("event: status\ndata: one\n\n");
    (void)w.Flush();
    release.Wait();
    (void)w.Write("event: done\ndata: two\n\n");
    handler_done = true;
  });
  auto c = httptest::Conn::Dial(srv.port());
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send("POST /api/chat/stream HTTP/1.1\r\nHost: " + srv.host() +
                      "\r\nContent-Length: 0\r\n\r\n"));
  auto head = c->ReadUntil("data: one\n\n");
  ASSERT_TRUE(head) << head.error().message();
  EXPECT_FALSE(handler_done);
  EXPECT_TRUE(core::Contains(*head, "Transfer-Encoding: chunked"));
  EXPECT_TRUE(core::Contains(*head, "Content-Type: text/event-stream"));
  release.Open();
  auto rest = c->ReadUntil("0\r\n\r\n");
  ASSERT_TRUE(rest) << rest.error().message();
  EXPECT_TRUE(core::Contains(*rest, "data: two"));
}

TEST(ServerTest, ClientDisconnectCancelsTheRequestContext) {
  // Before the waiting request the connection may already have served one
  // whose small body the handler left unread (the server reads it after).
  const std::string preludes[] = {
      "",
      "POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello",
  };
  for (const auto& prelude : preludes) {
    SCOPED_TRACE(prelude);
    auto started = std::make_shared<Latch>();
    auto ended = std::make_shared<std::promise<bool>>();
    Router r = NewRouter();
    r.Post("/ignore", [](ResponseWriter& w, Request&) { (void)w.Write("ignored"); });
    r.Get("/wait", [=](ResponseWriter& w, Request& req) {
      (void)w.Flush();
      started->Open();
      ended->set_value(req.ctx()->WaitFor(kWait));
    });
    httptest::Server srv(r);
    auto c = httptest::Conn::Dial(srv.port());
    ASSERT_TRUE(c);
    if (!prelude.empty()) {
      ASSERT_TRUE(c->Send(prelude));
      auto resp = c->ReadResponse();
      ASSERT_TRUE(resp);
      ASSERT_EQ(resp->body, "ignored");
    }
    ASSERT_TRUE(c->Send("GET /wait HTTP/1.1\r\nHost: " + srv.host() + "\r\n\r\n"));
    ASSERT_TRUE(started->Wait());
    c->Close();
    auto f = ended->get_future();
    ASSERT_EQ(f.wait_for(kWait), std::future_status::ready);
    EXPECT_TRUE(f.get());
  }
}

TEST(ServerTest, ContextStaysAliveWhileTheClientWaits) {
  // A client that waits (and sends nothing more) is no disconnect.
  httptest::Server srv([&](ResponseWriter& w, Request& r) {
    bool ended = r.ctx()->WaitFor(300ms);
    (void)w.Write(ended ? "cancelled" : "alive");
  });
  auto resp = httptest::Do(srv.port(), "GET", "/");
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->body, "alive");
}

TEST(ServerTest, RequestBodies) {
  Router r = NewRouter();
  r.Post("/capped", [](ResponseWriter& w, Request& req) {
    auto body = req.ReadBody(2 << 20);
    if (!body) {
      TextError(w, 413, body.error().message());
      return;
    }
    (void)w.Write(std::to_string(body->size()));
  });
  r.Post("/ignore", [](ResponseWriter& w, Request&) { (void)w.Write("ignored"); });
  httptest::Server srv(r);

  // Over the cap: refused after 2 MiB + 1 byte; the connection closes.
  {
    auto c = httptest::Conn::Dial(srv.port());
    ASSERT_TRUE(c);
    std::string big(3 << 20, 'x');
    ASSERT_TRUE(c->Send("POST /capped HTTP/1.1\r\nHost: " + srv.host() +
                        "\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n"));
    std::thread sender([&] { (void)c->Send(big); });
    auto resp = c->ReadResponse();
    sender.join();
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->status, 413);
    EXPECT_EQ(resp->body, "http: request body too large\n");
    EXPECT_EQ(resp->headers.Get("Connection"), "close");
  }
  // Chunked body within the cap, then a second request on the connection
  // after a handler that ignored its small body.
  {
    auto c = httptest::Conn::Dial(srv.port());
    ASSERT_TRUE(c);
    ASSERT_TRUE(
        c->Send("POST /capped HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                "3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n"));
    auto resp = c->ReadResponse();
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->body, "7");
    ASSERT_TRUE(c->Send("POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"));
    resp = c->ReadResponse();
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->body, "ignored");
    EXPECT_FALSE(resp->headers.Has("Connection"));
    ASSERT_TRUE(c->Send("POST /capped HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi"));
    resp = c->ReadResponse();
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->body, "2");
  }
  // Expect: 100-continue: the interim reply comes when the handler reads.
  {
    auto c = httptest::Conn::Dial(srv.port());
    ASSERT_TRUE(c);
    ASSERT_TRUE(
        c->Send("POST /capped HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                "Content-Length: 4\r\n\r\n"));
    ASSERT_TRUE(c->ReadUntil("HTTP/1.1 100 Continue\r\n\r\n"));
    ASSERT_TRUE(c->Send("abcd"));
    auto resp = c->ReadResponse();
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->body, "4");
  }
}

// The process's descriptors and what each names ("socket:[...]",
// "anon_inode:[eventfd]"); the listing's own is among them, named as the
// folder it lists.
std::map<int, std::string> OpenDescriptors() {
  std::map<int, std::string> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    out[std::stoi(e.path().filename().string())] = std::filesystem::read_symlink(e.path(), ec);
  }
  return out;
}

// The descriptors of the kind opened since `before`.
std::vector<int> NewDescriptors(const std::map<int, std::string>& before, std::string_view kind) {
  std::vector<int> out;
  for (const auto& [fd, target] : OpenDescriptors()) {
    auto was = before.find(fd);
    if (target.starts_with(kind) && (was == before.end() || was->second != target)) {
      out.push_back(fd);
    }
  }
  return out;
}

// Serving that ends because the server lost its listening socket or its
// own signals (a stray shutdown or close elsewhere in the process) returns
// why, never the quiet no-error of a shutdown, nor goes on without
// answering: its owner can say so and end.
TEST(ServerTest, ServingThatEndsUnaskedSaysWhy) {
  // Writes to a signal that was taken fail instead of ending the process.
  struct IgnorePipe {
    void (*was)(int) = std::signal(SIGPIPE, SIG_IGN);
    ~IgnorePipe() { std::signal(SIGPIPE, was); }
  } ignore_pipe;
  struct Case {
    std::string_view kind;  // what is taken from the server
    std::string want;
  } cases[] = {
      {"anon_inode:[eventfd]", "signal was lost (its descriptor failed)"},
      {"socket:", "accept 127.0.0.1:0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    // The server's own signals are made with it, its socket as it listens
    // (with the hang-up watcher's descriptors, which stay).
    std::map<int, std::string> before = OpenDescriptors();
    auto app = NewServer("127.0.0.1:0", [](ResponseWriter& w, Request&) { (void)w.Write("ok"); });
    std::vector<int> taken = NewDescriptors(before, c.kind);
    before = OpenDescriptors();
    ASSERT_TRUE(app->Listen());
    if (c.kind == "socket:") taken = NewDescriptors(before, c.kind);
    ASSERT_FALSE(taken.empty());
    auto served =
        std::async(std::launch::async, [&] { return app->Run(core::Context::Background()); });
    // Serving first: a request is answered.
    auto dialed = httptest::Conn::Dial(app->port());
    ASSERT_TRUE(dialed);
    std::optional<httptest::Conn> conn(std::move(*dialed));
    ASSERT_TRUE(conn->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(conn->ReadResponse());
    if (c.kind == "socket:") {
      // The socket stops listening (and wakes the loop).
      for (int fd : taken) ::shutdown(fd, SHUT_RDWR);
    } else {
      // Each signal's number comes to name a pipe nobody reads (it fails
      // when polled). Replaced in one step, so that no number stands free
      // for the next descriptor anyone opens; the server closes them as
      // its own.
      int pipe_fds[2];
      ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
      ::close(pipe_fds[0]);
      for (int fd : taken) ASSERT_EQ(::dup3(pipe_fds[1], fd, O_CLOEXEC), fd);
      ::close(pipe_fds[1]);
      // The loop learns of it at its next wake: a connection that ends,
      // one that comes.
      conn.reset();
      (void)httptest::Conn::Dial(app->port());
    }
    ASSERT_EQ(served.wait_for(kWait), std::future_status::ready);
    auto st = served.get();
    ASSERT_FALSE(st);
    EXPECT_TRUE(core::Contains(st.error().message(), c.want)) << st.error().message();
    conn.reset();
    app.reset();
  }
}

TEST(ServerTest, ShutdownWaitsForAStreamThatEnds) {
  Latch streaming, release;
  httptest::Server srv([&](ResponseWriter& w, Request&) {
    (void)w.Write("data: a\n\n");
    (void)w.Flush();
    streaming.Open();
    release.Wait();
    (void)w.Write("data: b\n\n");
  });
  auto idle = httptest::Conn::Dial(srv.port());  // an idle keep-alive connection
  ASSERT_TRUE(idle);
  auto c = httptest::Conn::Dial(srv.port());
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send("GET /s HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(streaming.Wait());

  auto shut = std::async(std::launch::async, [&] { return srv.Shutdown(kWait); });
  // The idle connection is closed at once; the stream goes on.
  EXPECT_TRUE(idle->WaitClosed());
  EXPECT_EQ(shut.wait_for(200ms), std::future_status::timeout);
  release.Open();
  auto rest = c->ReadToEOF();
  ASSERT_TRUE(rest);
  EXPECT_TRUE(core::Contains(*rest, "data: b"));
  EXPECT_TRUE(core::Contains(*rest, "0\r\n\r\n"));
  auto st = shut.get();
  EXPECT_TRUE(st) << st.error().message();
  // No new connections after shutdown.
  EXPECT_FALSE(httptest::Conn::Dial(srv.port()));
}

TEST(ServerTest, ShutdownDeadlineCancelsAnEndlessStreamAndIgnoresHijacked) {
  Latch streaming, hijacked;
  std::promise<bool> stream_ctx_ended;
  std::atomic<int> hijacked_fd{-1};
  Router r = NewRouter();
  r.Get("/stream", [&](ResponseWriter& w, Request& req) {
    (void)w.Write("data: a\n\n");
    (void)w.Flush();
    streaming.Open();
    stream_ctx_ended.set_value(req.ctx()->WaitFor(kWait));
  });
  r.Get("/takeover", [&](ResponseWriter& w, Request& req) {
    auto h = w.Hijack();
    if (!h) return;
    hijacked_fd = h->fd;
    hijacked.Open();
    req.ctx()->WaitFor(kWait);  // ends when the server object goes away
    close(h->fd);
  });
  auto srv = std::make_unique<httptest::Server>(r);

  auto taken = httptest::Conn::Dial(srv->port());
  ASSERT_TRUE(taken);
  ASSERT_TRUE(taken->Send("GET /takeover HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(hijacked.Wait());

  // With only the taken-over connection open, shutdown does not wait.
  {
    auto c = httptest::Conn::Dial(srv->port());
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(streaming.Wait());
    auto st = srv->Shutdown(300ms);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(core::kDeadlineExceeded));
    auto f = stream_ctx_ended.get_future();
    ASSERT_EQ(f.wait_for(kWait), std::future_status::ready);
    EXPECT_TRUE(f.get());
    EXPECT_TRUE(c->WaitClosed());
  }
  // The taken-over connection is still open and belongs to its handler.
  EXPECT_TRUE(taken->Send("still here"));
  srv.reset();
  EXPECT_TRUE(taken->WaitClosed());
}

TEST(ServerTest, HijackHandsOverBufferedBytes) {
  std::promise<std::string> got;
  httptest::Server srv([&](ResponseWriter& w, Request&) {
    auto h = w.Hijack();
    if (!h) {
      got.set_value("error: " + h.error().message());
      return;
    }
    std::string buffered = h->buffered;
    const char reply[] = "raw reply";
    (void)!write(h->fd, reply, sizeof(reply) - 1);
    close(h->fd);
    got.set_value(buffered);
    // Writing after the takeover fails.
    EXPECT_FALSE(w.Write("x"));
  });
  auto c = httptest::Conn::Dial(srv.port());
  ASSERT_TRUE(c);
  // The bytes after the request arrive in the same packet as the request.
  ASSERT_TRUE(c->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\nEXTRA-BYTES"));
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(f.get(), "EXTRA-BYTES");
  auto rest = c->ReadToEOF();
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, "raw reply");
}

TEST(ServerTest, HandlerExceptionWithoutRecoverClosesTheConnection) {
  Router r = NewRouter();
  r.Get("/boom", [](ResponseWriter&, Request&) { throw std::runtime_error("boom"); });
  r.Get("/health", HealthOK);
  httptest::Server srv(r);
  auto c = httptest::Conn::Dial(srv.port());
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send("GET /boom HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto rest = c->ReadToEOF();
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, "");
  // The server goes on serving.
  auto again = httptest::Do(srv.port(), "GET", "/health");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "ok");
}

}  // namespace
}  // namespace httpserver
