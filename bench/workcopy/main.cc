// The scratch copy the tests of a run execute in: preparing it from a
// 50,000-file workspace and removing it again. Prints median times next to
// the goal (preparation under 2 s with plain copies). Not a test.
//
//   workcopy_bench [tree-folder] [runs] [threads]
//
// The tree is generated into the folder when it is missing and kept for
// later runs; the copies go beside it (the same file system, as a thread's
// folder is beside its workspace).
#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "internal/quendaldesktop/workcopy/workcopy.h"
#include "internal/shared/core/files.h"

namespace {

constexpr int kTop = 50, kSub = 50, kFiles = 20;  // 50,000 files
constexpr double kGoalMs = 2000;

using Clock = std::chrono::steady_clock;

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

bool Generate(const std::string& root) {
  std::mt19937 rng(7);
  for (int t = 0; t < kTop; ++t) {
    for (int s = 0; s < kSub; ++s) {
      std::string dir = fmt::format("{}/ws/pkg{:02}/mod{:02}", root, t, s);
      if (!core::MkdirAll(dir)) return false;
      for (int f = 0; f < kFiles; ++f) {
        std::string body;
        int lines = 20 + static_cast<int>(rng() % 60);
        for (int l = 0; l < lines; ++l) {
          body += fmt::format("def f_{}_{}(x):\n    return x * {}\n", f, l, rng() % 1000);
        }
        std::FILE* out = std::fopen(fmt::format("{}/file{:02}.py", dir, f).c_str(), "w");
        if (!out) return false;
        std::fwrite(body.data(), 1, body.size(), out);
        std::fclose(out);
      }
    }
  }
  return core::WriteFileAtomic(root + "/ws/.complete", "").has_value();
}

}  // namespace

int main(int argc, char** argv) {
  std::string root = argc > 1 ? argv[1] : "/tmp/qd-workcopy-bench";
  int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  int threads = argc > 3 ? std::atoi(argv[3]) : 0;
  std::string ws = root + "/ws";
  if (!core::PathExists(ws + "/.complete")) {
    auto start = Clock::now();
    if (!Generate(root)) {
      fmt::print(stderr, "cannot generate the tree in {}\n", root);
      return 1;
    }
    fmt::print("generated {} files in {:.0f} ms\n", kTop * kSub * kFiles,
               Millis(Clock::now() - start));
  }
  std::string parent = root + "/copies";
  if (!core::MkdirAll(parent)) return 1;

  workcopy::Options opts;
  opts.workspace = ws;
  opts.parent = parent;
  opts.threads = threads;
  opts.pending = {{"pkg00/mod00/file00.py", "modified", "def f(x):\n    return x\n"},
                  {"pkg49/new.py", "created", "VALUE = 1\n"}};
  std::vector<double> prepare, remove;
  size_t files = 0, cloned = 0;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    auto copy = workcopy::Prepare(core::Context::Background(), opts);
    prepare.push_back(Millis(Clock::now() - start));
    if (!copy) {
      fmt::print(stderr, "prepare: {}\n", copy.error().message());
      return 1;
    }
    files = (*copy)->files();
    cloned = (*copy)->cloned();
    start = Clock::now();
    if (auto st = (*copy)->Remove(); !st) {
      fmt::print(stderr, "remove: {}\n", st.error().message());
      return 1;
    }
    remove.push_back(Millis(Clock::now() - start));
  }
  fmt::print("files {} (cloned {}), runs {}, threads {}\n", files, cloned, runs,
             threads > 0 ? std::to_string(threads) : "auto");
  double p = Median(prepare);
  fmt::print("prepare  median {:8.1f} ms  min {:8.1f} ms  goal < {:.0f} ms  {}\n", p,
             *std::min_element(prepare.begin(), prepare.end()), kGoalMs,
             p < kGoalMs ? "ok" : "OVER");
  fmt::print("remove   median {:8.1f} ms  min {:8.1f} ms\n", Median(remove),
             *std::min_element(remove.begin(), remove.end()));
  return 0;
}
