// What the git guard costs a git call of a folder not trusted, against the
// same call unguarded: on a generated repository (2,000 files in 100
// folders by default), in turns so that both meet the same load.
//
// "direct": git spawned as a program of the folder spawns it (the guard's
// git first on PATH, with the environment every program of the folder
// gets) against git spawned plainly, for `git rev-parse HEAD` and `git
// status --short`. "route": the real program's command route running
// `git rev-parse HEAD` and `sh -c 'git rev-parse HEAD'` with the folder not
// trusted against the same with it trusted. Prints the median time per
// call of each, their ratio next to the goal (at most 1.5x) and the
// machine's load; for the direct calls also the median processor time
// (user and system) per call, which the load moves less than the time.
//
//   gitguard_bench [files] [calls per kind]
#include <fmt/core.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bench/benchutil/server.h"
#include "internal/quendaldesktop/gitstore/gitstore.h"
#include "internal/quendaldesktop/workspacescope/command_env.h"
#include "internal/shared/core/environ.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/removal.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/process/process.h"

namespace {

using Clock = std::chrono::steady_clock;
using benchutil::Die;
using benchutil::RunSetup;

constexpr double kGoal = 1.5;
constexpr int kTurn = 10;  // calls of one kind before the other kind's

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::string Load() {
  std::vector<std::string> f = core::Fields(core::ReadFile("/proc/loadavg").value_or("?"));
  f.resize(std::min<size_t>(f.size(), 3));
  return core::Join(f, " ");
}

void MakeRepository(const std::string& ws, int files) {
  for (int i = 0; i < files; ++i) {
    std::string dir = fmt::format("{}/src/pkg{:03}", ws, i / 20);
    if (i % 20 == 0) (void)core::MkdirAll(dir);
    std::ofstream(fmt::format("{}/f{:02}.c", dir, i % 20)) << fmt::format("int f{}(void);\n", i);
  }
  RunSetup(ws, {"git", "init", "-q", "-b", "main"});
  RunSetup(ws, {"git", "add", "-A"});
  RunSetup(ws, {"git", "-c", "user.name=bench", "-c", "user.email=bench@example.com", "commit",
                "-qm", "init"});
  std::ofstream(ws + "/src/pkg000/f00.c") << "int changed;\n";
}

double CpuMs(const rusage& r) {
  return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1e3 +
         (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e3;
}

// The processor time of the last call (children waited for).
std::optional<double> last_cpu_ms;

// The time of one call of `argv` in `ws` with `env` on top of ours.
double Call(const std::string& path, const std::vector<std::string>& argv, const std::string& ws,
            const std::vector<std::string>& env) {
  process::Spec spec;
  spec.path = path;
  spec.argv = argv;
  spec.cwd = ws;
  spec.env = core::EnvironWith(env);
  rusage before{}, after{};
  ::getrusage(RUSAGE_CHILDREN, &before);
  auto start = Clock::now();
  auto r = process::RunCapture(core::Context::Background(), spec);
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  ::getrusage(RUSAGE_CHILDREN, &after);
  last_cpu_ms = CpuMs(after) - CpuMs(before);
  if (!r || r->exit_code != 0) {
    Die(fmt::format("{} failed: {}", core::Join(argv, " "),
                    r ? r->stderr_data : r.error().message()));
  }
  return ms;
}

struct Kind {
  std::string name;
  std::function<double()> plain, guarded;
  // Run before each turn of the kind's plain or guarded calls.
  std::function<void()> before_plain = [] {}, before_guarded = [] {};
};

void Report(const std::vector<Kind>& kinds, int calls) {
  for (const auto& k : kinds) {
    std::vector<double> plain, guarded, plain_cpu, guarded_cpu;
    auto one = [](const std::function<double()>& f, std::vector<double>& times,
                  std::vector<double>& cpu) {
      last_cpu_ms.reset();
      times.push_back(f());
      if (last_cpu_ms) cpu.push_back(*last_cpu_ms);
    };
    for (int i = 0; i < calls; i += kTurn) {
      k.before_plain();
      for (int j = 0; j < kTurn; ++j) one(k.plain, plain, plain_cpu);
      k.before_guarded();
      for (int j = 0; j < kTurn; ++j) one(k.guarded, guarded, guarded_cpu);
    }
    double p = Median(plain), g = Median(guarded);
    fmt::print("{:<40} plain {:7.2f} ms  guarded {:7.2f} ms  {:4.2f}x  (goal {:.1f}x) {}\n", k.name,
               p, g, g / p, kGoal, g / p <= kGoal ? "ok" : "OVER");
    if (!plain_cpu.empty() && !guarded_cpu.empty()) {
      double pc = Median(plain_cpu), gc = Median(guarded_cpu);
      fmt::print("{:<40} processor time: plain {:7.2f} ms  guarded {:7.2f} ms  {:4.2f}x\n", "", pc,
                 gc, gc / pc);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int calls = argc > 2 ? std::atoi(argv[2]) : 200;
  char tmpl[] = "/tmp/gitguard-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) Die("mkdtemp");
  const std::string root = tmpl;
  const std::string ws = root + "/ws";
  (void)core::MkdirAll(ws);
  // git of the bench alone: no user or system configuration.
  core::Setenv("GIT_CONFIG_GLOBAL", "/dev/null");
  core::Setenv("GIT_CONFIG_NOSYSTEM", "1");
  MakeRepository(ws, files);
  fmt::print("repository of {} files in {} folders; load at start {}\n", files, files / 20 + 2,
             Load());

  // Direct: as a program of the folder starts git.
  gitstore::SetSharedCacheDir(root + "/cache");
  // The guard beside the program the bench drives.
  gitstore::SetGitGuardDir(
      core::JoinPath(core::DirName(benchutil::ProgramPath()), gitstore::kGitGuardFolder));
  const std::string guard_dir = gitstore::GitGuardDir();
  if (guard_dir.empty()) Die("no git guard beside the bench (build quendal-desktop-git)");
  const std::string git = process::LookPath("git").value();
  auto env =
      quendaldesktop::workspacescope::CommandEnv(core::Context::Background(), "sh", ws, {}, false);
  if (!env) Die(env.error().message());
  const std::string guarded_git = guard_dir + "/git";
  std::vector<Kind> direct;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"git", "rev-parse", "HEAD"}, {"git", "status", "--short"}}) {
    direct.push_back({"direct: " + core::Join(args, " "),
                      [&, args] { return Call(git, args, ws, {}); },
                      [&, args] { return Call(guarded_git, args, ws, *env); }});
  }
  Report(direct, calls);

  // Route: the real program, the folder not trusted and trusted.
  benchutil::Server server(benchutil::ProgramPath(), ws, root + "/app",
                           {"GIT_CONFIG_GLOBAL=/dev/null", "GIT_CONFIG_NOSYSTEM=1"});
  auto trust = [&](bool trusted) {
    std::string body = fmt::format(R"({{"path":"{}","trustRepoConfig":{}}})", ws, trusted);
    if (benchutil::Status(benchutil::Exchange(server.port(), "POST", "/api/workspace", body)) !=
        200) {
      Die("cannot open the workspace");
    }
  };
  auto route = [&](const std::string& body) {
    auto start = Clock::now();
    std::string reply = benchutil::Exchange(server.port(), "POST", "/api/commands/run", body);
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (benchutil::Status(reply) != 200 ||
        benchutil::Body(reply).find("\"exitCode\":0") == std::string::npos) {
      Die("the command route failed: " + reply);
    }
    return ms;
  };
  std::vector<Kind> routes;
  for (const std::string& body :
       {std::string(R"({"command":"git","args":["rev-parse","HEAD"]})"),
        std::string(R"({"command":"sh","args":["-c","git rev-parse HEAD"]})")}) {
    routes.push_back({.name = "route: " + body,
                      .plain = [&, body] { return route(body); },
                      .guarded = [&, body] { return route(body); },
                      .before_plain = [&] { trust(true); },
                      .before_guarded = [&] { trust(false); }});
  }
  Report(routes, calls);
  fmt::print("load at end {}\n", Load());
  (void)core::RemoveTree(root);
  return 0;
}
