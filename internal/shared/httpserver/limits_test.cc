// Time limits, the connection cap, accept errors and failed thread starts:
// what an idle, slow or greedy client can and cannot do to the server.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "internal/shared/core/strings.h"
#include "internal/shared/httpserver/router.h"
#include "internal/shared/httpserver/server.h"
#include "internal/shared/httpserver/server_impl.h"
#include "internal/shared/httptest/httptest.h"
#include "internal/shared/testutil/testutil.h"

namespace httpserver {
namespace {

using namespace std::chrono_literals;

// Limits short enough to pass during a test.
Limits Short() {
  Limits l;
  l.head_timeout = 300ms;
  l.idle_timeout = 500ms;
  return l;
}

// A short idle limit with a head limit that only a hang reaches: a request
// sent right after the connect is read whenever the server gets to it.
Limits ShortIdle() {
  Limits l;
  l.head_timeout = 60s;
  l.idle_timeout = 500ms;
  return l;
}

TEST(LimitsTest, SilentIdleAndSlowHeadsAreClosed) {
  httptest::Server srv(HealthOK, Short());
  httptest::Server idle_srv(HealthOK, ShortIdle());
  struct Case {
    std::string name;
    httptest::Server& srv;
    std::function<void(httptest::Conn&)> act;
  };
  const Case cases[] = {
      {"sends nothing", srv, [](httptest::Conn&) {}},
      {"half a head", srv,
       [](httptest::Conn& c) { ASSERT_TRUE(c.Send("GET /health HTTP/1.1\r\n")); }},
      {"idle after a request", idle_srv,
       [](httptest::Conn& c) {
         ASSERT_TRUE(c.Send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
         auto resp = c.ReadResponse();
         ASSERT_TRUE(resp);
         EXPECT_EQ(resp->body, "ok");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = httptest::Conn::Dial(c.srv.port());
    ASSERT_TRUE(conn);
    c.act(*conn);
    EXPECT_TRUE(conn->WaitClosed(60s));
  }

  // A head that keeps trickling in is still cut at the head limit.
  auto slow = httptest::Conn::Dial(srv.port());
  ASSERT_TRUE(slow);
  ASSERT_TRUE(slow->Send("GET /health HTTP/1.1\r\nHost: x\r\n"));
  std::atomic<bool> cut{false};
  std::thread drip([&] {
    for (int i = 0; i < 200 && !cut; ++i) {
      if (!slow->Send("X-Drip: 1\r\n")) break;
      std::this_thread::sleep_for(50ms);
    }
  });
  auto rest = slow->ReadToEOF(60s);
  cut = true;
  drip.join();
  ASSERT_TRUE(rest) << rest.error().message();
  EXPECT_EQ(*rest, "");  // closed without a reply
}

TEST(LimitsTest, StreamsSteadyBodiesAndTakenOverConnectionsAreNotCut) {
  Router r = NewRouter();
  r.Get("/stream", [](ResponseWriter& w, Request&) {
    for (int i = 0; i < 10; ++i) {
      (void)w.Write("data: tick\n\n");
      (void)w.Flush();
      std::this_thread::sleep_for(250ms);
    }
  });
  r.Post("/upload", [](ResponseWriter& w, Request& req) {
    auto body = req.ReadBody(1 << 20);
    (void)w.Write(body ? std::to_string(body->size()) : body.error().message());
  });
  r.Get("/takeover", [](ResponseWriter& w, Request&) {
    auto h = w.Hijack();
    if (!h) return;
    // What came with the head (a slow start of this handler) is handed over.
    std::string got = h->buffered;
    if (got.empty()) {
      char buf[16];
      ssize_t n = recv(h->fd, buf, sizeof(buf), 0);  // waits past the idle limit
      if (n > 0) got.assign(buf, static_cast<size_t>(n));
    }
    (void)!write(h->fd, got.data(), got.size());
    close(h->fd);
  });
  // The limits pass during the test, yet a request sent right after its
  // connect always arrives within the head limit, even on a busy machine.
  Limits limits;
  limits.head_timeout = 2s;
  limits.idle_timeout = 500ms;
  httptest::Server srv(r, limits);

  // 2.5 s of events, longer than both limits.
  auto resp = httptest::Do(srv.port(), "GET", "/stream");
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->body.size(), 10 * std::string("data: tick\n\n").size());

  // A body that keeps coming is read for longer than the idle limit: its
  // pieces come 100 ms apart. A run in which the sender itself stalled for
  // the idle limit (a stalled machine) proves nothing: the same again with
  // a longer limit and as many more pieces.
  for (auto idle = std::chrono::milliseconds(3s);; idle *= 2) {
    ASSERT_LT(idle, 10min) << "the sender never kept up";
    Limits steady = limits;
    steady.idle_timeout = idle;
    httptest::Server body_srv(r, steady);
    auto up = httptest::Conn::Dial(body_srv.port());
    ASSERT_TRUE(up);
    const int pieces = static_cast<int>(idle / 100ms) + 5;
    ASSERT_TRUE(up->Send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                         std::to_string(pieces) + "\r\n\r\n"));
    bool stalled = false;
    auto last = std::chrono::steady_clock::now();
    for (int i = 0; i < pieces && !stalled; ++i) {
      std::this_thread::sleep_for(100ms);
      stalled = !up->Send("b");
      const auto now = std::chrono::steady_clock::now();
      stalled = stalled || now - last >= idle / 2;  // with room for a stall inside a send
      last = now;
    }
    if (stalled) continue;
    auto uploaded = up->ReadResponse();
    ASSERT_TRUE(uploaded) << uploaded.error().message();
    EXPECT_EQ(uploaded->body, std::to_string(pieces));
    break;
  }

  // A body that stops coming for longer than the idle limit fails.
  auto stalled = httptest::Conn::Dial(srv.port());
  ASSERT_TRUE(stalled);
  ASSERT_TRUE(stalled->Send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc"));
  auto failed = stalled->ReadResponse();
  ASSERT_TRUE(failed) << failed.error().message();
  EXPECT_EQ(failed->body, "read body: i/o timeout");

  // A taken-over connection belongs to its handler, time limits included.
  auto taken = httptest::Conn::Dial(srv.port());
  ASSERT_TRUE(taken);
  ASSERT_TRUE(taken->Send("GET /takeover HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::this_thread::sleep_for(1200ms);
  ASSERT_TRUE(taken->Send("ping"));
  auto echo = taken->ReadToEOF(60s);
  ASSERT_TRUE(echo) << echo.error().message();
  EXPECT_EQ(*echo, "ping");
}

TEST(LimitsTest, ConnectionsBeyondTheCapGet503) {
  Limits l;
  l.max_connections = 3;
  httptest::Server srv(HealthOK, l);
  std::vector<httptest::Conn> held;
  for (int i = 0; i < 3; ++i) {
    auto c = httptest::Conn::Dial(srv.port());
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(c->ReadResponse());  // served, kept open
    held.push_back(std::move(*c));
  }
  auto extra = httptest::Conn::Dial(srv.port());
  ASSERT_TRUE(extra);
  ASSERT_TRUE(extra->Send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto refused = extra->ReadResponse();
  ASSERT_TRUE(refused) << refused.error().message();
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->headers.Get("Connection"), "close");
  EXPECT_TRUE(extra->WaitClosed());
  // The held ones still work; once one goes, a new client gets in.
  ASSERT_TRUE(held[0].Send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto again = held[0].ReadResponse();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "ok");
  held.pop_back();
  EXPECT_TRUE(testutil::Eventually([&] {
    auto r = httptest::Do(srv.port(), "GET", "/health");
    return r && r->status == 200;
  }));
}

// Another user of the machine holds more half-sent requests than the whole
// cap: they share a small quota of their own, and the owner keeps every
// place of the cap.
TEST(LimitsTest, OtherUsersCannotTakeTheOwnersRoom) {
  auto other = httptest::OtherUserAccount();
  if (!other) GTEST_SKIP() << "no second user id to run a client as: " << other.error().message();
  Limits l;
  l.max_connections = 4;
  l.max_foreign_connections = 2;
  // Held heads must outlast the test, however slow the machine.
  l.head_timeout = std::chrono::minutes(10);
  httptest::Server srv(HealthOK, l);
  auto held = httptest::HoldAsOtherUser(srv.port(), 10, "GET /health HTTP/1.1\r\nHost: x\r\n");
  ASSERT_TRUE(held) << held.error().message();

  // Their connections were accepted first; the owner still gets the whole cap.
  std::vector<httptest::Conn> mine;
  for (int i = 0; i < l.max_connections; ++i) {
    auto c = httptest::Conn::Dial(srv.port());
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto r = c->ReadResponse();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200) << "connection " << i;
    mine.push_back(std::move(*c));
  }
  auto beyond = httptest::Do(srv.port(), "GET", "/health");
  ASSERT_TRUE(beyond);
  EXPECT_EQ(beyond->status, 503) << "the owner's cap holds";
  // Their quota is full: another client of theirs is refused.
  auto theirs = httptest::DoAsOtherUser(srv.port(), "GET", "/health");
  ASSERT_TRUE(theirs) << theirs.error().message();
  EXPECT_EQ(theirs->status, 503);
  // Once they let go, they get in again.
  held->Release();
  EXPECT_TRUE(testutil::Eventually([&] {
    auto r = httptest::DoAsOtherUser(srv.port(), "GET", "/health");
    return r && r->status == 200;
  }));
}

TEST(LimitsTest, AThreadThatCannotStartClosesOnlyItsConnection) {
  httptest::Server srv(HealthOK);
  internal::ThreadStartFailuresForTest() = 1;
  testing::internal::CaptureStderr();
  auto failed = httptest::Do(srv.port(), "GET", "/health");
  std::string log = testing::internal::GetCapturedStderr();
  internal::ThreadStartFailuresForTest() = 0;
  if (failed) EXPECT_NE(failed->status, 200);
  EXPECT_TRUE(core::Contains(log, "cannot start a connection thread")) << log;
  auto ok = httptest::Do(srv.port(), "GET", "/health");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->body, "ok");
}

// Out of descriptors: accept fails again and again; the server waits longer
// each time, logs at most once a second, and serves the waiting clients once
// descriptors are free.
TEST(LimitsTest, AcceptErrorsBackOffAndAreLoggedOnceASecond) {
  httptest::Server srv(HealthOK);
  // Client sockets are made first: no descriptor is left for accept.
  std::vector<int> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  testutil::StderrCapture err;
  auto logged = [&] {
    std::string log = err.Text();
    int lines = 0;
    for (size_t at = 0; (at = log.find("Accept error", at)) != std::string::npos; ++at) ++lines;
    return lines;
  };
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  int lowest = dup(0);
  ASSERT_GE(lowest, 0);
  close(lowest);
  rlimit tight = old;
  tight.rlim_cur = static_cast<rlim_t>(lowest);
  const auto tightened = std::chrono::steady_clock::now();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(srv.port()));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int fd : clients) {
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  }
  // Once accept has failed, it goes on failing for a while.
  bool failed = testutil::Eventually([&] { return logged() > 0; });
  std::this_thread::sleep_for(1500ms);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  ASSERT_TRUE(failed);
  const std::string req = "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  for (int fd : clients) {
    ASSERT_EQ(send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    std::string got;
    char buf[512];
    for (ssize_t n; (n = recv(fd, buf, sizeof(buf), 0)) > 0;)
      got.append(buf, static_cast<size_t>(n));
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK")) << got;
    close(fd);
  }
  // Every client got in: accept no longer fails. At most one line for each
  // second it could fail, however long that was on this machine.
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - tightened)
          .count();
  EXPECT_GE(logged(), 1) << err.Text();
  EXPECT_LE(logged(), 1 + seconds) << err.Text();
}

TEST(LimitsTest, RaiseOpenFileLimitLiftsTheSoftLimitToTheHardOne) {
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  if (old.rlim_max < 2048) GTEST_SKIP() << "hard descriptor limit too low to lower the soft one";
  rlimit low = old;
  low.rlim_cur = 1024;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  EXPECT_EQ(RaiseOpenFileLimit(), static_cast<uint64_t>(old.rlim_max));
  rlimit now{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, old.rlim_max);
  setrlimit(RLIMIT_NOFILE, &old);
}

}  // namespace
}  // namespace httpserver
