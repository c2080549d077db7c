// Test support for code that runs the local runtime: where the fake
// llama-server is built, a free loopback port, and waiting for a condition.
// Tests only.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "internal/quendaldesktop/llama/llama.h"
#include "internal/shared/testutil/testutil.h"

namespace llama::testing {

inline std::string FakeServerPath() {
  return testutil::BinaryDir() + "/internal/quendaldesktop/llama/fake-llama-server";
}

inline sockaddr_in LoopbackAddress(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// A port that was free a moment ago (the kernel's next ephemeral one).
inline int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = LoopbackAddress(0);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

// A socket of this process listening on 127.0.0.1:port (it never accepts);
// -1 when the port is taken.
inline int ListenOnLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = LoopbackAddress(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Polls until `pred` holds; false when `limit` passes first.
inline bool WaitUntil(const std::function<bool()>& pred,
                      std::chrono::milliseconds limit = std::chrono::minutes(2)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Short intervals, generous limits: fast tests that do not race the clock.
// A limit that ends a wait as soon as its event comes (a probe's answer, a
// dial, a replaced child's end) is one only a hang reaches.
inline Timings FastTimings() {
  Timings t;
  t.health_poll_interval = std::chrono::milliseconds(50);
  t.startup_timeout = std::chrono::seconds(30);
  t.probe_timeout = std::chrono::seconds(30);
  t.wait_poll_interval = std::chrono::milliseconds(50);
  t.reclaim_term_wait = std::chrono::seconds(10);
  t.reclaim_kill_wait = std::chrono::seconds(10);
  t.port_dial_timeout = std::chrono::seconds(30);
  t.port_dial_pause = std::chrono::milliseconds(30);
  t.stop_grace = std::chrono::seconds(10);
  t.replaced_exit_wait = std::chrono::seconds(30);
  return t;
}

}  // namespace llama::testing
