/*
 * Checks the peer lookup against real loopback connections whose owner is known. Connect builds
 * both ends inside this process, so the expected user is the process's own, and the addresses
 * taken from the accepted side are fed to each lookup in turn. A further test runs the client as a
 * second account, first against a bare socket and then through a router and server. IsLoopback is
 * tested on addresses alone, without a connection.
 */
#include "internal/shared/httpserver/peercred.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include "internal/shared/httpserver/router.h"
#include "internal/shared/httptest/httptest.h"

namespace httpserver {
namespace {

// A connected pair over loopback: our accepted side and the client's.
struct Pair {
  // -1 marks a descriptor that is not open, which the destructor skips. A test that closes one
  // early must set it back to -1.
  int listener = -1, client = -1, accepted = -1;
  sockaddr_storage local{}, peer{};
  ~Pair() {
    for (int fd : {listener, client, accepted}) {
      if (fd >= 0) close(fd);
    }
  }
};

// family of the listener and of the client; a v6 listener without
// IPV6_V6ONLY also takes IPv4 clients (addresses become v4-mapped).
bool Connect(Pair& p, int listen_family, int client_family) {
  // One thread can do all of this, because the kernel completes the handshake into the listen
  // backlog before accept4 is called. On a false return the Pair still closes whatever was opened.
  p.listener = socket(listen_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage ss{};
  socklen_t len;
  if (listen_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof(*a);
  } else {
    int zero = 0;
    setsockopt(p.listener, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof(zero));
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    // A socket bound to ::1 would get no IPv4 connections, so the dual-stack case has to bind the
    // wildcard address.
    a->sin6_addr = client_family == AF_INET ? in6addr_any : in6addr_loopback;
    len = sizeof(*a);
  }
  if (bind(p.listener, reinterpret_cast<sockaddr*>(&ss), len) != 0) return false;
  if (listen(p.listener, 1) != 0) return false;
  // The bind left the port at 0; this fetches the one the kernel chose, for the client to connect
  // to.
  getsockname(p.listener, reinterpret_cast<sockaddr*>(&ss), &len);
  int port = listen_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port)
                                      : ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  p.client = socket(client_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage to{};
  if (client_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&to);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof(*a);
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&to);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    a->sin6_addr = in6addr_loopback;
    len = sizeof(*a);
  }
  if (connect(p.client, reinterpret_cast<sockaddr*>(&to), len) != 0) return false;
  p.accepted = accept4(p.listener, nullptr, nullptr, SOCK_CLOEXEC);
  // Both addresses are read from the accepted socket, so they are the server's view: local is the
  // listening port, peer the client's own port.
  socklen_t l1 = sizeof(p.local), l2 = sizeof(p.peer);
  getsockname(p.accepted, reinterpret_cast<sockaddr*>(&p.local), &l1);
  getpeername(p.accepted, reinterpret_cast<sockaddr*>(&p.peer), &l2);
  return p.accepted >= 0;
}

// Tries a bind as well as a socket, since a system can support IPv6 and still have no ::1 address
// to bind.
bool HaveIPv6Loopback() {
  int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  close(fd);
  return ok;
}

TEST(PeerCredTest, OurOwnClientsOverEveryLoopbackForm) {
  struct Case {
    std::string name;
    int listen_family, client_family;
  };
  std::vector<Case> cases = {{"ipv4", AF_INET, AF_INET}};
  if (HaveIPv6Loopback()) {
    cases.push_back({"ipv6", AF_INET6, AF_INET6});
    cases.push_back({"ipv4 client, dual-stack listener", AF_INET6, AF_INET});
  }
  // A new socket belongs to the effective user of the process that makes it, so this is the id the
  // lookups should report.
  uint32_t me = static_cast<uint32_t>(geteuid());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    ASSERT_TRUE(Connect(p, c.listen_family, c.client_family));
    EXPECT_TRUE(IsLoopback(p.peer));
    // Each way is asserted by itself first: through LookupPeerUID alone, a broken sock_diag query
    // would be hidden by the /proc fallback.
    EXPECT_EQ(internal::PeerUIDFromSockDiag(p.local, p.peer), me);
    EXPECT_EQ(internal::PeerUIDFromProc(p.local, p.peer), me);
    EXPECT_EQ(LookupPeerUID(p.local, p.peer), me);
    // Once the client has closed its socket nothing vouches for it.
    close(p.client);
    // Keeps ~Pair from closing the same number again, which by then could belong to another
    // descriptor. The accepted side stays open, so the connection is only half closed when the
    // lookups run.
    p.client = -1;
    EXPECT_EQ(internal::PeerUIDFromSockDiag(p.local, p.peer), std::nullopt);
    EXPECT_EQ(internal::PeerUIDFromProc(p.local, p.peer), std::nullopt);
  }
}

TEST(PeerCredTest, IsLoopback) {
  struct Case {
    std::string addr;
    bool want;
  } cases[] = {
      {"127.0.0.1", true}, {"127.3.4.5", true},        {"10.0.0.1", false},       {"::1", true},
      {"::2", false},      {"::ffff:127.0.0.1", true}, {"::ffff:10.0.0.1", false}};
  for (const auto& c : cases) {
    sockaddr_storage ss{};
    // A colon appears only in the IPv6 texts, the mapped ones included, so it selects the family
    // to parse as.
    if (c.addr.find(':') == std::string::npos) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      inet_pton(AF_INET, c.addr.c_str(), &a->sin_addr);
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      inet_pton(AF_INET6, c.addr.c_str(), &a->sin6_addr);
    }
    EXPECT_EQ(IsLoopback(ss), c.want) << c.addr;
  }
}

// A client run as another user: both ways of asking name that user, and a
// request sees it through peer_uid().
TEST(PeerCredTest, ClientOfAnotherUser) {
  auto other = httptest::OtherUserAccount();
  if (!other) GTEST_SKIP() << "no second user id to run a client as: " << other.error().message();

  // A bare listener, so that the test holds both addresses of the
  // connection while the client waits for its reply.
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  socklen_t len = sizeof(sa);
  getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len);
  // The client blocks until it has its reply, so it runs on another thread while this one accepts.
  // The port is copied into the closure.
  auto client = std::async(std::launch::async, [port = ntohs(sa.sin_port)] {
    return httptest::DoAsOtherUser(port, "GET", "/");
  });
  int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(fd, 0);
  sockaddr_storage local{}, peer{};
  socklen_t l1 = sizeof(local), l2 = sizeof(peer);
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &l1);
  getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &l2);
  // Asked before the reply is sent, while the client must still hold its socket; once it closes,
  // the lookups would find no owner.
  EXPECT_EQ(internal::PeerUIDFromSockDiag(local, peer), other->uid);
  EXPECT_EQ(internal::PeerUIDFromProc(local, peer), other->uid);
  const std::string reply = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok";
  (void)!write(fd, reply.data(), reply.size());
  // Ends the reply, then reads until the client closes. Closing at once with request bytes still
  // unread could reset the connection and lose the reply.
  shutdown(fd, SHUT_WR);
  char scratch[4096];
  while (read(fd, scratch, sizeof(scratch)) > 0) {
  }
  close(fd);
  close(listener);
  auto resp = client.get();
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->body, "ok");

  // Through the server: once per connection, on first use.
  Router r = NewRouter();
  // Sends the id back as text, so the test can compare what the handler saw with the account that
  // made the request.
  r.Get("/who", [](ResponseWriter& w, Request& req) {
    auto uid = req.peer_uid();
    (void)w.Write(uid ? std::to_string(*uid) : "unknown");
  });
  httptest::Server srv(r);
  auto theirs = httptest::DoAsOtherUser(srv.port(), "GET", "/who");
  ASSERT_TRUE(theirs) << theirs.error().message();
  EXPECT_EQ(theirs->body, std::to_string(other->uid));
  // The same route asked by this process must give its own id, so an answer for one client is not
  // carried over to the next.
  auto mine = httptest::Do(srv.port(), "GET", "/who");
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->body, std::to_string(geteuid()));
}

}  // namespace
}  // namespace httpserver
