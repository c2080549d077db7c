// Test support for code that runs the local runtime: where the fake
// llama-server is built, a runtime that leaves helpers behind, a free
// loopback port, and waiting for a condition. Tests only.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "internal/quendaldesktop/llama/llama.h"
#include "internal/shared/testutil/testutil.h"

namespace llama::testing {

inline std::string FakeServerPath() {
  return testutil::BinaryDir() + "/internal/quendaldesktop/llama/fake-llama-server";
}

// A runtime that, before it becomes the fake server, leaves two helpers
// that keep its standard output and error open: one double-forked that left
// its session (setsid), one only double-forked. Each writes its pid to a file
// in `pid_dir` and sleeps (for a time that names this test process); the
// runtime goes on once both have.
struct RuntimeWithHelpers {
  std::string binary;  // the script, to be run as the runtime
  std::string pid_dir;
  struct Helper {
    std::string name, sleep_secs;
  };
  std::vector<Helper> helpers;

  // The helpers' pids (0 for one that has not written its file).
  std::vector<pid_t> Pids() const {
    std::vector<pid_t> out;
    for (const auto& h : helpers) {
      out.push_back(
          static_cast<pid_t>(std::atoi(testutil::ReadFileOrEmpty(pid_dir + "/" + h.name).c_str())));
    }
    return out;
  }
  // What a failed test left running.
  void KillLeft() const {
    for (const auto& h : helpers) {
      for (pid_t pid : testutil::ProcessesRunning({"sleep", h.sleep_secs})) ::kill(pid, SIGKILL);
    }
  }
};

inline RuntimeWithHelpers WriteRuntimeWithHelpers(const testutil::TempDir& dir) {
  RuntimeWithHelpers r;
  r.pid_dir = dir.Mkdir("runtime-helpers");
  const std::string tag = std::to_string(::getpid());
  r.helpers = {{"setsid", "1401" + tag}, {"forked", "1402" + tag}};
  const std::string d = "'" + r.pid_dir + "'";
  std::string script;
  for (const auto& h : r.helpers) {
    script += std::string("( ") + (h.name == "setsid" ? "setsid " : "") + "sh -c 'echo $$ > \"$0/" +
              h.name + ".tmp\"; mv \"$0/" + h.name + ".tmp\" \"$0/" + h.name + "\"; exec sleep " +
              h.sleep_secs + "' " + d + " & )\n";
  }
  script += "while [ ! -e " + d + "/setsid ] || [ ! -e " + d +
            "/forked ]; do sleep 0.01; done\nexec '" + FakeServerPath() + "' \"$@\"";
  r.binary = testutil::WriteScript(dir.Sub("bin/runtime-with-helpers"), script);
  return r;
}

inline sockaddr_in LoopbackAddress(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// Claims `port` for this test for a few minutes, against the tests of every
// other program on the machine that draw ports here too: the port is drawn
// free, but the runtime that listens on it may start seconds later, and a
// test beside this one could draw it meanwhile. A claim is a file made with
// O_EXCL in the folder of the current five minutes; one in that folder or
// the one before holds. Folders older than that are dropped. Where no claim
// can be made, every port counts as claimed by this test.
inline bool ClaimPort(int port) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // In the build's own folder, which every test program of the build
  // shares: not in /tmp, where another user could plant the folder or a
  // link in its place.
  const fs::path root = fs::path(testutil::BinaryDir()) / "test-ports";
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  const long long bucket = minutes / 5;
  fs::create_directories(root / std::to_string(bucket), ec);
  if (ec) return true;
  const std::string name = std::to_string(port);
  if (fs::exists(root / std::to_string(bucket - 1) / name, ec)) return false;
  int fd = ::open((root / std::to_string(bucket) / name).c_str(),
                  O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return errno != EEXIST;  // no claims can be made here
  ::close(fd);
  for (const auto& entry : fs::directory_iterator(root, ec)) {
    const std::string folder = entry.path().filename();
    if (folder.find_first_not_of("0123456789") == std::string::npos &&
        std::stoll(folder) < bucket - 1) {
      fs::remove_all(entry.path(), ec);
    }
  }
  return true;
}

// A port that was free a moment ago. It is drawn at random from below the
// kernel's ephemeral range: a port from that range goes on being handed out
// to every bind to port 0 and every outgoing connection of the programs
// beside this one, so it could be taken before the test listens on it. The
// tests that draw from below claim what they draw (ClaimPort).
inline int FreeLoopbackPort() {
  auto bindable = [](int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = LoopbackAddress(port);
    socklen_t len = sizeof addr;
    int got = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      got = ntohs(addr.sin_port);
    }
    ::close(fd);
    return got;
  };
  int ephemeral_low = 32768;
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  range >> ephemeral_low;
  constexpr int kLowest = 20000;  // above the ports services and the program use
  if (ephemeral_low - kLowest >= 1000) {
    thread_local std::mt19937 rng(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
    std::uniform_int_distribution<int> pick(kLowest, ephemeral_low - 1);
    for (int tries = 0; tries < 1000; ++tries) {
      const int port = pick(rng);
      if (bindable(port) && ClaimPort(port)) return port;
    }
  }
  return bindable(0);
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
  t.startup_timeout = std::chrono::minutes(2);
  t.probe_timeout = std::chrono::minutes(2);
  t.wait_poll_interval = std::chrono::milliseconds(50);
  t.reclaim_term_wait = std::chrono::minutes(2);
  t.reclaim_kill_wait = std::chrono::minutes(2);
  t.port_dial_timeout = std::chrono::minutes(2);
  t.port_dial_pause = std::chrono::milliseconds(30);
  t.stop_grace = std::chrono::minutes(2);
  t.replaced_exit_wait = std::chrono::minutes(2);
  return t;
}

}  // namespace llama::testing
