// Content search and find-files over a large generated tree (28,000 files,
// about 400 MB), through the running program's HTTP routes, each next to
// rg doing the same work, taken in turns so that both see the same load.
// Goals, as the README names them:
// - POST /api/workspace/search as the page sends it (the first 200 results)
//   within 3x of rg printing its first 200 lines (rg with the arguments the
//   program passes, its output read up to the 200th line, then rg ended, as
//   `rg ... | head -200` ends it), for a common word and for a rare one
//   (fewer than 200 hits: rg reads the whole tree);
// - GET /api/workspace/find-files within 1.15x of `rg --files` run directly.
// Reported beside them, with no goal: the same searches by the own walk
// (the program with no rg on its PATH). Prints the load average before and
// after. Not a test.
//
//   files_search_bench [tree-folder] [runs]        (runs: 7 by default)
//   files_search_bench [tree-folder] [runs] profile
//
// "profile" runs only the own walk in this process, for a profiler. The
// tree is generated into the folder (default /tmp/qd-search-bench-tree)
// when it is missing or incomplete, and kept for later runs.
#include <fmt/core.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bench/benchutil/server.h"
#include "internal/quendaldesktop/files/browser.h"
#include "internal/shared/core/environ.h"
#include "internal/shared/core/files.h"
#include "internal/shared/jsonutil/json.h"
#include "internal/shared/process/process.h"

namespace {

constexpr int kTop = 28, kSub = 25, kFiles = 40;  // 28,000 files
constexpr int kShown = 200;                       // results the page asks for
constexpr double kSearchGoal = 3.0;               // x rg's first 200 lines
constexpr double kFindGoal = 1.15;                // x rg --files
constexpr const char* kComplete = ".tree-complete";

const char* kWords[] = {"alpha",  "buffer", "client", "delta",  "error",  "fetch",   "group",
                        "handle", "index",  "join",   "kernel", "layout", "module",  "node",
                        "option", "parse",  "query",  "render", "status", "token",   "update",
                        "value",  "widget", "xml",    "yield",  "zone",   "request", "response"};

// About 14 KB of Go-like text; "return" on many lines, the rare literal in
// about one file of 300.
std::string MakeFile(std::mt19937& rng, int n) {
  std::string s;
  int lines = 150 + static_cast<int>(rng() % 400);
  auto w = [&] { return kWords[rng() % std::size(kWords)]; };
  for (int l = 0; l < lines; ++l) {
    switch (rng() % 6) {
      case 0:
        s += fmt::format("func {}_{}({} int, {} string) (int, error) {{\n", w(), rng() % 1000, w(),
                         w());
        break;
      case 1:
        s += fmt::format("\t// {} the {} before the {} runs, then {} it\n", w(), w(), w(), w());
        break;
      case 2:
        s += fmt::format("\tif err := {}.{}({}); err != nil {{ return 0, err }}\n", w(), w(), w());
        break;
      case 3:
        s += fmt::format("\t{} := \"{} {} {}\" + {}\n", w(), w(), w(), rng() % 100000, w());
        break;
      case 4:
        s += fmt::format("\treturn {}.{}, nil\n", w(), w());
        break;
      default:
        s += "}\n";
        break;
    }
  }
  if (n % 300 == 0) s += "\tlog.Printf(\"ERR_DEADLINE_TIMEOUT while waiting\")\n";
  return s;
}

void Generate(const std::string& root) {
  std::mt19937 rng(42);
  int n = 0;
  for (int t = 0; t < kTop; ++t) {
    for (int s = 0; s < kSub; ++s) {
      std::string dir = fmt::format("{}/pkg{:02}/mod{:02}", root, t, s);
      (void)core::MkdirAll(dir);
      for (int f = 0; f < kFiles; ++f, ++n) {
        // Plain writes: a bench tree needs no fsync per file.
        std::ofstream(fmt::format("{}/file{:02}.go", dir, f)) << MakeFile(rng, n);
      }
    }
  }
  std::ofstream(root + "/" + kComplete) << "";
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double TimeMs(const std::function<void()>& fn) {
  auto a = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count();
}

// Medians of two ways of doing the same thing, taken in turns.
std::pair<double, double> Interleaved(int runs, const std::function<void()>& a,
                                      const std::function<void()>& b) {
  std::vector<double> ta, tb;
  for (int i = 0; i < runs; ++i) {
    ta.push_back(TimeMs(a));
    tb.push_back(TimeMs(b));
  }
  return {Median(ta), Median(tb)};
}

// rg with the arguments the program passes for a search of the page's.
std::vector<std::string> SearchArgs(const std::string& query) {
  std::vector<std::string> a = {"rg",
                                "--no-config",
                                "--null",
                                "--with-filename",
                                "--line-number",
                                "--column",
                                "--no-heading",
                                "--color=never",
                                "--hidden",
                                "--max-count=" + std::to_string(kShown),
                                "--fixed-strings",
                                "--regexp=" + query,
                                "--ignore-case",
                                "--no-ignore",
                                "--no-ignore-parent",
                                "--no-ignore-vcs"};
  for (auto n : files::ignoredDirs) a.push_back("--glob=!" + std::string(n) + "/");
  a.insert(a.end(), {"--", "."});
  return a;
}

// rg run directly, its output read up to `max_lines` lines (all of it when
// 0), then rg ended with its group; gives the lines read.
size_t RunRG(const std::string& rg, const std::string& root, std::vector<std::string> args,
             size_t max_lines) {
  process::Spec spec;
  spec.path = rg;
  spec.argv = std::move(args);
  spec.cwd = root;
  auto child = process::Spawn(spec);
  if (!child) benchutil::Die("start rg: " + child.error().message());
  size_t lines = 0;
  char buf[65536];
  while (max_lines == 0 || lines < max_lines) {
    ssize_t n = ::read(child->stdout_fd(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    lines += static_cast<size_t>(std::count(buf, buf + n, '\n'));
  }
  child->Kill();
  child->Wait();
  return lines;
}

// One JSON request that must answer 200; gives the length of "results".
size_t Results(int port, const std::string& method, const std::string& target,
               const std::string& body = "") {
  std::string resp = benchutil::Exchange(port, method, target, body);
  if (benchutil::Status(resp) != 200) {
    benchutil::Die(method + " " + target + " answered:\n" + resp.substr(0, 500));
  }
  auto j = jsonutil::Parse(benchutil::Body(resp));
  return j && (*j)["results"].is_array() ? (*j)["results"].size() : 0;
}

std::string SearchBody(const std::string& query) {
  return jsonutil::Marshal(jsonutil::Object().Put("query", query).Build());
}

struct Word {
  std::string name, query;
};

}  // namespace

int main(int argc, char** argv) {
  std::string root = argc > 1 ? argv[1] : "/tmp/qd-search-bench-tree";
  int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
  if (!core::PathExists(root + "/" + kComplete)) {
    fmt::print("generating {} files in {} ...\n", kTop * kSub * kFiles, root);
    std::fflush(stdout);
    Generate(root);
  }
  auto rg = process::LookPath("rg");
  if (!rg) benchutil::Die("rg is not on PATH (Debian: ripgrep)");
  const std::vector<Word> words = {{"common word", "return"},
                                   {"rare word", "err_deadline_timeout"}};

  if (argc > 3 && std::string(argv[3]) == "profile") {
    files::Browser own(root);
    core::Setenv("PATH", "/nonexistent");
    for (int i = 0; i < runs; ++i) {
      for (const auto& w : words) {
        files::SearchRequest r;
        r.query = w.query;
        (void)own.Search(core::Context::Background(), r);
      }
    }
    return 0;
  }

  fmt::print("tree {}: {} files; load average before: {}\n", root, kTop * kSub * kFiles,
             benchutil::LoadAverage());
  RunRG(*rg, root, SearchArgs("warm"), 0);  // the page cache
  const std::string app_dir = root + "-app";
  bool all_met = true;
  {
    benchutil::Server server(benchutil::ProgramPath(), root, app_dir + "/rg");
    fmt::print(
        "\nPOST /api/workspace/search (the first {} results) against rg printing its first {} "
        "lines, median of {} runs in turns; goal: within {:.1f}x\n",
        kShown, kShown, runs, kSearchGoal);
    for (const auto& w : words) {
      size_t n = 0, lines = 0;
      const std::string body = SearchBody(w.query);
      auto via = [&] { n = Results(server.port(), "POST", "/api/workspace/search", body); };
      via();  // warm
      auto [ours, theirs] =
          Interleaved(runs, via, [&] { lines = RunRG(*rg, root, SearchArgs(w.query), kShown); });
      double ratio = ours / theirs;
      bool met = ratio <= kSearchGoal;
      all_met = all_met && met;
      fmt::print(
          "  {:<12} {:<22} {:8.1f} ms ({} results)   rg {:8.1f} ms ({} lines)   {:5.2f}x  {}\n",
          w.name, "\"" + w.query + "\"", ours, n, theirs,
          lines >= kShown ? fmt::format("{}+", kShown) : std::to_string(lines), ratio,
          met ? "met" : "missed");
    }
    size_t n = 0;
    auto find = [&] {
      n = Results(server.port(), "GET", "/api/workspace/find-files?q=file07&limit=200");
    };
    find();
    auto [ours, theirs] = Interleaved(runs, find, [&] {
      RunRG(*rg, root,
            {"rg", "--no-config", "--files", "--hidden", "--no-messages", "--glob=!.git/"}, 0);
    });
    double ratio = ours / theirs;
    bool met = ratio <= kFindGoal;
    all_met = all_met && met;
    fmt::print(
        "\nGET /api/workspace/find-files?q=file07 against rg --files, median of {} runs in "
        "turns; goal: within {:.2f}x\n  {:8.1f} ms ({} results)   rg --files {:8.1f} ms   {:5.2f}x "
        " "
        "{}\n",
        runs, kFindGoal, ours, n, theirs, ratio, met ? "met" : "missed");
  }
  {
    // The own walk: the same program with no rg on its PATH.
    benchutil::Server server(benchutil::ProgramPath(), root, app_dir + "/own",
                             {"PATH=/nonexistent"});
    fmt::print("\nthe own walk (no rg on the program's PATH), median of {} runs; no goal\n", runs);
    for (const auto& w : words) {
      size_t n = 0;
      const std::string body = SearchBody(w.query);
      std::vector<double> t;
      for (int i = 0; i < runs; ++i) {
        t.push_back(
            TimeMs([&] { n = Results(server.port(), "POST", "/api/workspace/search", body); }));
      }
      fmt::print("  {:<12} {:<22} {:8.1f} ms ({} results)\n", w.name, "\"" + w.query + "\"",
                 Median(t), n);
    }
  }
  fmt::print("\nall goals: {}\nload average after: {}\n", all_met ? "met" : "missed",
             benchutil::LoadAverage());
  return 0;
}
