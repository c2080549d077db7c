// What choosing a folder and the first chat turn after a start cost on a
// git repository whose program folders hold many threads (8,000 and 32,000
// by default, made through the thread store as the program makes them,
// ignored by the repository as the program's own folders are), against the
// same repository with none, in turns so that every size meets the same
// load, each right after a commit in the repository (HEAD moved since the
// last opening, the ordinary case):
//
// - the first POST /api/workspace choosing the folder in a freshly started
//   program (started on an empty folder, its settings folder kept across
//   runs as a user's is);
// - the first chat turn sent as soon as a program started on the folder
//   answers /health, while what the start set off still runs: the time to
//   its first streamed word less the 300 ms the fake model waits before it;
// - the git guard's share of both, each in a fresh process of its own with
//   the shared folder of what the guard learns kept across runs, as the
//   program keeps it: the guard's work of an opening (the programs and
//   refusals the open-time question names, the git folders the writes
//   stay out of, the configuration a guarded run reads), and a status run
//   of the program's own as the first turn's git status makes it.
//
// The goal of all: within 1.25x of the folder without threads. Prints the
// medians next to it and the load average beside every series. Given a
// folder, the repositories are kept there for later runs.
//
//   gitopen_bench [folder for the workspaces] [most threads] [runs]
#include <fmt/core.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/benchutil/server.h"
#include "internal/quendaldesktop/docs/store.h"
#include "internal/quendaldesktop/gitstore/gitstore.h"
#include "internal/shared/ai/fakemodel/fakemodel.h"
#include "internal/shared/core/environ.h"
#include "internal/shared/core/files.h"
#include "internal/shared/jsonutil/json.h"
#include "internal/shared/process/process.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using benchutil::Die;
using benchutil::Exchange;

constexpr double kGoal = 1.25;
constexpr auto kModelFirstChunk = 300ms;
const std::vector<std::string> kGitEnv = {"GIT_CONFIG_GLOBAL=/dev/null", "GIT_CONFIG_NOSYSTEM=1"};

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// A repository of a few hundred source files that ignores the program's
// folders, with `threads` threads made by the thread store.
void MakeFolder(const std::string& ws, int threads) {
  for (int i = 0; i < 300; ++i) {
    const std::string dir = fmt::format("{}/src/m{:02}", ws, i / 30);
    (void)core::MkdirAll(dir);
    std::ofstream(fmt::format("{}/s{:02}.c", dir, i % 30)) << fmt::format("int s{};\n", i);
  }
  std::ofstream(ws + "/.gitignore") << ".quendal/\ndocs/loops/\n";
  benchutil::RunSetup(ws, {"git", "init", "-q", "-b", "main"});
  benchutil::RunSetup(ws, {"git", "add", "-A"});
  benchutil::RunSetup(ws, {"git", "-c", "user.name=bench", "-c", "user.email=bench@example.com",
                           "commit", "-qm", "init"});
  docs::FileStore store(ws + "/.quendal/sessions");
  store.SetWorkspaceRoot(ws);
  std::atomic<int> next{0};
  std::vector<std::jthread> workers;
  for (int w = 0; w < 6; ++w) {
    workers.emplace_back([&] {
      for (int i = next++; i < threads; i = next++) {
        if (!store.CreateSession(core::Context::Background(), fmt::format("Thread goal {}", i))) {
          std::abort();
        }
      }
    });
  }
}

// A commit in the folder: HEAD moves, as it does between two openings.
void Commit(const std::string& ws, int n) {
  std::ofstream(ws + "/src/m00/s00.c") << fmt::format("int s0 = {};\n", n);
  benchutil::RunSetup(ws, {"git", "-c", "user.name=bench", "-c", "user.email=bench@example.com",
                           "commit", "-qam", fmt::format("change {}", n)});
}

// The first turn's wait for its first streamed word, less the model's.
class Turns {
 public:
  explicit Turns(fakemodel::Server& model) : model_(model) {
    fakemodel::Reply r = fakemodel::Text("Hello there.");
    r.delay = kModelFirstChunk;
    model_.SetDefault(r);
  }

  // A profile on the fake model, saved in the settings folder of the
  // program on `port` (which later programs of that folder find).
  std::string AddAgent(int port) {
    std::string saved = Exchange(port, "POST", "/api/agents",
                                 jsonutil::Marshal(jsonutil::Object()
                                                       .Put("name", "bench")
                                                       .Put("kind", "api")
                                                       .Put("baseUrl", model_.BaseURL())
                                                       .Put("model", "bench-model")
                                                       .Build()));
    auto profile = jsonutil::Parse(benchutil::Body(saved));
    if (!profile || !profile->contains("id")) Die("agent profile not saved:\n" + saved);
    return (*profile)["id"].get<std::string>();
  }

  double One(int port, const std::string& agent) {
    const std::string body = jsonutil::Marshal(
        jsonutil::Object()
            .Put("agentId", agent)
            .Put("mode", "ask")
            .Put("messages",
                 jsonutil::Json::array(
                     {jsonutil::Object().Put("role", "user").Put("content", "Say hello.").Build()}))
            .Build());
    const auto start = Clock::now();
    std::optional<Clock::time_point> delta;
    std::string got = Exchange(port, "POST", "/api/chat/stream", body, [&](const std::string& s) {
      if (!delta && s.find("event: delta") != std::string::npos) delta = Clock::now();
    });
    if (!delta) Die("no delta event in:\n" + got.substr(0, 2000));
    return Ms(*delta - start) - Ms(kModelFirstChunk);
  }

 private:
  fakemodel::Server& model_;
};

void Report(const std::string& what, const std::vector<int>& sizes,
            const std::vector<std::vector<double>>& ms, const std::string& load) {
  fmt::print("{} (load average at the start {}, at the end {})\n", what, load,
             benchutil::LoadAverage());
  const double none = Median(ms[0]);
  for (size_t i = 0; i < sizes.size(); ++i) {
    const double m = Median(ms[i]);
    fmt::print("  {:>6} threads: median {:8.1f} ms (min {:.1f}, max {:.1f}), {:.2f}x none{}\n",
               sizes[i], m, *std::min_element(ms[i].begin(), ms[i].end()),
               *std::max_element(ms[i].begin(), ms[i].end()), m / none,
               i == 0 ? ""
                      : fmt::format("  (goal: within {:.2f}x: {})", kGoal,
                                    m <= kGoal * none ? "met" : "missed"));
  }
}

// The guard's share, in this process (a fresh one for each figure): what
// an opening of `folder` asks of the guard, or a status run of the
// program's own there ("status"), with `cache` as the shared folder of what
// the guard learns. Prints the milliseconds.
int GuardShare(const std::string& what, const std::string& folder, const std::string& cache) {
  core::Setenv("GIT_CONFIG_GLOBAL", "/dev/null");
  core::Setenv("GIT_CONFIG_NOSYSTEM", "1");
  gitstore::SetSharedCacheDir(cache);
  gitstore::SetGitGuardDir(
      core::JoinPath(core::DirName(benchutil::ProgramPath()), gitstore::kGitGuardFolder));
  const auto ctx = core::Context::Background();
  const gitstore::Store store(folder);
  const auto start = Clock::now();
  if (what == "status") {
    if (!store.StatusPorcelainZ(ctx)) Die("status");
  } else {
    // As an opening asks: the open-time question, the git folders, then
    // the configuration every guarded run reads first.
    if (!store.RepoPrograms(ctx) || !store.WriteRefusals(ctx)) Die("the open-time question");
    (void)store.KnowGitFolders(ctx);
    if (!store.RepoConfigGuardFor(ctx)) Die("the guard");
  }
  fmt::print("{:.3f}\n", Ms(Clock::now() - start));
  return 0;
}

double TimedShare(const std::string& what, const std::string& folder, const std::string& cache) {
  process::Spec spec;
  spec.path = "/proc/self/exe";
  spec.argv = {"gitopen_bench", "guard-share", what, folder, cache};
  auto got = process::RunCapture(core::Context::Background(), spec);
  if (!got || got->exit_code != 0) Die("guard share: " + (got ? got->stderr_data : ""));
  return std::atof(got->stdout_data.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc == 5 && std::string_view(argv[1]) == "guard-share") {
    return GuardShare(argv[2], argv[3], argv[4]);
  }
  std::string root;
  const bool kept = argc > 1;
  if (kept) {
    root = std::string(argv[1]) + "/qd-gitopen-bench";
  } else {
    char tmpl[] = "/tmp/qd-gitopen-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) Die("mkdtemp");
    root = tmpl;
  }
  const int most = argc > 2 ? std::atoi(argv[2]) : 32000;
  const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 7;
  std::error_code ec;
  (void)core::MkdirAll(root);
  std::vector<int> sizes = {0, 8000};
  if (most > 8000) sizes.push_back(most);
  std::vector<std::string> folders;
  for (int n : sizes) {
    const std::string folder = fmt::format("{}/ws-{}", root, n);
    // Made once: a folder kept from an earlier run is used again.
    if (!core::IsDir(folder + "/.git")) {
      std::filesystem::remove_all(folder, ec);
      (void)core::MkdirAll(folder);
      const auto start = Clock::now();
      MakeFolder(folder, n);
      fmt::print("a repository with {} threads made in {:.1f} s\n", n,
                 Ms(Clock::now() - start) / 1e3);
    }
    folders.push_back(folder);
  }
  for (const auto& app : std::filesystem::directory_iterator(root)) {
    if (app.path().filename().string().starts_with("app-")) std::filesystem::remove_all(app, ec);
  }
  const std::string empty = root + "/empty";
  (void)core::MkdirAll(empty);
  auto model = fakemodel::Server::Start();
  if (!model) Die("fake model: " + model.error().message());
  Turns turns(**model);

  // The first choice in a fresh program, after a commit.
  std::string load = benchutil::LoadAverage();
  std::vector<std::vector<double>> choose(sizes.size());
  int commits = 0;
  for (int r = 0; r < runs; ++r) {
    for (size_t i = 0; i < sizes.size(); ++i) {
      Commit(folders[i], ++commits);
      benchutil::Server server(benchutil::ProgramPath(), empty,
                               fmt::format("{}/app-choose-{}", root, sizes[i]), kGitEnv);
      const std::string body =
          jsonutil::Marshal(jsonutil::Object().Put("path", folders[i]).Build());
      const auto start = Clock::now();
      std::string reply = Exchange(server.port(), "POST", "/api/workspace", body);
      choose[i].push_back(Ms(Clock::now() - start));
      if (benchutil::Status(reply) != 200) Die("POST /api/workspace:\n" + reply);
    }
  }
  Report("the first POST /api/workspace in a fresh program, after a commit", sizes, choose, load);

  // The first chat turn as soon as a program started on the folder
  // answers, after a commit.
  std::vector<std::string> agents;
  for (size_t i = 0; i < sizes.size(); ++i) {
    benchutil::Server server(benchutil::ProgramPath(), folders[i],
                             fmt::format("{}/app-turn-{}", root, sizes[i]), kGitEnv);
    agents.push_back(turns.AddAgent(server.port()));
  }
  load = benchutil::LoadAverage();
  std::vector<std::vector<double>> first(sizes.size());
  for (int r = 0; r < runs; ++r) {
    for (size_t i = 0; i < sizes.size(); ++i) {
      Commit(folders[i], ++commits);
      benchutil::Server server(benchutil::ProgramPath(), folders[i],
                               fmt::format("{}/app-turn-{}", root, sizes[i]), kGitEnv);
      first[i].push_back(turns.One(server.port(), agents[i]));
    }
  }
  Report(
      "the first chat turn as soon as a start answers, after a commit (first word less the "
      "model's 300 ms)",
      sizes, first, load);

  // The guard's share of both.
  load = benchutil::LoadAverage();
  std::vector<std::vector<double>> opening(sizes.size()), status(sizes.size());
  for (int r = 0; r < runs; ++r) {
    for (size_t i = 0; i < sizes.size(); ++i) {
      Commit(folders[i], ++commits);
      const std::string cache = fmt::format("{}/app-guard-{}", root, sizes[i]);
      (void)core::MkdirAll(cache, 0700);
      opening[i].push_back(TimedShare("open", folders[i], cache));
      status[i].push_back(TimedShare("status", folders[i], cache));
    }
  }
  Report("the guard's share of an opening, in a fresh process after a commit", sizes, opening,
         load);
  Report("a status run of the program's own, the folder not trusted, in a fresh process", sizes,
         status, load);
  if (!kept) std::filesystem::remove_all(root, ec);
  return 0;
}
