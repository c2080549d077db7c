// Start-up of quendal-desktop: the time from starting the program to the
// first 200 on /health (each run with a fresh application directory), and
// its memory when idle with a workspace open. With an nginx given, nginx is
// timed the same way in the same run, each of its starts right after one of
// ours, so the start-up is also a ratio that the machine's load does not
// decide: nginx serving with one process (worker_processes 1), as our
// program does, which the goal compares with, and beside it nginx with a
// worker per core (worker_processes auto). Printed next to the goals, each with its
// configuration.
//   startup_bench <program> <workspace> [runs] [nginx]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/shared/core/environ.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Start-up as a multiple of a single-process nginx's, measured in the same
// run: the README's goal, no slower than it.
constexpr double kGoalRatio = 1.0;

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

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Starts a program and gives the milliseconds to its first 200 on /health,
// or -1 (the program killed) when none came within 30 s.
double TimeToHealth(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    int port, pid_t* pid) {
  std::vector<std::string> args_s = argv, env_s = env;
  std::vector<char*> args, envp;
  for (auto& a : args_s) args.push_back(a.data());
  args.push_back(nullptr);
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  auto start = Clock::now();
  int rc = posix_spawn(pid, args_s[0].c_str(), &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    std::fprintf(stderr, "spawn %s: %s\n", args_s[0].c_str(), std::strerror(rc));
    return -1;
  }
  while (!HealthOK(port)) {
    if (Clock::now() - start > std::chrono::seconds(30)) {
      std::fprintf(stderr, "%s: no answer on /health within 30 s\n", args_s[0].c_str());
      ::kill(*pid, SIGKILL);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void Stop(pid_t pid) {
  ::kill(pid, SIGTERM);
  int st;
  ::waitpid(pid, &st, 0);
}

// nginx serving /health from a file with an access log, set up as
// bench/http sets it up; `workers` is its worker_processes ("1", "auto").
std::string WriteNginxConf(const std::string& dir, int port, const std::string& workers) {
  std::string www = dir + "/www";
  ::mkdir(www.c_str(), 0755);
  std::ofstream(www + "/health") << "ok";
  std::string conf = dir + "/nginx-" + workers + ".conf";
  // Started as root, the workers would run as nobody, who may not enter
  // the private temporary folder: they run as the caller.
  std::ofstream(conf) << "daemon off;\n"
                      << (::geteuid() == 0 ? "user root;\n" : "") << "worker_processes " << workers
                      << ";\npid " << dir << "/nginx-" << workers << ".pid;\nerror_log " << dir
                      << "/error.log;\nevents { worker_connections 1024; }\nhttp {\n  access_log "
                      << dir << "/access.log;\n  client_body_temp_path " << dir
                      << ";\n  proxy_temp_path " << dir << ";\n  fastcgi_temp_path " << dir
                      << ";\n  uwsgi_temp_path " << dir << ";\n  scgi_temp_path " << dir
                      << ";\n  server {\n    listen 127.0.0.1:" << port << ";\n    root " << www
                      << ";\n    default_type text/plain;\n  }\n}\n";
  return conf;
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

// One nginx configuration timed beside ours.
struct Nginx {
  std::string label;    // as printed
  std::string workers;  // worker_processes
  std::string conf;
  std::vector<double> ms;
};

void PrintRange(const char* what, const std::vector<double>& ms) {
  std::printf("%-52s median %6.1f ms (min %.1f, max %.1f)\n", what, Median(ms),
              *std::min_element(ms.begin(), ms.end()), *std::max_element(ms.begin(), ms.end()));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <program> <workspace> [runs] [nginx]\n", argv[0]);
    return 2;
  }
  std::string program = argv[1], workspace = argv[2];
  int runs = argc > 3 ? std::atoi(argv[3]) : 10;
  std::string nginx = argc > 4 ? argv[4] : "";
  if (runs < 1) runs = 10;
  int port = FreePort();
  int nginx_port = FreePort();
  char tmpl[] = "/tmp/qd-startup-XXXXXX";
  std::string tmp = ::mkdtemp(tmpl);
  // The goal's reference first: a single process, as ours is.
  std::vector<Nginx> nginxes;
  if (!nginx.empty()) {
    nginxes.push_back({"nginx, worker_processes 1 (master + 1 worker)", "1", "", {}});
    nginxes.push_back({"nginx, worker_processes auto (master + " +
                           std::to_string(::sysconf(_SC_NPROCESSORS_ONLN)) + " workers)",
                       "auto",
                       "",
                       {}});
    for (auto& n : nginxes) n.conf = WriteNginxConf(tmp, nginx_port, n.workers);
  }

  std::vector<double> ms;
  long rss = -1, pss = -1;
  for (int r = 0; r < runs; ++r) {
    std::string app = tmp + "/app" + std::to_string(r);
    pid_t pid;
    double t = TimeToHealth(
        {program, "--workspace", workspace},
        core::EnvironWith({"QUENDAL_DESKTOP_CONFIG_DIR=" + app, "QUENDAL_DESKTOP_WEBVIEW=false",
                           "QUENDAL_DESKTOP_PORT=" + std::to_string(port)}),
        port, &pid);
    if (t < 0) return 1;
    ms.push_back(t);
    if (r == runs - 1) {
      std::this_thread::sleep_for(std::chrono::seconds(2));  // idle
      rss = KiB(pid, "status", "VmRSS:");
      pss = KiB(pid, "smaps_rollup", "Pss:");
    }
    Stop(pid);
    // Each nginx right after ours, so that all see the same machine.
    for (auto& n : nginxes) {
      t = TimeToHealth({nginx, "-e", tmp + "/error.log", "-c", n.conf, "-p", tmp}, core::Environ(),
                       nginx_port, &pid);
      if (t < 0) return 1;
      n.ms.push_back(t);
      Stop(pid);
    }
  }
  std::string rm = "rm -rf '" + tmp + "'";
  if (std::system(rm.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", tmp.c_str());

  std::printf("start to the first 200 on /health, %d runs each, interleaved:\n", runs);
  PrintRange("quendal-desktop (one process, headless)", ms);
  for (const auto& n : nginxes) PrintRange(n.label.c_str(), n.ms);
  const double median = Median(ms);
  for (size_t i = 0; i < nginxes.size(); ++i) {
    const double ratio = median / Median(nginxes[i].ms);
    if (i == 0) {
      std::printf("start-up against %s: %.2fx  goal: at most %.1fx: %s\n", nginxes[i].label.c_str(),
                  ratio, kGoalRatio, ratio <= kGoalRatio ? "met" : "missed");
    } else {
      std::printf("start-up against %s: %.2fx  (reported, no goal)\n", nginxes[i].label.c_str(),
                  ratio);
    }
  }
  std::printf(
      "idle with a workspace open: RSS %.1f MiB, PSS %.1f MiB  goal: RSS under 20 MiB: %s\n",
      rss / 1024.0, pss / 1024.0, rss < 20 * 1024 ? "met" : "missed");
  return 0;
}
