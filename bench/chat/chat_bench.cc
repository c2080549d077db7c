// Time from a chat request to its first streamed word, less the time the
// model itself took to send it. The real quendal-desktop runs headless on a
// git workspace, then on the same files in a folder that is not a
// repository, then on a git repository of many files (27,000 by default),
// next to the time of a plain `git status` there; the fake model server (in
// this process) waits 300 ms before its first chunk. Prints medians next to
// the goal; checks nothing.
//
//   chat_bench [turns] [quendal-desktop binary] [files of the large repository]
//
// Three series with a goal: the first turn of a freshly started program
// (sent after the same pause as the spaced turns, as a person types a first
// message once the page is up), turns back to back, as in a conversation,
// and turns spaced beyond the time an unwatched working-tree reading of git
// stays good (the reading a turn finds is one the watch of the work tree
// kept good, or the workspace kept fresh meanwhile). A last turn, after the
// workspace sat unused for longer than it keeps its git status fresh, is
// reported without a goal.
#include <fmt/core.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/benchutil/server.h"
#include "internal/quendaldesktop/gitfacts/gitfacts.h"
#include "internal/shared/ai/fakemodel/fakemodel.h"
#include "internal/shared/core/environ.h"
#include "internal/shared/core/files.h"
#include "internal/shared/jsonutil/json.h"
#include "internal/shared/process/process.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kModelFirstChunk = 300ms;
constexpr double kGoalMs = 15;
constexpr int kWorkspaceFiles = 2000;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

using benchutil::Die;
using benchutil::Exchange;
using benchutil::RunSetup;

// A tree of `files` files; with `git`, a repository of it with a few
// uncommitted changes.
void MakeWorkspace(const std::string& ws, bool git, int files = kWorkspaceFiles) {
  for (int i = 0; i < files; ++i) {
    std::string dir = fmt::format("{}/src/pkg{:02}", ws, i / 50);
    (void)core::MkdirAll(dir);
    (void)core::WriteFileAtomic(
        fmt::format("{}/file{:03}.go", dir, i % 50),
        fmt::format("package pkg\n\n// file {}\nfunc F{}() int {{ return {} }}\n", i, i, i));
  }
  (void)core::WriteFileAtomic(ws + "/README.md", "# Bench project\n\nA generated tree.\n");
  (void)core::WriteFileAtomic(ws + "/AGENTS.md", "Keep functions short.\n");
  (void)core::WriteFileAtomic(ws + "/go.mod", "module example.com/bench\n\ngo 1.22\n");
  if (!git) return;
  RunSetup(ws, {"git", "init", "-q", "-b", "main"});
  RunSetup(ws, {"git", "add", "-A"});
  RunSetup(ws, {"git", "-c", "user.name=bench", "-c", "user.email=bench@example.com", "commit",
                "-qm", "init"});
  (void)core::WriteFileAtomic(ws + "/src/pkg00/file000.go", "package pkg\n// changed\n");
  (void)core::WriteFileAtomic(ws + "/notes.txt", "untracked\n");
}

struct Turn {
  double overhead_ms;  // first delta latency less the model's first chunk
  double before_model_ms;
  double after_chunk_ms;
};

class Bench {
 public:
  Bench(int port, fakemodel::Server& model) : port_(port), model_(model) {
    model_.SetDefault([] {
      fakemodel::Reply r = fakemodel::Text("Hello there. The answer is short and plain.");
      r.delay = kModelFirstChunk;
      return r;
    }());
  }

  void OnModelRequest() {
    std::lock_guard lock(mu_);
    model_arrivals_.push_back(Clock::now());
  }

  Turn One(const std::string& agent_id) {
    size_t before;
    {
      std::lock_guard lock(mu_);
      before = model_arrivals_.size();
    }
    std::string body = jsonutil::Marshal(
        jsonutil::Object()
            .Put("agentId", agent_id)
            .Put("mode", "ask")
            .Put("messages", jsonutil::Json::array({jsonutil::Object()
                                                        .Put("role", "user")
                                                        .Put("content", "Say hello to me.")
                                                        .Build()}))
            .Build());
    auto start = Clock::now();
    std::optional<Clock::time_point> delta_at;
    std::string got = Exchange(port_, "POST", "/api/chat/stream", body, [&](const std::string& s) {
      if (!delta_at && s.find("event: delta") != std::string::npos) delta_at = Clock::now();
    });
    if (!delta_at) Die("no delta event in:\n" + got.substr(0, 2000));
    Clock::time_point arrival;
    {
      std::lock_guard lock(mu_);
      if (model_arrivals_.size() <= before) Die("the model was not asked");
      arrival = model_arrivals_[before];
    }
    return Turn{Ms(*delta_at - start) - Ms(kModelFirstChunk), Ms(arrival - start),
                Ms(*delta_at - arrival) - Ms(kModelFirstChunk)};
  }

 private:
  int port_;
  fakemodel::Server& model_;
  std::mutex mu_;
  std::vector<Clock::time_point> model_arrivals_;
};

void Report(const char* series, const std::vector<Turn>& turns) {
  std::vector<double> all, before, after;
  for (const auto& t : turns) {
    all.push_back(t.overhead_ms);
    before.push_back(t.before_model_ms);
    after.push_back(t.after_chunk_ms);
  }
  double median = Median(all);
  fmt::print(
      "{:<44} median {:6.1f} ms  (goal < {:.0f} ms: {})  before the model call {:5.1f} ms, "
      "after its first chunk {:5.1f} ms, min {:5.1f}, max {:5.1f}, {} turns\n",
      series, median, kGoalMs, median < kGoalMs ? "met" : "missed", Median(before), Median(after),
      *std::min_element(all.begin(), all.end()), *std::max_element(all.begin(), all.end()),
      turns.size());
}

// The series on one workspace.
void RunSeries(const std::string& label, const std::string& binary, const std::string& ws,
               const std::string& root, int turns, fakemodel::Server& model,
               std::atomic<Bench*>& bench) {
  const std::vector<std::string> env = {"GIT_CONFIG_GLOBAL=/dev/null", "GIT_CONFIG_NOSYSTEM=1"};
  // A started program with an agent profile on the fake model.
  auto start = [&](const std::string& app) {
    auto server = std::make_unique<benchutil::Server>(binary, ws, app, env);
    std::string saved = Exchange(server->port(), "POST", "/api/agents",
                                 jsonutil::Marshal(jsonutil::Object()
                                                       .Put("name", "bench")
                                                       .Put("kind", "api")
                                                       .Put("baseUrl", model.BaseURL())
                                                       .Put("model", "bench-model")
                                                       .Build()));
    auto profile = jsonutil::Parse(benchutil::Body(saved));
    if (!profile || !profile->contains("id")) Die("agent profile not saved:\n" + saved);
    return std::make_pair(std::move(server), (*profile)["id"].get<std::string>());
  };
  const auto pause = gitfacts::kWorkTreeBound + 500ms;
  const int fresh_starts = std::max(3, turns / 2);

  fmt::print("{}: {} turns per series ({} for first turns); load average before: {}\n", label,
             turns, fresh_starts, benchutil::LoadAverage());

  // The first turn of each of a few fresh starts, each with its own
  // settings folder.
  std::vector<Turn> first;
  for (int i = 0; i < fresh_starts; ++i) {
    auto [fresh, fresh_agent] = start(fmt::format("{}/app-first-{}", root, i));
    Bench fb(fresh->port(), model);
    bench = &fb;
    std::this_thread::sleep_for(pause);
    first.push_back(fb.One(fresh_agent));
    bench = nullptr;
  }
  Report(fmt::format("first turn of a fresh start, {} ms after",
                     std::chrono::duration_cast<std::chrono::milliseconds>(pause).count())
             .c_str(),
         first);

  auto [server, agent_id] = start(root + "/app");
  const int port = server->port();
  Bench b(port, model);
  bench = &b;
  for (int i = 0; i < 2; ++i) (void)b.One(agent_id);  // warm caches and connections

  std::vector<Turn> back_to_back;
  for (int i = 0; i < turns; ++i) back_to_back.push_back(b.One(agent_id));
  Report("turns back to back", back_to_back);

  std::vector<Turn> spaced;
  for (int i = 0; i < turns; ++i) {
    std::this_thread::sleep_for(pause);
    spaced.push_back(b.One(agent_id));
  }
  Report(fmt::format("turns {} ms apart",
                     std::chrono::duration_cast<std::chrono::milliseconds>(pause).count())
             .c_str(),
         spaced);

  const auto idle = gitfacts::kStatusKeptFresh + gitfacts::kWorkTreeBound + 1s;
  std::this_thread::sleep_for(idle);
  Turn late = b.One(agent_id);
  fmt::print(
      "{:<44} {:6.1f} ms  (no goal)  before the model call {:5.1f} ms, after its first chunk "
      "{:5.1f} ms\n",
      fmt::format("a turn after {} s unused",
                  std::chrono::duration_cast<std::chrono::seconds>(idle).count()),
      late.overhead_ms, late.before_model_ms, late.after_chunk_ms);
  fmt::print("load average after: {}\n\n", benchutil::LoadAverage());
  bench = nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  int turns = argc > 1 ? std::atoi(argv[1]) : 20;
  std::string binary = argc > 2 ? argv[2] : benchutil::ProgramPath();
  const int large_files = argc > 3 ? std::max(1, std::atoi(argv[3])) : 27000;
  if (turns < 1) turns = 20;
  char tmpl[] = "/tmp/qd-chat-bench-XXXXXX";
  const char* tmp = mkdtemp(tmpl);
  if (!tmp) Die("mkdtemp failed");
  std::string root = tmp;
  const std::string repo = root + "/repo", plain = root + "/plain";
  (void)core::MkdirAll(repo);
  (void)core::MkdirAll(plain);
  MakeWorkspace(repo, /*git=*/true);
  MakeWorkspace(plain, /*git=*/false);

  std::atomic<Bench*> bench = nullptr;  // the series the model's requests belong to
  fakemodel::Options mopts;
  mopts.on_request = [&bench](const fakemodel::LoggedRequest& r) {
    Bench* b = bench.load();
    if (b && r.path.ends_with("/chat/completions")) b->OnModelRequest();
  };
  auto model = fakemodel::Server::Start(mopts);
  if (!model) Die("fake model: " + model.error().message());

  fmt::print("quendal-desktop {}\n\n", binary);
  RunSeries(fmt::format("a git repository of {} files", kWorkspaceFiles), binary, repo,
            root + "/run-repo", turns, **model, bench);
  RunSeries(
      fmt::format("the same {} files in a folder that is not a git repository", kWorkspaceFiles),
      binary, plain, root + "/run-plain", turns, **model, bench);
  // The large repository, and what a plain `git status` takes there (the
  // reference: what a turn that read it first would wait for at least).
  const std::string large = root + "/large";
  (void)core::MkdirAll(large);
  MakeWorkspace(large, /*git=*/true, large_files);
  std::vector<double> plain_status;
  for (int i = 0; i < 10; ++i) {
    auto start = Clock::now();
    RunSetup(large, {"git", "status", "--porcelain", "-z"});
    plain_status.push_back(Ms(Clock::now() - start));
  }
  fmt::print(
      "plain `git status --porcelain -z` in the repository of {} files: median {:.1f} ms "
      "(load average {})\n",
      large_files, Median(plain_status), benchutil::LoadAverage());
  RunSeries(fmt::format("a git repository of {} files", large_files), binary, large,
            root + "/run-large", turns, **model, bench);
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return 0;
}
