// Search and find-files over a large generated tree: the own walk, rg
// through the browser, rg through the running server's HTTP routes, and rg
// run directly with the same arguments. Prints median times and ratios; the
// goal is the HTTP routes within 1.15x of rg run directly. Not a test.
//
//   files_search_bench [tree-folder] [runs] [walk-workers] [profile|http]
//
// "http" as the fourth argument runs only the HTTP comparison.
//
// The tree (50,000 files) is generated into the folder when it is missing
// and kept for later runs.
#include <fmt/core.h>
#include <sys/stat.h>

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

constexpr int kTop = 50, kSub = 50, kFiles = 20;  // 50,000 files
constexpr double kHTTPGoal = 1.15;

const char* kWords[] = {"alpha",  "buffer", "client", "delta",  "error",  "fetch",   "group",
                        "handle", "index",  "join",   "kernel", "layout", "module",  "node",
                        "option", "parse",  "query",  "render", "status", "token",   "update",
                        "value",  "widget", "xml",    "yield",  "zone",   "request", "response"};

std::string MakeFile(std::mt19937& rng, int n) {
  std::string s;
  int lines = 20 + static_cast<int>(rng() % 60);
  for (int l = 0; l < lines; ++l) {
    auto w = [&] { return kWords[rng() % std::size(kWords)]; };
    switch (rng() % 5) {
      case 0:
        s += fmt::format("func {}_{}({} int) error {{\n", w(), rng() % 1000, w());
        break;
      case 1:
        s += fmt::format("\t// {} the {} before {} runs\n", w(), w(), w());
        break;
      case 2:
        s += fmt::format("\tif err := {}.{}(); err != nil {{ return err }}\n", w(), w());
        break;
      case 3:
        s += fmt::format("\t{} := \"{} {} {}\"\n", w(), w(), w(), rng() % 100000);
        break;
      default:
        s += "}\n";
        break;
    }
  }
  // A rare literal and a rare pattern, in about 1 of 100 files.
  if (n % 97 == 0) s += "\tlog.Printf(\"ERR_DEADLINE_TIMEOUT while waiting\")\n";
  if (n % 89 == 0) s += "\tretry_backoff_ms(250)\n";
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
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double TimeMs(int runs, const std::function<void()>& fn) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    auto a = std::chrono::steady_clock::now();
    fn();
    t.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count());
  }
  return Median(t);
}

// Medians of two ways of doing the same thing, taken in turns so that both
// see the same load on the machine.
std::pair<double, double> Interleaved(int runs, const std::function<void()>& a,
                                      const std::function<void()>& b) {
  std::vector<double> ta, tb;
  for (int i = 0; i < runs; ++i) {
    ta.push_back(TimeMs(1, a));
    tb.push_back(TimeMs(1, b));
  }
  return {Median(ta), Median(tb)};
}

// rg with the arguments the browser passes, run directly.
std::vector<std::string> RGArgs(const files::SearchRequest& r) {
  std::vector<std::string> a = {
      "rg",       "--no-config",  "--null",        "--with-filename", "--line-number",
      "--column", "--no-heading", "--color=never", "--hidden",        "--max-count=1000"};
  if (!r.use_regex) a.push_back("--fixed-strings");
  a.push_back("--regexp=" + r.query);
  a.push_back("--ignore-case");
  a.insert(a.end(), {"--no-ignore", "--no-ignore-parent", "--no-ignore-vcs"});
  for (auto n : files::ignoredDirs) a.push_back("--glob=!" + std::string(n) + "/");
  a.insert(a.end(), {"--", "."});
  return a;
}

size_t RunRG(const std::string& rg, const std::string& root, std::vector<std::string> args) {
  process::Spec spec;
  spec.path = rg;
  spec.argv = std::move(args);
  spec.cwd = root;
  process::CaptureOptions opts;
  opts.max_stdout = 256u << 20;
  auto r = process::RunCapture(core::Context::Background(), spec, opts);
  return r ? r->stdout_data.size() : 0;
}

struct Query {
  std::string name;
  files::SearchRequest req;
};

// The program serving the tree as its workspace: search and find-files
// through its routes, each against rg run directly with the same arguments.
void ThroughHTTP(const std::string& root, const std::string& rg, const std::vector<Query>& queries,
                 int runs) {
  std::string app_dir = root + "/.bench-app";
  benchutil::Server server(benchutil::ProgramPath(), root, app_dir);
  fmt::print(
      "through HTTP (quendal-desktop serving the tree), median of {} runs; goal: within "
      "{:.2f}x of rg direct\n",
      runs, kHTTPGoal);
  auto report = [](const std::string& what, double via, double direct, size_t n) {
    double ratio = via / direct;
    fmt::print("  {:<28} {:8.1f} ms   rg direct {:8.1f} ms   {:5.2f}x  ({})  [{} results]\n", what,
               via, direct, ratio, ratio <= kHTTPGoal ? "met" : "missed", n);
  };
  for (const auto& q : queries) {
    std::string body = jsonutil::Marshal(jsonutil::Object()
                                             .Put("query", q.req.query)
                                             .PutOmitEmpty("useRegex", q.req.use_regex)
                                             .Put("maxResults", q.req.max_results)
                                             .Build());
    size_t n = 0;
    auto call = [&] {
      std::string resp = benchutil::Exchange(server.port(), "POST", "/api/workspace/search", body);
      if (benchutil::Status(resp) != 200) benchutil::Die("search failed:\n" + resp.substr(0, 500));
      auto j = jsonutil::Parse(benchutil::Body(resp));
      n = j ? (*j)["results"].size() : 0;
    };
    call();  // warm
    auto [via, direct] = Interleaved(runs, call, [&] { RunRG(rg, root, RGArgs(q.req)); });
    report("search " + q.name, via, direct, n);
  }
  size_t n = 0;
  auto find = [&] {
    std::string resp =
        benchutil::Exchange(server.port(), "GET", "/api/workspace/find-files?q=file07&limit=200");
    if (benchutil::Status(resp) != 200)
      benchutil::Die("find-files failed:\n" + resp.substr(0, 500));
    auto j = jsonutil::Parse(benchutil::Body(resp));
    n = j ? (*j)["results"].size() : 0;
  };
  find();
  auto [via, direct] = Interleaved(runs, find, [&] {
    RunRG(rg, root, {"rg", "--no-config", "--files", "--hidden", "--no-messages", "--glob=!.git/"});
  });
  report("find-files", via, direct, n);
}

}  // namespace

int main(int argc, char** argv) {
  std::string root = argc > 1 ? argv[1] : "/tmp/qd-files-bench-tree";
  int runs = argc > 2 ? std::atoi(argv[2]) : 7;
  if (!core::IsDir(root + "/pkg49/mod49")) {
    fmt::print("generating {} files in {} ...\n", kTop * kSub * kFiles, root);
    Generate(root);
  }
  auto rg = process::LookPath("rg");
  if (!rg) {
    fmt::print("rg is not on PATH\n");
    return 1;
  }
  std::string saved_path = core::Getenv("PATH");
  std::string no_rg = root + "/.no-rg-bin";
  (void)core::MkdirAll(no_rg);

  files::Limits whole;  // the own walk over the whole tree, as rg does
  whole.walk_max_files = 1 << 30;
  whole.walk_timeout = std::chrono::minutes(10);
  if (argc > 3) whole.workers = std::atoi(argv[3]);
  files::Browser full(root, whole);
  files::Browser standard(root);
  auto ctx = core::Context::Background();
  RunRG(*rg, root, RGArgs(files::SearchRequest{"warm", "", false, false, false}));  // page cache

  std::vector<Query> queries;
  auto make = [](std::string q, bool regex) {
    files::SearchRequest r;
    r.query = std::move(q);
    r.use_regex = regex;
    r.max_results = 1000;
    return r;
  };
  queries.push_back({"literal", make("err_deadline_timeout", false)});
  queries.push_back({"regex", make("retry_\\w+_ms\\(\\d+\\)", true)});

  // "profile" as the fourth argument runs only the own walk, for a profiler.
  if (argc > 4 && std::string(argv[4]) == "profile") {
    core::Setenv("PATH", no_rg);
    for (int i = 0; i < runs; ++i) {
      for (const auto& q : queries) (void)full.Search(ctx, q.req);
    }
    return 0;
  }
  if (argc > 4 && std::string(argv[4]) == "http") {
    ThroughHTTP(root, *rg, queries, runs);
    return 0;
  }
  fmt::print("tree: {} ({} files), runs: {}, median times\n\n", root, kTop * kSub * kFiles, runs);
  fmt::print("{:<9} {:>12} {:>12} {:>12} {:>12} {:>10} {:>10}\n", "query", "own walk", "rg via us",
             "rg direct", "own(5000)", "own/rg", "us/rg");
  for (const auto& q : queries) {
    size_t own_hits = 0, rg_hits = 0;
    core::Setenv("PATH", no_rg);
    double own = TimeMs(runs, [&] { own_hits = full.Search(ctx, q.req)->results.size(); });
    double own_std = TimeMs(runs, [&] { (void)standard.Search(ctx, q.req); });
    core::Setenv("PATH", saved_path);
    double via = TimeMs(runs, [&] { rg_hits = full.Search(ctx, q.req)->results.size(); });
    double direct = TimeMs(runs, [&] { RunRG(*rg, root, RGArgs(q.req)); });
    fmt::print(
        "{:<9} {:>9.1f} ms {:>9.1f} ms {:>9.1f} ms {:>9.1f} ms {:>10.2f} {:>10.2f}   ({} / {} "
        "hits)\n",
        q.name, own, via, direct, own_std, own / direct, via / direct, own_hits, rg_hits);
  }

  fmt::print("\nfind-files, query \"file07\"\n");
  size_t n_own = 0, n_rg = 0;
  core::Setenv("PATH", no_rg);
  double f_own =
      TimeMs(runs, [&] { n_own = (*standard.FindFiles(ctx, "file07", 200, ""))->size(); });
  files::Limits all_files;
  all_files.find_max_files = 1 << 30;
  files::Browser find_all(root, all_files);
  double f_own_all = TimeMs(runs, [&] { (void)find_all.FindFiles(ctx, "file07", 200, ""); });
  core::Setenv("PATH", saved_path);
  double f_rg = TimeMs(runs, [&] { n_rg = (*standard.FindFiles(ctx, "file07", 200, ""))->size(); });
  double f_direct = TimeMs(runs, [&] {
    RunRG(*rg, root,
          {"rg", "--no-config", "--files", "--hidden", "--no-messages", "--glob=!.git/"});
  });
  fmt::print("  own walk (8000-file limit): {:8.1f} ms ({} results)\n", f_own, n_own);
  fmt::print("  own walk (whole tree):      {:8.1f} ms\n", f_own_all);
  fmt::print("  rg via us:                  {:8.1f} ms ({} results)\n", f_rg, n_rg);
  fmt::print("  rg --files direct:          {:8.1f} ms\n", f_direct);
  fmt::print("  own(whole)/rg direct: {:.2f}   rg via us/rg direct: {:.2f}\n\n",
             f_own_all / f_direct, f_rg / f_direct);
  ThroughHTTP(root, *rg, queries, runs);
  return 0;
}
