// Start-up of quendal-desktop: the time from starting the program to the
// first 200 on /health (each run with a fresh application directory), and
// its memory when idle with a workspace open. Printed next to the goals.
//   startup_bench <program> <workspace> [runs]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/shared/core/environ.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

bool HealthOK(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::string req = "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nConnection: close\r\n\r\n";
    if (::write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
      char buf[64] = {};
      ssize_t n = ::read(fd, buf, sizeof buf - 1);
      ok = n > 12 && std::string(buf, 12) == "HTTP/1.1 200";
    }
  }
  ::close(fd);
  return ok;
}

// A /proc/<pid>/<file> line's number in KiB ("VmRSS:", "Pss:").
long KiB(pid_t pid, const std::string& file, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + key.size(), nullptr, 10);
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <program> <workspace> [runs]\n", argv[0]);
    return 2;
  }
  std::string program = argv[1], workspace = argv[2];
  int runs = argc > 3 ? std::atoi(argv[3]) : 10;
  int port = FreePort();
  char tmpl[] = "/tmp/qd-startup-XXXXXX";
  std::string tmp = ::mkdtemp(tmpl);

  std::vector<double> ms;
  long rss = -1, pss = -1;
  for (int r = 0; r < runs; ++r) {
    std::string app = tmp + "/app" + std::to_string(r);
    std::vector<std::string> env_s =
        core::EnvironWith({"QUENDAL_DESKTOP_CONFIG_DIR=" + app, "QUENDAL_DESKTOP_WEBVIEW=false",
                           "QUENDAL_DESKTOP_PORT=" + std::to_string(port)});
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string flag = "--workspace";
    std::vector<char*> args{program.data(), flag.data(), workspace.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    auto start = Clock::now();
    if (posix_spawn(&pid, program.c_str(), &fa, nullptr, args.data(), envp.data()) != 0) {
      std::perror("spawn");
      return 1;
    }
    posix_spawn_file_actions_destroy(&fa);
    while (!HealthOK(port)) {
      if (Clock::now() - start > std::chrono::seconds(30)) {
        std::fprintf(stderr, "no answer on /health within 30 s\n");
        ::kill(pid, SIGKILL);
        return 1;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (r == runs - 1) {
      std::this_thread::sleep_for(std::chrono::seconds(2));  // idle
      rss = KiB(pid, "status", "VmRSS:");
      pss = KiB(pid, "smaps_rollup", "Pss:");
    }
    ::kill(pid, SIGTERM);
    int st;
    ::waitpid(pid, &st, 0);
  }
  std::string rm = "rm -rf '" + tmp + "'";
  if (std::system(rm.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", tmp.c_str());

  std::vector<double> sorted = ms;
  std::sort(sorted.begin(), sorted.end());
  double median = sorted.size() % 2
                      ? sorted[sorted.size() / 2]
                      : (sorted[sorted.size() / 2 - 1] + sorted[sorted.size() / 2]) / 2;
  std::printf(
      "start to first 200 on /health: median %.1f ms of %d runs (min %.1f, max %.1f)"
      "  goal: under 30 ms\n",
      median, runs, sorted.front(), sorted.back());
  std::printf("idle with a workspace open: RSS %.1f MiB, PSS %.1f MiB  goal: RSS under 20 MiB\n",
              rss / 1024.0, pss / 1024.0);
  return 0;
}
