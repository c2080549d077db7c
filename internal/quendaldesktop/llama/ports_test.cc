/*
 * Checks the port lookup and the readiness probe against real sockets, real processes and a fake
 * HTTP server. The port tests begin with a fixed table, go on to find this very process behind a
 * socket it opened, and then show that a claimed port stays claimed across a fork. The probe test
 * feeds probeReady pairs of answers for the two routes, then a port where nothing listens. Waits
 * that end with their event get 60 seconds; the one wait that has to run out gets 200
 * milliseconds.
 */
#include "internal/quendaldesktop/llama/ports.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>

#include "internal/quendaldesktop/llama/probe.h"
#include "internal/quendaldesktop/llama/testsupport.h"
#include "internal/shared/ai/fakemodel/fakemodel.h"

namespace llama {
namespace {

using namespace std::chrono_literals;

TEST(Ports, ListeningInodesReadsOnlyListenersOnThePort) {
  // Port 8080 is 1F90; state 0A is LISTEN, 01 ESTABLISHED.
  std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
      "inode\n"
      "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 "
      "111 1 0000000000000000 100 0 0 10 0\n"
      "   1: 0100007F:1F90 0100007F:D2F0 01 00000000:00000000 00:00000000 00000000  1000        0 "
      "222 1 0000000000000000 20 4 30 10 -1\n"
      "   2: 00000000:1F91 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 "
      "333 1 0000000000000000 100 0 0 10 0\n"
      "   3: 00000000000000000000000000000000:1F90 00000000000000000000000000000000:0000 0A "
      "00000000:00000000 00:00000000 00000000  1000        0 444 1 0000000000000000 100 0 0 10 0\n"
      "   4: garbage\n";
  // Inode 222 is on the same port but in state 01, so it is left out. 444 shows that the 32-digit
  // addresses of tcp6 are read too, and the garbage row adds nothing.
  EXPECT_EQ(ListeningInodes(table, 8080), (std::vector<unsigned long>{111, 444}));
  EXPECT_EQ(ListeningInodes(table, 8081), (std::vector<unsigned long>{333}));
  EXPECT_TRUE(ListeningInodes(table, 9).empty());
  EXPECT_TRUE(ListeningInodes("", 8080).empty());
}

TEST(Ports, FindsTheOwnerOfAListenerAndTellsOursApart) {
  int port = testing::FreeLoopbackPort();
  EXPECT_FALSE(ListenersOnPort(port).listening);
  // A failed dial means the port is free, so this returns early and does not use up its 60
  // seconds.
  EXPECT_TRUE(WaitPortFree(port, 60s, 60s, 10ms));

  int sock = testing::ListenOnLoopback(port);
  ASSERT_GE(sock, 0);

  PortListeners l = ListenersOnPort(port);
  ASSERT_TRUE(l.listening);
  // One holder is expected because only this process has the socket open.
  ASSERT_EQ(l.holders.size(), 1u);
  const PortHolder& h = l.holders[0];
  EXPECT_EQ(h.pid, ::getpid());
  EXPECT_EQ(h.uid, ::getuid());
  EXPECT_EQ(h.pgid, ::getpgrp());
  std::string self = RealPath("/proc/self/exe");
  EXPECT_EQ(h.exe, self);
  // Ours only when the executable is one of the runtime binaries.
  EXPECT_TRUE(IsOwnRuntime(h, {"/elsewhere/llama-server", self}));
  // This test program is a different file from the fake server, so the same user alone is not
  // enough.
  EXPECT_FALSE(IsOwnRuntime(h, {RealPath(testing::FakeServerPath())}));
  // The reverse case: the executable matches, but the user id is off by one.
  PortHolder other_user = h;
  other_user.uid = h.uid + 1;
  EXPECT_FALSE(IsOwnRuntime(other_user, {self}));

  // Nobody accepts on this socket; the kernel completes the connection from the listen backlog.
  EXPECT_TRUE(DialLoopback(port, 60s));
  // Every dial succeeds, so only the limit ends the wait. With 10 ms pauses in 200 ms there are
  // about 20 dials, well below the backlog of 128 that the unaccepted connections fill.
  EXPECT_FALSE(WaitPortFree(port, 200ms, 60s, 10ms));
  ::close(sock);
  EXPECT_TRUE(WaitPortFree(port, 60s, 60s, 10ms));
}

// A port the tests draw stays theirs for a while: the test programs beside
// this one (a child here) do not draw it again, although nothing listens on
// it yet.
TEST(Ports, ADrawnPortIsNotDrawnByAnotherProgram) {
  const int port = testing::FreeLoopbackPort();
  ASSERT_GT(port, 0);
  // Drawing the port has already claimed it, so a second claim is refused even within the same
  // process.
  EXPECT_FALSE(testing::ClaimPort(port));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child reports through its exit status, 0 when its claim was refused. It leaves with _exit
  // so that it neither runs the parent's exit handlers nor flushes its copied output buffers.
  if (child == 0) ::_exit(testing::ClaimPort(port) ? 1 : 0);
  int st = 0;
  ASSERT_EQ(::waitpid(child, &st, 0), child);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "another program could draw " << port;
}

TEST(Probe, ReadinessFollowsHealthThenModels) {
  struct Case {
    std::string name;
    int health;
    std::string health_body;
    int models;  // 0: the models route is not asked
    bool ready;
    std::string detail;
  };
  std::vector<Case> cases = {
      {"healthy", 200, R"({"status":"ok"})", 0, true, ""},
      {"loading with a body", 503, "  {\"error\":\"Loading model\"}\n", 0, false,
       R"(local model loading: {"error":"Loading model"})"},
      {"loading without a body", 503, "", 0, false, "local model loading: 503 Service Unavailable"},
      {"no health route, models need a key", 404, "", 401, true, ""},
      {"health not allowed, models fine", 405, "", 200, true, ""},
      {"no health route, models broken", 404, "", 500, false, "500 Internal Server Error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakemodel::Options opts;
    opts.route = [c](const std::string&,
                     const std::string& path) -> std::optional<fakemodel::Reply> {
      fakemodel::Reply r = fakemodel::Status(path == "/health" ? c.health : c.models,
                                             path == "/health" ? c.health_body : "");
      r.raw = true;
      return r;
    };
    auto server = fakemodel::Server::Start(opts);
    ASSERT_TRUE(server);
    // The two added slashes must be trimmed by the probe; otherwise the path would not equal
    // "/health" and the fake server would answer with the models status.
    ProbeResult got = probeReady(core::Context::Background(), (*server)->BaseURL() + "//", 60s);
    EXPECT_EQ(got.ready, c.ready);
    EXPECT_EQ(got.detail, c.detail);
  }
  // Nothing listening: the client's error text.
  int port = testing::FreeLoopbackPort();
  ProbeResult down = probeReady(core::Context::Background(), BaseURLForPort(port), 60s);
  EXPECT_FALSE(down.ready);
  EXPECT_NE(down.detail.find("/health"), std::string::npos) << down.detail;
}

}  // namespace
}  // namespace llama
