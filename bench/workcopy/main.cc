// Preparing the place a verification's tests run in, on a 50,000-file
// workspace under git with a 2 GB ignored data folder, in both modes: the
// overlay (the layers made, then the namespaces entered and the overlay
// mounted with the pending changes written, as a command start does) and the
// scratch copy. Prints median times next to the goals (overlay under 50 ms,
// copy under 2 s). Not a test.
//
//   workcopy_bench [tree-folder] [runs] [threads]
//
// The tree is generated into the folder when it is missing and kept for
// later runs; the layers and copies go beside it (the same file system).
#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "internal/quendaldesktop/testsite/testsite.h"
#include "internal/shared/core/environ.h"
#include "internal/shared/core/files.h"
#include "internal/shared/process/process.h"

namespace {

// The pending changes in main name pkg00, pkg01 and pkg49, so they rely on these counts. A tree
// already on disk is reused without being compared with them: after a change here, delete the old
// tree or use another folder.
constexpr int kTop = 50, kSub = 50, kFiles = 20;  // 50,000 files
constexpr int kDataFiles = 16;                    // 16 x 128 MiB = 2 GiB, ignored
constexpr size_t kDataFileBytes = size_t{128} << 20;
constexpr double kOverlayGoalMs = 50;
constexpr double kCopyGoalMs = 2000;

using Clock = std::chrono::steady_clock;

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes a copy, so the caller's samples keep their order. For an even count it gives the upper of
// the two middle values: of 4 samples, index 2, the third smallest. There must be at least one
// sample.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Buffered bytes may reach the disk only at fclose, so its result counts too. It stands before
// `ok` in the condition so that the file is closed even after a short write.
bool WriteBytes(const std::string& path, const std::string& body) {
  std::FILE* out = std::fopen(path.c_str(), "w");
  if (!out) return false;
  bool ok = std::fwrite(body.data(), 1, body.size(), out) == body.size();
  return std::fclose(out) == 0 && ok;
}

// `args` is the whole argv, program name included. A program not found, a failed start and a
// non-zero exit all give false.
bool Run(const std::string& program, const std::vector<std::string>& args, const std::string& cwd) {
  auto path = process::LookPath(program);
  if (!path) return false;
  process::Spec s;
  s.path = *path;
  s.argv = args;
  s.cwd = cwd;
  auto out = process::RunCapture(core::Context::Background(), s);
  return out && out->exit_code == 0;
}

// The fixed seed makes repeated generations draw the same numbers, so timings from different runs
// compare. The first failure ends it with a partial tree and no marker, and the next run generates
// over what is there.
bool Generate(const std::string& ws) {
  std::mt19937 rng(7);
  for (int t = 0; t < kTop; ++t) {
    for (int s = 0; s < kSub; ++s) {
      std::string dir = fmt::format("{}/pkg{:02}/mod{:02}", ws, t, s);
      if (!core::MkdirAll(dir)) return false;
      for (int f = 0; f < kFiles; ++f) {
        std::string body;
        // 20 to 79 functions of two lines each, so a file has 40 to 158 lines.
        int lines = 20 + static_cast<int>(rng() % 60);
        for (int l = 0; l < lines; ++l) {
          body += fmt::format("def f_{}_{}(x):\n    return x * {}\n", f, l, rng() % 1000);
        }
        if (!WriteBytes(fmt::format("{}/file{:02}.py", dir, f), body)) return false;
      }
    }
  }
  if (!core::MkdirAll(ws + "/data")) return false;
  std::string block(kDataFileBytes, '\0');
  for (int i = 0; i < kDataFiles; ++i) {
    // Each file gets fresh random bytes, so the blocks are neither empty nor alike. The block size
    // is a multiple of 8, which keeps the last memcpy inside the buffer.
    for (size_t j = 0; j < block.size(); j += 8) {
      uint64_t v = (uint64_t{rng()} << 32) | rng();
      std::memcpy(block.data() + j, &v, 8);
    }
    if (!WriteBytes(fmt::format("{}/data/part{:02}.bin", ws, i), block)) return false;
  }
  if (!WriteBytes(ws + "/.gitignore", "data/\n")) return false;
  // Nothing is added or committed: the sources stay untracked and data/ is ignored.
  if (!Run("git", {"git", "init", "-q", "."}, ws)) return false;
  // Written last, so the marker exists only when every step before it succeeded; main looks for it
  // to decide whether to generate.
  return core::WriteFileAtomic(ws + "/.complete", "").has_value();
}

// A goal of 0 means none, and only the times are printed. The comparison is strict: a median of
// exactly 50 ms misses a 50 ms goal. `v` must not be empty.
void Print(const char* what, const std::vector<double>& v, double goal) {
  double m = Median(v);
  std::string tail = goal > 0
                         ? fmt::format("  goal < {:.0f} ms  {}", goal, m < goal ? "met" : "missed")
                         : std::string();
  fmt::print("{:<26} median {:8.1f} ms  min {:8.1f} ms{}\n", what, m,
             *std::min_element(v.begin(), v.end()), tail);
}

}  // namespace

int main(int argc, char** argv) {
  std::string root = argc > 1 ? argv[1] : "/tmp/qd-workcopy-bench";
  // At least one run, so the medians have a sample; text that is not a number also gives 1.
  int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  int threads = argc > 3 ? std::atoi(argv[3]) : 0;
  std::string ws = root + "/ws";
  // These two make git skip the user's and the system's settings; they are set before Generate
  // runs git.
  core::Setenv("GIT_CONFIG_GLOBAL", "/dev/null");
  core::Setenv("GIT_CONFIG_NOSYSTEM", "1");
  if (!core::PathExists(ws + "/.complete")) {
    auto start = Clock::now();
    if (!Generate(ws)) {
      fmt::print(stderr, "cannot generate the tree in {}\n", root);
      return 1;
    }
    fmt::print("generated {} files and a {} MiB ignored folder in {:.0f} ms\n",
               kTop * kSub * kFiles, kDataFiles * (kDataFileBytes >> 20),
               Millis(Clock::now() - start));
  }

  testsite::Options opts;
  opts.workspace = ws;
  opts.root = root + "/verify";
  opts.copy.threads = threads;
  // One change of each kind: a generated file rewritten, a new file, and a generated file deleted,
  // which needs no content.
  opts.pending = {{"pkg00/mod00/file00.py", "modified", "def f(x):\n    return x\n"},
                  {"pkg49/new.py", "created", "VALUE = 1\n"},
                  {"pkg01/mod01/file01.py", "deleted", ""}};
  const auto ctx = core::Context::Background();

  // The overlay: the layers, then a command start through it (namespaces,
  // mount, pending changes written) of a program that does nothing.
  std::vector<double> layers, start, overlay_total, overlay_remove;
  std::string overlay_error;
  // A failure to prepare or start the overlay ends only this loop; the reason is kept for the
  // report and the copy is still measured. A failed Remove ends the program.
  for (int i = 0; i < runs && overlay_error.empty(); ++i) {
    auto t0 = Clock::now();
    auto site = testsite::PrepareOverlay(ctx, opts);
    auto t1 = Clock::now();
    if (!site) {
      overlay_error = site.error().message();
      break;
    }
    process::Spec s;
    s.path = "/bin/true";
    s.cwd = (*site)->where().folder;
    s.overlay = (*site)->where().overlay;
    // Returns after the program has exited, so t2 - t1 also holds its short run.
    auto ran = process::RunCapture(ctx, s);
    auto t2 = Clock::now();
    if (!ran || ran->exit_code != 0) {
      overlay_error = ran ? "exit " + std::to_string(ran->exit_code) : ran.error().message();
      break;
    }
    if (auto st = (*site)->Remove(); !st) {
      fmt::print(stderr, "remove: {}\n", st.error().message());
      return 1;
    }
    auto t3 = Clock::now();
    layers.push_back(Millis(t1 - t0));
    start.push_back(Millis(t2 - t1));
    // Taken per run across both steps: layers of 12 ms and a start of 20 ms give 32 ms. The three
    // printed medians need not add up, as each may come from a different run.
    overlay_total.push_back(Millis(t2 - t0));
    overlay_remove.push_back(Millis(t3 - t2));
  }

  std::vector<double> copy_prepare, copy_remove;
  size_t files = 0, cloned = 0;
  std::string description;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    auto site = testsite::PrepareCopy(ctx, opts, "");
    copy_prepare.push_back(Millis(Clock::now() - t0));
    // Unlike the overlay, a copy that cannot be made ends the benchmark.
    if (!site) {
      fmt::print(stderr, "copy: {}\n", site.error().message());
      return 1;
    }
    // Read while the site still exists; the last run's text is the one printed.
    description = (*site)->Describe();
    auto t1 = Clock::now();
    if (auto st = (*site)->Remove(); !st) {
      fmt::print(stderr, "remove: {}\n", st.error().message());
      return 1;
    }
    copy_remove.push_back(Millis(Clock::now() - t1));
  }

  fmt::print("tree: {} files, {} MiB ignored in data/; runs {}, copy threads {}\n",
             kTop * kSub * kFiles, kDataFiles * (kDataFileBytes >> 20), runs,
             threads > 0 ? std::to_string(threads) : "auto");
  // No error means every run added its samples, so Print gets no empty list. The goal applies to
  // the layers and the start together, not to either alone.
  if (overlay_error.empty()) {
    Print("overlay: layers", layers, 0);
    Print("overlay: mount and start", start, 0);
    Print("overlay: prepare in all", overlay_total, kOverlayGoalMs);
    Print("overlay: remove", overlay_remove, 0);
  } else {
    fmt::print("overlay: not available here: {}\n", overlay_error);
  }
  Print("copy: prepare", copy_prepare, kCopyGoalMs);
  Print("copy: remove", copy_remove, 0);
  fmt::print("copy: {}\n", description);
  return 0;
}
