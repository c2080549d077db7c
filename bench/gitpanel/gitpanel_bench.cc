// What git costs while the Source Control panel is open: the real
// quendal-desktop runs headless on a generated repository (20,000 files by
// default) and GET /api/workspace/git/status is asked every 30 s, as the
// panel does, for a few minutes; then the panel closes and a last minute
// passes. Each minute prints the CPU time of the server's children (git and
// what git starts: the kernel adds a child's time to its parent's when it
// is reaped, /proc/<pid>/stat cutime and cstime) as a share of one core,
// next to the goal of at most 5 %, and what the server's log said about
// keeping the status fresh.
//
// With "status" first, instead: the status route against plain `git status`
// on a repository of 27,000 files by default, in turns (goal: within 1.2x),
// in time on the clock and in processor time (the server's own and its
// children's against git's).
//
//   gitpanel_bench [files] [minutes open] [seconds between polls]
//   gitpanel_bench status [files] [turns]
#include <fmt/core.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/benchutil/server.h"
#include "internal/shared/core/environ.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/process/process.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr double kGoalShare = 0.05;

using benchutil::Die;
using benchutil::RunSetup;

// A repository of `files` files in folders of 100, committed, with a few
// uncommitted changes.
void MakeRepository(const std::string& ws, int files) {
  for (int i = 0; i < files; ++i) {
    std::string dir = fmt::format("{}/src/pkg{:03}", ws, i / 100);
    if (i % 100 == 0) (void)core::MkdirAll(dir);
    // Plain writes: seeding only.
    std::ofstream(fmt::format("{}/file{:02}.go", dir, i % 100))
        << fmt::format("package pkg\n\n// file {}\nfunc F{}() int {{ return {} }}\n", i, i, i);
  }
  RunSetup(ws, {"git", "init", "-q", "-b", "main"});
  RunSetup(ws, {"git", "add", "-A"});
  RunSetup(ws, {"git", "-c", "user.name=bench", "-c", "user.email=bench@example.com", "commit",
                "-qm", "init"});
  std::ofstream(ws + "/src/pkg000/file00.go") << "package pkg\n// changed\n";
  std::ofstream(ws + "/notes.txt") << "untracked\n";
}

// CPU time of the process's reaped children, and its own.
struct Cpu {
  double children_s = 0;
  double own_s = 0;
};

Cpu CpuOf(pid_t pid) {
  std::string stat = core::ReadFile(fmt::format("/proc/{}/stat", pid)).value_or("");
  size_t paren = stat.rfind(')');
  if (paren == std::string::npos) Die("cannot read /proc/<pid>/stat");
  // Fields from the state on: utime, stime, cutime and cstime are the
  // 14th to 17th of the whole line.
  std::vector<std::string> f = core::Fields(stat.substr(paren + 1));
  if (f.size() < 15) Die("short /proc/<pid>/stat");
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  auto at = [&](size_t field) { return std::strtod(f[field - 3].c_str(), nullptr) / tick; };
  return Cpu{at(16) + at(17), at(14) + at(15)};
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The processor time of this process's reaped children so far.
double ChildrenCpu() {
  rusage ru{};
  ::getrusage(RUSAGE_CHILDREN, &ru);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

// GET /api/workspace/git/status against `git status` in the same folder, in
// turns, after a few of each to warm both.
int StatusAgainstGit(int files, int turns) {
  char tmpl[] = "/tmp/qd-gitstatus-bench-XXXXXX";
  const char* dir = ::mkdtemp(tmpl);
  if (!dir) Die("no temporary folder");
  const std::string root = dir, ws = root + "/ws";
  (void)core::MkdirAll(ws);
  MakeRepository(ws, files);
  fmt::print("repository of {} files; quendal-desktop {}\nload average before: {}\n", files,
             benchutil::ProgramPath(), benchutil::LoadAverage());
  std::vector<double> ours_ms, git_ms, ours_cpu, git_cpu;
  {
    benchutil::Server server(benchutil::ProgramPath(), ws, root + "/app");
    auto status = [&] {
      std::string got = benchutil::Exchange(server.port(), "GET", "/api/workspace/git/status");
      if (benchutil::Status(got) != 200) Die("git status answered:\n" + got.substr(0, 500));
    };
    auto git = [&] { RunSetup(ws, {"git", "status"}); };
    for (int i = 0; i < 3; ++i) {
      status();
      git();
    }
    for (int i = 0; i < turns; ++i) {
      Cpu before = CpuOf(server.pid());
      auto t = Clock::now();
      status();
      ours_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
      Cpu after = CpuOf(server.pid());
      ours_cpu.push_back((after.children_s - before.children_s + after.own_s - before.own_s) *
                         1000);
      const double c = ChildrenCpu();
      t = Clock::now();
      git();
      git_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
      git_cpu.push_back((ChildrenCpu() - c) * 1000);
    }
  }
  const double a = Median(ours_ms), b = Median(git_ms);
  double cpu_a = 0, cpu_b = 0;
  for (double v : ours_cpu) cpu_a += v;
  for (double v : git_cpu) cpu_b += v;
  fmt::print(
      "GET /api/workspace/git/status: median {:.1f} ms, processor time {:.1f} ms per request\n"
      "git status:                    median {:.1f} ms, processor time {:.1f} ms per run\n"
      "{:.2f}x on the clock, {:.2f}x in processor time, {} turns (goal: within 1.2x: {}); load "
      "average after: {}\n",
      a, cpu_a / turns, b, cpu_b / turns, a / b, cpu_a / cpu_b, turns,
      a <= 1.2 * b ? "met" : "missed", benchutil::LoadAverage());
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return 0;
}

int Count(const std::string& text, std::string_view what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "status") {
    return StatusAgainstGit(argc > 2 ? std::atoi(argv[2]) : 27000,
                            argc > 3 ? std::atoi(argv[3]) : 40);
  }
  const int files = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int minutes_open = argc > 2 ? std::atoi(argv[2]) : 3;
  const auto poll = std::chrono::seconds(argc > 3 ? std::atoi(argv[3]) : 30);
  if (files < 1 || minutes_open < 1 || poll <= 0s) {
    Die("usage: gitpanel_bench [files] [minutes open] [seconds between polls]");
  }
  char tmpl[] = "/tmp/qd-gitpanel-bench-XXXXXX";
  const char* dir = ::mkdtemp(tmpl);
  if (!dir) Die("no temporary folder");
  const std::string root = dir, ws = root + "/ws";
  (void)core::MkdirAll(ws);
  fmt::print(
      "repository of {} files; the panel asks for the status every {} s for {} min, then\n"
      "closes for 1 min; quendal-desktop {}\nload average before: {}\n\n",
      files, poll.count(), minutes_open, benchutil::ProgramPath(), benchutil::LoadAverage());
  std::fflush(stdout);
  MakeRepository(ws, files);

  const std::string log_path = root + "/server.log";
  core::Setenv("QD_BENCH_SERVER_LOG", log_path);
  double worst_open = 0;
  {
    benchutil::Server server(benchutil::ProgramPath(), ws, root + "/app");
    const pid_t pid = server.pid();
    fmt::print("{:<26} {:>6} {:>16} {:>14} {:>14}\n", "minute", "polls", "git CPU (s)",
               "of one core", "server CPU (s)");
    const auto start = Clock::now();
    auto next_poll = start;
    Cpu last = CpuOf(pid);
    std::vector<double> poll_ms;
    for (int minute = 1; minute <= minutes_open + 1; ++minute) {
      const bool open = minute <= minutes_open;
      const auto end = start + std::chrono::minutes(minute);
      int polls = 0;
      while (Clock::now() < end) {
        if (open && Clock::now() >= next_poll) {
          auto t = Clock::now();
          std::string got = benchutil::Exchange(server.port(), "GET", "/api/workspace/git/status");
          if (benchutil::Status(got) != 200) Die("git status answered:\n" + got.substr(0, 500));
          poll_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
          ++polls;
          next_poll += poll;
        }
        auto wake = open ? std::min(end, next_poll) : end;
        std::this_thread::sleep_until(std::min(wake, Clock::now() + 1s));
      }
      Cpu now = CpuOf(pid);
      const double git_s = now.children_s - last.children_s;
      const double share = git_s / 60;
      if (open && minute > 1) worst_open = std::max(worst_open, share);
      fmt::print("{:<26} {:>6} {:>16.2f} {:>13.1f}% {:>14.2f}\n",
                 fmt::format("{} ({})", minute, open ? "panel open" : "panel closed"), polls, git_s,
                 share * 100, now.own_s - last.own_s);
      last = now;
      std::fflush(stdout);
    }
    std::sort(poll_ms.begin(), poll_ms.end());
    if (!poll_ms.empty()) {
      fmt::print("\nGET /api/workspace/git/status: median {:.1f} ms of {} polls\n",
                 poll_ms[poll_ms.size() / 2], poll_ms.size());
    }
  }
  const std::string log = core::ReadFile(log_path).value_or("");
  fmt::print("server log, background status readings given up for their CPU time: {} time(s)\n",
             Count(log, "keeping it fresh may spend"));
  if (minutes_open > 1) {
    fmt::print(
        "git CPU with the panel open, worst minute after the first: {:.1f}% of one core  (goal: "
        "at most {:.0f}%: {})\n",
        worst_open * 100, kGoalShare * 100, worst_open <= kGoalShare ? "met" : "missed");
  }
  fmt::print("load average after: {}\n", benchutil::LoadAverage());
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return 0;
}
