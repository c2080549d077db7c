// Thread store timings: appending one message to a thread of 50 and of
// 5,000 messages (reported next to the synced write of files of the same
// sizes, its floor), and listing a workspace of 2,000 threads once it was
// listed before and nothing changed (the goal: under 10 ms). Then the same
// through HTTP, as the user pays for them (the encoding and the reply
// included), against the real quendal-desktop: POST
// /api/sessions/{id}/messages (the goal: at 5,000 messages within 4x of at
// 50; the synced write of the ~1 MB file is the floor), and GET
// /api/sessions on workspaces of 2,000, 8,000, 16,000 and 32,000 threads
// made through the store as the program makes them (a goal, nine short
// messages, the thread memory; each workspace a copy of the one before and
// the threads it lacks), when warm, in turns with nginx serving the same
// bytes from a file through the same client, on the clock and in processor
// time (the goals: 2,000 threads under 15 ms; from 8,000 on within 4x of
// nginx), and the list after one thread changed with the bytes the server
// read for it. With them, the server's resident memory before any list,
// right after the lists and 5 s later, next to the same server on an empty
// workspace (the goal: at most the empty figure plus kRssAllowanceMiB up
// to 8,000 threads, and kPerThreadBytes more for each thread past that).
// Making a thread, in the store and through POST /api/sessions, on a
// workspace of 8,000 threads with their loop-document mirrors against an
// empty one, in turns (the goals: the bytes read and written per create the
// same, and its median time within 1.25x); the first create after an
// upgrade, which moves the mirror records of an earlier version, is
// reported apart. Prints the figures next to their goals, and the load
// average before and after.
//
//   docs_bench [folder for the workspaces] [most threads, 32000 by default]
//   docs_bench open [folder] [most threads]   (Opening, below, alone)
//   docs_bench first [folder] [most threads]  (FirstAfterACommit, below, alone;
//                                              QD_BENCH_RUNS runs of each, 3 by default)
#include <fcntl.h>
#include <fmt/core.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "bench/benchutil/server.h"
#include "internal/quendaldesktop/docs/store.h"
#ifdef QD_DOCS_BENCH_FAKE_MODEL
#include "internal/quendaldesktop/gitstore/gitstore.h"
#include "internal/quendaldesktop/repogist/repogist.h"
#include "internal/shared/ai/fakemodel/fakemodel.h"
#endif
#include "internal/shared/core/environ.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/filestamp.h"
#include "internal/shared/core/uuid.h"
#include "internal/shared/jsonutil/json.h"
#include "internal/shared/jsonutil/origin.h"
#include "internal/shared/process/process.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// What a workspace's threads may add to the server's resident memory (the
// store's records and list reply within their bounds, its memo and kernel
// watch of every thread, and the allocator's own overhead).
constexpr double kRssAllowanceMiB = 48;
// What each thread past 8,000 may add beyond the records kept: the kernel
// watch's table entry (about 160 bytes), the list's memo of it (about 220),
// and what the allocator keeps of the first list's reads.
constexpr double kPerThreadBytes = 1024;

double RssMiB(pid_t pid) {
  std::string text = core::ReadFile(fmt::format("/proc/{}/status", pid)).value_or("");
  size_t at = text.find("VmRSS:");
  if (at == std::string::npos) return -1;
  return std::strtod(text.c_str() + at + 6, nullptr) / 1024;
}

struct Timing {
  double min, median, mean;
};

template <typename Fn>
Timing Measure(const char* what, int runs, Fn fn) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    fn(i);
    times.push_back(Millis(Clock::now() - start));
  }
  std::sort(times.begin(), times.end());
  double sum = 0;
  for (double t : times) sum += t;
  Timing t{times.front(), times[times.size() / 2], sum / times.size()};
  fmt::print("{:<52} runs {:>3}  min {:>8.2f} ms  median {:>8.2f} ms  mean {:>8.2f} ms\n", what,
             runs, t.min, t.median, t.mean);
  return t;
}

// One request through HTTP that must answer 200; gives the body's size.
size_t Call(int port, const std::string& method, const std::string& target,
            const std::string& body = "") {
  std::string got = benchutil::Exchange(port, method, target, body);
  if (benchutil::Status(got) != 200) {
    benchutil::Die(method + " " + target + " answered:\n" + got.substr(0, 500));
  }
  return got.size();
}

docs::Message Msg(const std::string& role, int i) {
  docs::Message m;
  m.role = role;
  m.content = fmt::format("message {} with a line of ordinary chat text to give it some body", i);
  m.at = "2025-01-02T15:04:05Z";
  if (role == "assistant" && i % 3 == 0) {
    m.tool_steps.push_back(docs::ToolStep{"write_file", fmt::format("src/f{}.go", i), true, ""});
  }
  return m;
}

docs::Session Thread(const std::string& id, int messages) {
  docs::Session s;
  s.id = id;
  s.created_at = "2025-02-01T00:00:00Z";
  s.updated_at = s.created_at;
  s.goal = "A conversation of " + std::to_string(messages) + " messages";
  s.status = "running";
  for (int m = 0; m < messages; ++m) s.messages.push_back(Msg(m % 2 ? "assistant" : "user", m));
  return s;
}

// Writes a record straight to its file (no fsync: seeding only).
void Seed(const std::string& root, const docs::Session& s) {
  std::string dir = root + "/" + s.id;
  (void)core::MkdirAll(dir);
  std::ofstream(dir + "/session.json") << jsonutil::MarshalFile(ToJson(s));
}

// Bytes a process read and wrote so far (its read and write calls, as
// /proc/<pid>/io counts them).
struct IO {
  double read = 0, written = 0;
};
IO IOOf(const std::string& pid) {
  std::string text = core::ReadFile("/proc/" + pid + "/io").value_or("");
  auto field = [&](std::string_view key) {
    size_t at = text.find(key);
    return at == std::string::npos ? -1.0 : std::strtod(text.c_str() + at + key.size(), nullptr);
  };
  return {field("rchar: "), field("wchar: ")};
}

// A workspace of `n` threads of ten messages, each with its loop-document
// mirror as an earlier version recorded it: all records in one file.
void SeedWithMirrors(const std::string& ws, int n) {
  const std::string root = ws + "/.quendal/sessions";
  (void)core::MkdirAll(root);
  jsonutil::Origins made;
  for (int i = 0; i < n; ++i) {
    docs::Session s = Thread(core::NewUUID(), 10);
    s.goal = fmt::format("Goal number {}", i);
    Seed(root, s);
    const std::string mirror = ws + "/docs/loops/" + s.id;
    (void)core::MkdirAll(mirror);
    std::ofstream(mirror + "/goal.md") << "# Goal\n\n" << s.goal << "\n";
    std::ofstream(mirror + "/README.md") << "# Loop thread\n";
    int fd = ::open(mirror.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (auto origin = core::OriginOf(fd)) made[s.id] = *origin;
    ::close(fd);
  }
  std::ofstream(root + "/..loop-mirrors.json") << jsonutil::MarshalFile(jsonutil::Encode(made));
}

void SeedThreads(docs::FileStore& store, int from, int to);

// Threads as the program makes them, `from` to `to` (their goals are
// numbered so): made with a goal, then nine short messages appended, each
// save writing the record and its thread memory, on a few tasks at once.
// Each save syncs its files, so they are made in memory (/dev/shm) where
// there is one and copied into the workspace once made, file for file.
void SeedLikeTheProgram(const std::string& target, int from, int to) {
  std::string ws = target;
  char tmpl[] = "/dev/shm/qd-docs-seed-XXXXXX";
  if (const char* shm = ::mkdtemp(tmpl)) ws = shm;
  {
    docs::FileStore store(ws + "/.quendal/sessions");
    store.SetWorkspaceRoot(ws);
    SeedThreads(store, from, to);
  }
  if (ws != target) {
    (void)core::MkdirAll(target);
    benchutil::RunSetup(ws, {"cp", "-a", ws + "/.", target + "/"});
    std::error_code ec;
    std::filesystem::remove_all(ws, ec);
  }
}

void SeedThreads(docs::FileStore& store, int from, int to) {
  auto ctx = core::Context::Background();
  std::atomic<int> next{from};
  std::vector<std::jthread> workers;
  for (int w = 0; w < 8; ++w) {
    workers.emplace_back([&] {
      for (int i = next++; i < to; i = next++) {
        auto s = store.CreateSession(
            ctx, fmt::format("Goal number {}: make the settings page remember the last tab", i));
        if (!s) benchutil::Die("CreateSession: " + s.error().message());
        std::vector<docs::Message> messages;
        for (int m = 0; m < 9; ++m) {
          messages.push_back(docs::Message{
              .role = m % 2 ? "user" : "assistant",
              .content = fmt::format("short message {} of thread {}, about the settings tab", m, i),
          });
        }
        if (!store.AppendMessages(ctx, s->id, messages, "")) std::abort();
      }
    });
  }
}

// The id of one thread of the workspace.
std::string FirstThreadID(const std::string& ws) {
  for (const auto& e : std::filesystem::directory_iterator(ws + "/.quendal/sessions")) {
    if (e.is_directory()) return e.path().filename().string();
  }
  benchutil::Die("no thread in " + ws);
}

// The size of every record file of the workspace.
double RecordBytes(const std::string& ws) {
  double sum = 0;
  for (const auto& e : std::filesystem::directory_iterator(ws + "/.quendal/sessions")) {
    std::error_code ec;
    auto n = std::filesystem::file_size(e.path() / "session.json", ec);
    if (!ec) sum += static_cast<double>(n);
  }
  return sum;
}

// Waits until the process has used no processor time for a second (the
// work of opening a workspace done), at most a minute.
void WaitIdle(pid_t pid) {
  auto deadline = Clock::now() + 60s;
  double last = benchutil::CpuSeconds(pid);
  while (Clock::now() < deadline) {
    std::this_thread::sleep_for(1s);
    double now = benchutil::CpuSeconds(pid);
    if (now - last < 0.02) return;
    last = now;
  }
}

// Waits until the work that follows an opening (the job queues' recovery,
// which lists the threads a little later) has ended.
void WaitOpeningWork(pid_t pid) {
  std::this_thread::sleep_for(docs::kThreadWorkAfterOpening + 500ms);
  WaitIdle(pid);
}

// Creates in the store and through HTTP at none and at 8,000 threads.
void MakingThreads(const std::string& ws) {
  constexpr int kMany = 8000;
  constexpr int kRuns = 20;
  auto ctx = core::Context::Background();
  const std::string empty_ws = ws + "/create-empty", many_ws = ws + "/create-many";
  (void)core::MkdirAll(empty_ws);
  SeedWithMirrors(many_ws, kMany);
  fmt::print("Making a thread: none against {} threads with mirrors, {} each in turns\n", kMany,
             kRuns);
  struct Side {
    std::vector<double> ms;
    IO io;
  };
  auto report = [&](const char* how, Side& none, Side& many) {
    std::sort(none.ms.begin(), none.ms.end());
    std::sort(many.ms.begin(), many.ms.end());
    const double a = none.ms[none.ms.size() / 2], b = many.ms[many.ms.size() / 2];
    const double ra = none.io.read / kRuns, rb = many.io.read / kRuns;
    const double wa = none.io.written / kRuns, wb = many.io.written / kRuns;
    const bool bytes_ok = rb <= ra * 1.01 + 64 && wb <= wa * 1.01 + 64;
    fmt::print(
        "  {:<22} median {:7.2f} ms at none, {:7.2f} ms at {}: {:.2f}x (goal: within 1.25x: {}); "
        "read {:.0f} / {:.0f} bytes, written {:.0f} / {:.0f} bytes per create (goal: the same: "
        "{})\n",
        how, a, b, kMany, b / a, b <= 1.25 * a ? "met" : "missed", ra, rb, wa, wb,
        bytes_ok ? "met" : "missed");
  };
  {
    docs::FileStore none(empty_ws + "/.quendal/sessions");
    none.SetWorkspaceRoot(empty_ws);
    docs::FileStore many(many_ws + "/.quendal/sessions");
    many.SetWorkspaceRoot(many_ws);
    // One each first: the folders of the empty workspace are made, and
    // the other's records of an earlier version are moved.
    if (!none.CreateSession(ctx, "first")) std::abort();
    auto start = Clock::now();
    if (!many.CreateSession(ctx, "first")) std::abort();
    fmt::print("  {:<22} {:.1f} ms (no goal: once per workspace)\n",
               "first create moving the mirror records", Millis(Clock::now() - start));
    Side a, b;
    for (int i = 0; i < kRuns; ++i) {
      for (auto [store, side] : {std::pair{&none, &a}, std::pair{&many, &b}}) {
        IO before = IOOf("self");
        start = Clock::now();
        if (!store->CreateSession(ctx, fmt::format("thread {}", i))) std::abort();
        side->ms.push_back(Millis(Clock::now() - start));
        IO after = IOOf("self");
        side->io.read += after.read - before.read;
        side->io.written += after.written - before.written;
      }
    }
    report("in the store", a, b);
  }
  {
    benchutil::Server none(benchutil::ProgramPath(), empty_ws, ws + "/create-app-1");
    benchutil::Server many(benchutil::ProgramPath(), many_ws, ws + "/create-app-2");
    // The work after an opening lists the threads once (the job queues'
    // recovery): let it end.
    WaitOpeningWork(none.pid());
    WaitOpeningWork(many.pid());
    for (auto* server : {&none, &many}) {
      (void)benchutil::Exchange(server->port(), "POST", "/api/sessions", "{\"goal\":\"first\"}");
    }
    Side a, b;
    for (int i = 0; i < kRuns; ++i) {
      for (auto [server, side] : {std::pair{&none, &a}, std::pair{&many, &b}}) {
        const std::string pid = std::to_string(server->pid());
        IO before = IOOf(pid);
        auto start = Clock::now();
        std::string got = benchutil::Exchange(server->port(), "POST", "/api/sessions",
                                              fmt::format("{{\"goal\":\"thread {}\"}}", i));
        side->ms.push_back(Millis(Clock::now() - start));
        if (benchutil::Status(got) != 201) benchutil::Die("POST /api/sessions:\n" + got);
        IO after = IOOf(pid);
        side->io.read += after.read - before.read;
        side->io.written += after.written - before.written;
      }
    }
    report("POST /api/sessions", a, b);
  }
  fmt::print("\n");
}

// Milliseconds from starting the program on `ws` to its first 200 on
// /health, polled every 200 microseconds; the program keeps running.
struct Started {
  std::unique_ptr<process::Child> child;
  int port = 0;
  double ms = 0;
};
Started StartTimed(const std::string& ws, const std::string& app_dir) {
  Started out;
  out.port = benchutil::FreePort();
  process::Spec spec;
  spec.path = benchutil::ProgramPath();
  spec.argv = {spec.path, "--workspace", ws};
  spec.env =
      core::EnvironWith({"QUENDAL_DESKTOP_CONFIG_DIR=" + app_dir, "QUENDAL_DESKTOP_WEBVIEW=false",
                         "QUENDAL_DESKTOP_PORT=" + std::to_string(out.port)});
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  spec.stdout_fd = devnull;
  spec.stderr_fd = devnull;
  const auto start = Clock::now();
  auto child = process::Spawn(spec);
  ::close(devnull);
  if (!child) benchutil::Die("start: " + child.error().message());
  out.child = std::make_unique<process::Child>(std::move(*child));
  while (benchutil::Status(benchutil::Exchange(out.port, "GET", "/health")) != 200) {
    if (Clock::now() - start > 60s) benchutil::Die("no answer on /health within 60 s");
    std::this_thread::sleep_for(200us);
  }
  out.ms = Millis(Clock::now() - start);
  return out;
}

void Stop(Started& s) {
  s.child->SignalGroup(SIGTERM);
  s.child->Wait();
}

double MedianOf(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A workspace `<ws>/<prefix>-<n>` for each of `sizes` (ascending), each
// holding the one before and the threads it lacks, made through the store
// as the program makes them (each with its loop-document mirror).
std::vector<std::string> SeededFolders(const std::string& ws, std::string_view prefix,
                                       const std::vector<int>& sizes) {
  std::vector<std::string> folders;
  int seeded = 0;
  std::string previous;
  for (int n : sizes) {
    const std::string folder = fmt::format("{}/{}-{}", ws, prefix, n);
    if (!previous.empty()) benchutil::RunSetup(ws, {"cp", "-a", previous, folder});
    if (n == 0) (void)core::MkdirAll(folder + "/.quendal/sessions");
    auto seed_start = Clock::now();
    if (n > seeded) SeedLikeTheProgram(folder, seeded, n);
    if (n > 0) {
      fmt::print("  seeded {} threads (and their loop-document mirrors) in {:.1f} s\n", n - seeded,
                 std::chrono::duration<double>(Clock::now() - seed_start).count());
    }
    seeded = n;
    previous = folder;
    folders.push_back(folder);
  }
  return folders;
}

// Opening a folder of many threads and starting on one, against a folder
// of none, in turns: the start to its first 200 on /health, and POST
// /api/workspace choosing the folder, also without git on PATH, where
// git's guard does not walk the folders (the goals: the same, within
// 1.25x);
// then the first list after each, and what the server read from its start
// to that list and the work after it (the goal: each record once, besides
// the list reply it sends).
void Opening(const std::string& ws, int most) {
  constexpr int kRuns = 10;
  std::vector<int> sizes = {0, 8000};
  if (most > 8000) sizes.push_back(most);
  const std::vector<std::string> folders = SeededFolders(ws, "open", sizes);
  fmt::print("Opening and starting: {} runs in turns, load average {}\n", kRuns,
             benchutil::LoadAverage());
  // Starts, each with a settings folder of its own.
  std::vector<std::vector<double>> start_ms(sizes.size());
  for (int r = 0; r < kRuns; ++r) {
    for (size_t i = 0; i < sizes.size(); ++i) {
      Started s = StartTimed(folders[i], fmt::format("{}/open-app-{}-{}", ws, sizes[i], r));
      start_ms[i].push_back(s.ms);
      Stop(s);
    }
  }
  // Choosing each folder on one running program, with no list between:
  // with git on PATH, and without it (git's guard walks every folder of a
  // tree for repositories and links, the threads' folders among them; the
  // threads' own share is what is left without it).
  const std::string empty = ws + "/open-none-start";
  const std::string no_git = ws + "/open-no-git-bin";
  (void)core::MkdirAll(empty);
  (void)core::MkdirAll(no_git);
  std::vector<std::vector<double>> open_ms(sizes.size()), bare_ms(sizes.size());
  for (auto* series : {&open_ms, &bare_ms}) {
    std::vector<std::string> env;
    if (series == &bare_ms) env.push_back("PATH=" + no_git);
    benchutil::Server server(benchutil::ProgramPath(), empty,
                             fmt::format("{}/open-app-select-{}", ws, series == &bare_ms), env);
    for (int r = 0; r < kRuns; ++r) {
      for (size_t i = 0; i < sizes.size(); ++i) {
        const std::string body =
            jsonutil::Marshal(jsonutil::Object().Put("path", folders[i]).Build());
        auto start = Clock::now();
        (void)Call(server.port(), "POST", "/api/workspace", body);
        (*series)[i].push_back(Millis(Clock::now() - start));
      }
    }
  }
  auto range = [](const std::vector<double>& v) {
    return fmt::format("median {:7.1f} ms (min {:.1f}, max {:.1f})", MedianOf(v),
                       *std::min_element(v.begin(), v.end()),
                       *std::max_element(v.begin(), v.end()));
  };
  const double start_none = MedianOf(start_ms[0]), open_none = MedianOf(open_ms[0]),
               bare_none = MedianOf(bare_ms[0]);
  for (size_t i = 0; i < sizes.size(); ++i) {
    const double st = MedianOf(start_ms[i]), op = MedianOf(open_ms[i]), bare = MedianOf(bare_ms[i]);
    fmt::print("  {:>6} threads: start to /health {}, {:.2f}x none{}\n", sizes[i],
               range(start_ms[i]), st / start_none,
               i == 0 ? ""
                      : fmt::format("  (goal: within 1.25x: {})",
                                    st <= 1.25 * start_none ? "met" : "missed"));
    fmt::print(
        "  {:>6} threads: POST /api/workspace {}, {:.2f}x none (no goal: git's guard walks "
        "every folder)\n",
        sizes[i], range(open_ms[i]), op / open_none);
    fmt::print("  {:>6} threads: POST /api/workspace, no git on PATH {}, {:.2f}x none{}\n",
               sizes[i], range(bare_ms[i]), bare / bare_none,
               i == 0 ? ""
                      : fmt::format("  (goal: within 1.25x: {})",
                                    bare <= 1.25 * bare_none ? "met" : "missed"));
  }
  // The first list after a start, and what the server read until it had
  // listed and done the work that follows an opening.
  for (size_t i = 1; i < sizes.size(); ++i) {
    Started s = StartTimed(folders[i], fmt::format("{}/open-app-list-{}", ws, sizes[i]));
    const std::string pid = std::to_string(s.child->pid());
    auto start = Clock::now();
    benchutil::Fetched got = benchutil::Fetch(s.port, "/api/sessions");
    const double list_ms = Millis(Clock::now() - start);
    if (got.status != 200) benchutil::Die(fmt::format("GET /api/sessions: {}", got.status));
    WaitOpeningWork(s.child->pid());
    const double read = IOOf(pid).read, records = RecordBytes(folders[i]);
    const double once = records + static_cast<double>(got.bytes);
    fmt::print(
        "  {:>6} threads: first list {:.0f} ms ({} bytes; no goal); the server read {:.1f} MB from "
        "its start to then and the work after it: {:.2f}x the records once and the reply sent "
        "({:.1f} MB)  (goal: at most 1.1x: {})\n",
        sizes[i], list_ms, got.bytes, read / 1e6, read / once, once / 1e6,
        read <= 1.1 * once ? "met" : "missed");
    Stop(s);
  }
  fmt::print("load average after: {}\n\n", benchutil::LoadAverage());
}

// ---- First choice and first turn after a commit (`docs_bench first`).
//
// What a user meets after a commit since the folder was last opened, the
// ordinary case: the first POST /api/workspace choosing the folder in a
// freshly started program, and the first chat turn of a program started on
// it, each in a fresh process, at none, 8,000 and the most threads (each
// thread with its loop-document mirror, as the program makes them), in
// turns, every figure with the load average at that moment. Each folder is
// a git repository with the program's own ignore lines and a small project;
// each keeps its settings folder across starts, as a user's does. Beside
// each, the same without git on PATH and with the gist's cache record gone
// (so the gist is built anew, as after a commit): git's runs (the status,
// the configuration) left out; the guard's walk for repositories and links
// runs all the same. Then the time of that walk and of the gist's build,
// measured in this process. Goal: within 1.25x of the folder of none.

#ifdef QD_DOCS_BENCH_FAKE_MODEL
constexpr auto kFirstModelChunk = 300ms;

// A project the gist and the discovery scans have something to look at.
void MakeProject(const std::string& folder) {
  for (int i = 0; i < 200; ++i) {
    (void)core::WriteFileAtomic(
        fmt::format("{}/src/pkg{:02}/file{:02}.go", folder, i / 20, i % 20),
        fmt::format("package pkg\n\nfunc F{}() int {{ return {} }}\n", i, i));
  }
  (void)core::WriteFileAtomic(folder + "/README.md", "# Bench project\n\nA generated tree.\n");
  (void)core::WriteFileAtomic(folder + "/go.mod", "module example.com/bench\n\ngo 1.22\n");
  (void)core::WriteFileAtomic(folder + "/web/package.json",
                              R"({"scripts":{"test":"vitest","build":"vite build"}})");
  (void)core::WriteFileAtomic(folder + "/Makefile", "build:\n\tgo build ./...\ntest:\n\tgo test\n");
  (void)core::WriteFileAtomic(folder + "/version.txt", "0\n");
  // What the program adds to a folder's .gitignore at its first opening.
  (void)core::WriteFileAtomic(folder + "/.gitignore",
                              ".quendal/sessions/\n.quendal/repo-gist.md\n"
                              ".quendal/repo-gist.meta.json\ndocs/loops/\n");
  benchutil::RunSetup(folder, {"git", "init", "-q", "-b", "main"});
  benchutil::RunSetup(folder, {"git", "add", "-A"});
  benchutil::RunSetup(folder, {"git", "-c", "user.name=bench", "-c", "user.email=bench@example.com",
                               "commit", "-qm", "init"});
}

// A commit: HEAD moves, as after a day's work.
void Commit(const std::string& folder, int n) {
  (void)core::WriteFileAtomic(folder + "/version.txt", std::to_string(n) + "\n");
  benchutil::RunSetup(folder, {"git", "-c", "user.name=bench", "-c", "user.email=bench@example.com",
                               "commit", "-qam", fmt::format("change {}", n)});
}

// The program started with its settings folder `app_dir`, on `workspace`
// when one is given; `extra_env` on top of the environment.
Started StartOn(const std::string& workspace, const std::string& app_dir,
                const std::vector<std::string>& extra_env = {}) {
  Started out;
  out.port = benchutil::FreePort();
  process::Spec spec;
  spec.path = benchutil::ProgramPath();
  spec.argv = {spec.path};
  if (!workspace.empty()) spec.argv.insert(spec.argv.end(), {"--workspace", workspace});
  std::vector<std::string> env = {"QUENDAL_DESKTOP_CONFIG_DIR=" + app_dir,
                                  "QUENDAL_DESKTOP_WEBVIEW=false",
                                  "QUENDAL_DESKTOP_PORT=" + std::to_string(out.port),
                                  "GIT_CONFIG_GLOBAL=/dev/null", "GIT_CONFIG_NOSYSTEM=1"};
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  spec.env = core::EnvironWith(env);
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  spec.stdout_fd = devnull;
  spec.stderr_fd = devnull;
  const auto start = Clock::now();
  auto child = process::Spawn(spec);
  ::close(devnull);
  if (!child) benchutil::Die("start: " + child.error().message());
  out.child = std::make_unique<process::Child>(std::move(*child));
  while (benchutil::Status(benchutil::Exchange(out.port, "GET", "/health")) != 200) {
    if (Clock::now() - start > 60s) benchutil::Die("no answer on /health within 60 s");
    std::this_thread::sleep_for(200us);
  }
  out.ms = Millis(Clock::now() - start);
  return out;
}

// One chat turn: the time to its first streamed word less the model's own
// wait before it.
double FirstWordMs(int port, const std::string& agent_id) {
  const std::string body = jsonutil::Marshal(
      jsonutil::Object()
          .Put("agentId", agent_id)
          .Put("mode", "ask")
          .Put("messages", jsonutil::Json::array({jsonutil::Object()
                                                      .Put("role", "user")
                                                      .Put("content", "Say hello to me.")
                                                      .Build()}))
          .Build());
  const auto start = Clock::now();
  std::optional<Clock::time_point> delta_at;
  std::string got =
      benchutil::Exchange(port, "POST", "/api/chat/stream", body, [&](const std::string& s) {
        if (!delta_at && s.find("event: delta") != std::string::npos) delta_at = Clock::now();
      });
  if (!delta_at) benchutil::Die("no delta event in:\n" + got.substr(0, 2000));
  return Millis(*delta_at - start) - Millis(kFirstModelChunk);
}

void FirstAfterACommit(const std::string& ws, int most) {
  // QD_BENCH_RUNS: more runs where single figures of a few milliseconds
  // spread with the machine's load.
  const std::string asked = core::Getenv("QD_BENCH_RUNS");
  const int runs = asked.empty() ? 3 : std::max(1, std::atoi(asked.c_str()));
  std::vector<int> sizes = {0, 8000};
  if (most > 8000) sizes.push_back(most);
  const std::vector<std::string> folders = SeededFolders(ws, "first", sizes);
  for (const auto& folder : folders) MakeProject(folder);

  auto model = fakemodel::Server::Start();
  if (!model) benchutil::Die("fake model: " + model.error().message());
  fakemodel::Reply reply = fakemodel::Text("Hello there. The answer is short and plain.");
  reply.delay = kFirstModelChunk;
  (*model)->SetDefault(reply);

  const std::string no_git = ws + "/first-no-git-bin";
  (void)core::MkdirAll(no_git);
  // Each folder's settings folder, used for every start on it: a first
  // opening (its work on the threads done), an agent profile on the fake
  // model, and no folder chosen, as a user left it.
  std::vector<std::string> apps, agents;
  for (size_t i = 0; i < sizes.size(); ++i) {
    apps.push_back(fmt::format("{}/first-app-{}", ws, sizes[i]));
    Started s = StartOn(folders[i], apps.back());
    WaitOpeningWork(s.child->pid());
    const std::string saved =
        benchutil::Exchange(s.port, "POST", "/api/agents",
                            jsonutil::Marshal(jsonutil::Object()
                                                  .Put("name", "bench")
                                                  .Put("kind", "api")
                                                  .Put("baseUrl", (*model)->BaseURL())
                                                  .Put("model", "bench-model")
                                                  .Build()));
    auto profile = jsonutil::Parse(benchutil::Body(saved));
    if (!profile || !profile->contains("id")) benchutil::Die("agent profile not saved:\n" + saved);
    agents.push_back((*profile)["id"].get<std::string>());
    (void)Call(s.port, "POST", "/api/workspace/clear");
    Stop(s);
  }

  fmt::print(
      "First choice and first turn after a commit, each in a fresh process, {} runs in "
      "turns; load average {}\n",
      runs, benchutil::LoadAverage());
  struct Figure {
    std::vector<double> ms;
    std::vector<std::string> loads;
  };
  // [kind][size]: choice, choice without git, turn, turn without git.
  constexpr int kKinds = 4;
  const char* kNames[kKinds] = {"first POST /api/workspace",
                                "  the same without git on PATH (the guard's walk still runs)",
                                "first chat turn (server's share)",
                                "  the same without git on PATH (the guard's walk still runs)"};
  std::vector<std::vector<Figure>> figures(kKinds, std::vector<Figure>(sizes.size()));
  int commit = 0;
  for (int r = 0; r < runs; ++r) {
    for (int kind = 0; kind < kKinds; ++kind) {
      const bool bare = kind % 2 == 1;
      const bool turn = kind >= 2;
      for (size_t i = 0; i < sizes.size(); ++i) {
        Commit(folders[i], ++commit);
        // Without git nothing tells the gist that HEAD moved: its record
        // goes, so that it is built anew as after a commit.
        if (bare) (void)::unlink((folders[i] + "/.quendal/repo-gist.meta.json").c_str());
        std::vector<std::string> env;
        if (bare) env.push_back("PATH=" + no_git);
        Figure& f = figures[kind][i];
        if (turn) {
          Started s = StartOn(folders[i], apps[i], env);
          f.ms.push_back(FirstWordMs(s.port, agents[i]));
          f.loads.push_back(benchutil::LoadAverage());
          (void)Call(s.port, "POST", "/api/workspace/clear");
          Stop(s);
        } else {
          Started s = StartOn("", apps[i], env);
          const std::string body =
              jsonutil::Marshal(jsonutil::Object().Put("path", folders[i]).Build());
          const auto start = Clock::now();
          (void)Call(s.port, "POST", "/api/workspace", body);
          f.ms.push_back(Millis(Clock::now() - start));
          f.loads.push_back(benchutil::LoadAverage());
          (void)Call(s.port, "POST", "/api/workspace/clear");
          Stop(s);
        }
      }
    }
  }
  for (int kind = 0; kind < kKinds; ++kind) {
    fmt::print("  {}:\n", kNames[kind]);
    const double none = MedianOf(figures[kind][0].ms);
    for (size_t i = 0; i < sizes.size(); ++i) {
      const Figure& f = figures[kind][i];
      std::string each;
      for (size_t k = 0; k < f.ms.size(); ++k) {
        each += fmt::format("{}{:.0f} ms (load {})", k ? ", " : "", f.ms[k], f.loads[k]);
      }
      const double median = MedianOf(f.ms);
      fmt::print("    {:>6} threads: median {:7.1f} ms, {:.2f}x none{}; each: {}\n", sizes[i],
                 median, median / none,
                 i == 0 ? ""
                        : fmt::format(" (goal: within 1.25x: {})",
                                      median <= 1.25 * none ? "met" : "missed"),
                 each);
    }
  }
  // Where the time of a choice goes, in this process on each folder (a
  // commit first): the git guard's walk for repositories and links, which
  // a choice runs with or without git on PATH (gitstore's KnowGitFolders,
  // first and again), and the repo gist's build.
  fmt::print("  where a choice's time goes, measured in this process (load {}):\n",
             benchutil::LoadAverage());
  for (size_t i = 0; i < sizes.size(); ++i) {
    Commit(folders[i], ++commit);
    auto ctx = core::Context::Background();
    gitstore::Store store(folders[i]);
    auto start = Clock::now();
    (void)store.KnowGitFolders(ctx);
    const double walk = Millis(Clock::now() - start);
    start = Clock::now();
    (void)store.KnowGitFolders(ctx);
    const double again = Millis(Clock::now() - start);
    start = Clock::now();
    (void)repogist::Build(ctx, folders[i], {.branch = "main", .head = "x"});
    const double gist = Millis(Clock::now() - start);
    fmt::print(
        "    {:>6} threads: the guard's walk {:.1f} ms (then {:.1f} ms kept); the repo gist's "
        "build {:.1f} ms\n",
        sizes[i], walk, again, gist);
  }
  fmt::print("load average after: {}\n\n", benchutil::LoadAverage());
}
#endif  // QD_DOCS_BENCH_FAKE_MODEL

}  // namespace

int main(int argc, char** argv) {
  // Each line as it comes, also into a file: the runs are long.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // `docs_bench open [folder] [most threads]`: opening and starting only.
  const bool open_mode = argc > 1 && std::string_view(argv[1]) == "open";
  // `docs_bench first [folder] [most threads]`: the first choice and the
  // first turn after a commit.
  const bool first_mode = argc > 1 && std::string_view(argv[1]) == "first";
  if (open_mode || first_mode) {
    --argc;
    ++argv;
  }
  // The workspace folder: a fresh one under /tmp unless given (its disk
  // decides what a synced write costs).
  std::string ws;
  if (argc > 1) {
    ws = std::string(argv[1]) + "/qd-docs-bench";
    std::error_code ec;
    std::filesystem::remove_all(ws, ec);
    (void)core::MkdirAll(ws);
  } else {
    char tmpl[] = "/tmp/qd-docs-bench-XXXXXX";
    const char* dir = mkdtemp(tmpl);
    if (!dir) return 1;
    ws = dir;
  }
  const int max_threads = argc > 2 ? std::atoi(argv[2]) : 32000;
  if (first_mode) {
#ifdef QD_DOCS_BENCH_FAKE_MODEL
    FirstAfterACommit(ws, max_threads);
    // QD_BENCH_KEEP=1 keeps the folders, to look into a figure.
    if (core::Getenv("QD_BENCH_KEEP") == "1") return 0;
    std::error_code ec;
    std::filesystem::remove_all(ws, ec);
    return 0;
#else
    benchutil::Die("built without the fake model server (it comes with the tests)");
#endif
  }
  if (open_mode) {
    Opening(ws, max_threads);
    std::error_code ec;
    std::filesystem::remove_all(ws, ec);
    return 0;
  }
  auto ctx = core::Context::Background();
  const std::string root = ws + "/.quendal/sessions";
  fmt::print("workspace {}, load average before: {}\n\n", ws, benchutil::LoadAverage());

  MakingThreads(ws);
  fmt::print("load average: {}\n\n", benchutil::LoadAverage());

  // Appends: one message at a time to a short and to a long thread.
  double append[2];
  int sizes[2] = {50, 5000};
  for (int k = 0; k < 2; ++k) {
    docs::FileStore store(root);
    store.SetWorkspaceRoot(ws);
    docs::Session s = Thread(fmt::format("append-{}", sizes[k]), sizes[k]);
    Seed(root, s);
    append[k] = Measure(fmt::format("AppendMessages, thread of {} messages", sizes[k]).c_str(), 30,
                        [&](int i) {
                          auto r = store.AppendMessages(
                              ctx, s.id, {Msg(i % 2 ? "assistant" : "user", sizes[k] + i)}, "");
                          if (!r) std::abort();
                        })
                    .median;
  }
  // The floor: the synced write of files of the same sizes, and nothing else.
  double floor[2];
  for (int k = 0; k < 2; ++k) {
    std::string path = fmt::format("{}/append-{}/session.json", root, sizes[k]);
    std::string text = core::ReadFile(path).value_or("");
    floor[k] =
        Measure(fmt::format("WriteFileAtomic alone, {} bytes", text.size()).c_str(), 30, [&](int) {
          if (!core::WriteFileAtomic(ws + "/floor.json", text)) std::abort();
        }).median;
  }
  double ratio = append[1] / append[0];
  fmt::print(
      "  append at 5,000 messages / at 50: {:.2f}x; the synced write alone: {:.2f}x  (reported: "
      "the goal is through HTTP, below)\n\n",
      ratio, floor[1] / floor[0]);

  // Listing 2,000 threads: the first pass reads every file, later passes
  // only what changed.
  constexpr int kThreads = 2000;
  const std::string list_root = ws + "/.quendal/list-sessions";
  for (int i = 0; i < kThreads; ++i) {
    docs::Session s = Thread(fmt::format("thread-{:05}", i), 10);
    s.created_at = fmt::format("2025-01-01T00:{:02}:{:02}Z", (i / 60) % 60, i % 60);
    s.goal = fmt::format("Goal number {}", i);
    Seed(list_root, s);
  }
  docs::FileStore lister(list_root);
  lister.SetWorkspaceRoot(ws);
  auto list = [&](int) {
    auto l = lister.ListSessions(ctx);
    if (!l || l->size() != kThreads) std::abort();
  };
  Measure("ListSessions, 2,000 threads, first (cold)", 1, list);
  double warm = Measure("ListSessions, 2,000 unchanged threads (warm)", 20, list).median;
  const docs::FileStore::CacheUse use = lister.CacheUsage();
  fmt::print(
      "  warm list of 2,000 threads: {:.2f} ms, {} records kept in {:.1f} MiB  (goal: under 10 ms: "
      "{})\n\n",
      warm, use.threads, use.bytes / double(1 << 20), warm < 10 ? "met" : "missed");
  docs::Session changed = Thread("thread-00007", 12);
  Seed(list_root, changed);
  Measure("ListSessions, 2,000 threads, one changed on disk", 1, list);

  docs::FileStore fresh(root);
  Measure("GetSession, thread of 5,000 messages, first read", 1, [&](int) {
    if (!fresh.GetSession(ctx, "append-5000")) std::abort();
  });
  Measure("GetSession, thread of 5,000 messages, unchanged", 20, [&](int) {
    if (!fresh.GetSession(ctx, "append-5000")) std::abort();
  });

  // Through HTTP: the real program on a workspace of its own for each.
  fmt::print("Through HTTP, quendal-desktop {}\n", benchutil::ProgramPath());
  const std::string http_ws = ws + "/http-append";
  const std::string http_root = http_ws + "/.quendal/sessions";
  for (int n : sizes) Seed(http_root, Thread(fmt::format("append-{}", n), n));
  double http_append[2];
  size_t reply_bytes[2] = {0, 0};
  {
    benchutil::Server server(benchutil::ProgramPath(), http_ws, ws + "/http-app-1");
    for (int k = 0; k < 2; ++k) {
      const std::string target = fmt::format("/api/sessions/append-{}/messages", sizes[k]);
      http_append[k] =
          Measure(fmt::format("POST messages, thread of {} messages", sizes[k]).c_str(), 30,
                  [&](int i) {
                    std::string body = jsonutil::Marshal(
                        jsonutil::Object()
                            .Put("messages", jsonutil::Json::array({ToJson(
                                                 Msg(i % 2 ? "assistant" : "user", sizes[k] + i))}))
                            .Build());
                    reply_bytes[k] = Call(server.port(), "POST", target, body);
                  })
              .median;
    }
  }
  double http_ratio = http_append[1] / http_append[0];
  fmt::print(
      "  append at 5,000 messages / at 50 through HTTP: {:.2f}x, replies of {} and {} bytes  "
      "(goal: within 4x: {})\n\n",
      http_ratio, reply_bytes[0], reply_bytes[1], http_ratio <= 4.0 ? "met" : "missed");

  // Memory: the server idle on an empty workspace, then on workspaces of
  // many threads made as the program makes them (the work after opening
  // one lists them, reading every record once).
  fmt::print(
      "\nThe list through HTTP and resident memory of quendal-desktop (the thread store keeps at "
      "most {} MiB of records; the list reply in a file of its own)\n",
      docs::kThreadCacheBytes >> 20);
  double empty_rss = 0;
  {
    const std::string empty_ws = ws + "/http-empty";
    (void)core::MkdirAll(empty_ws);
    benchutil::Server server(benchutil::ProgramPath(), empty_ws, ws + "/http-app-3");
    std::this_thread::sleep_for(2s);
    empty_rss = RssMiB(server.pid());
    fmt::print("  {:<44} {:>8.1f} MiB\n", "empty workspace, idle", empty_rss);
  }
  bool rss_ok = true;
  bool ratio_ok = true;
  std::string previous_ws;
  int seeded = 0;
  for (int threads : {kThreads, 4 * kThreads, 8 * kThreads, 16 * kThreads}) {
    if (threads > max_threads) break;
    // Each workspace holds the one before and the threads it lacks.
    const std::string mem_ws = fmt::format("{}/http-mem-{}", ws, threads);
    if (!previous_ws.empty()) benchutil::RunSetup(ws, {"cp", "-a", previous_ws, mem_ws});
    auto seed_start = Clock::now();
    SeedLikeTheProgram(mem_ws, seeded, threads);
    fmt::print("  seeded {} threads through the store in {:.1f} s\n", threads - seeded,
               std::chrono::duration<double>(Clock::now() - seed_start).count());
    seeded = threads;
    previous_ws = mem_ws;
    benchutil::Server server(benchutil::ProgramPath(), mem_ws,
                             fmt::format("{}/http-app-mem-{}", ws, threads));
    // The work after an opening lists the threads (the job queues'
    // recovery) on a task of its own a little later: let it end.
    WaitOpeningWork(server.pid());
    auto row = [&](const std::string& when) {
      double rss = RssMiB(server.pid());
      fmt::print("  {:<44} {:>8.1f} MiB  (+{:.1f} over empty)\n",
                 fmt::format("{} threads, {}", threads, when), rss, rss - empty_rss);
      return rss;
    };
    double worst = row("before any list");
    // The list, first and then warm, in turns with nginx serving the same
    // bytes from a file.
    size_t bytes = 0;
    std::string reply;
    auto get = [&](int) {
      reply = benchutil::Exchange(server.port(), "GET", "/api/sessions");
      if (benchutil::Status(reply) != 200)
        benchutil::Die("GET /api/sessions:\n" + reply.substr(0, 500));
      bytes = reply.size();
    };
    Measure(fmt::format("GET /api/sessions, {} threads, first (cold)", threads).c_str(), 1, get);
    const std::string www = fmt::format("{}/nginx-{}/www", ws, threads);
    (void)core::MkdirAll(www + "/api");
    if (!core::WriteFileAtomic(www + "/api/sessions", benchutil::Body(reply))) std::abort();
    reply.clear();
    reply.shrink_to_fit();
    auto fetch = [](int port) {
      benchutil::Fetched got = benchutil::Fetch(port, "/api/sessions");
      if (got.status != 200) benchutil::Die(fmt::format("GET /api/sessions: {}", got.status));
      return got.bytes;
    };
    double ours = 0, theirs = 0;
    {
      // Both through the same client, which keeps nothing of the replies.
      benchutil::Nginx nginx(www, fmt::format("{}/nginx-{}", ws, threads), "/api/sessions");
      size_t nginx_bytes = 0;
      std::vector<double> a, b;
      double cpu_a = 0, cpu_b = 0;
      constexpr int kTurns = 40;
      for (int i = 0; i < kTurns; ++i) {
        double cpu = benchutil::CpuSeconds(server.pid());
        auto start = Clock::now();
        bytes = fetch(server.port());
        a.push_back(Millis(Clock::now() - start));
        cpu_a += benchutil::CpuSeconds(server.pid()) - cpu;
        cpu = benchutil::CpuSeconds(nginx.pid());
        start = Clock::now();
        nginx_bytes = fetch(nginx.port());
        b.push_back(Millis(Clock::now() - start));
        cpu_b += benchutil::CpuSeconds(nginx.pid()) - cpu;
      }
      std::sort(a.begin(), a.end());
      std::sort(b.begin(), b.end());
      ours = a[a.size() / 2];
      theirs = b[b.size() / 2];
      fmt::print(
          "  GET /api/sessions, {} unchanged threads (warm), median of {} in turns: {:.2f} ms, {} "
          "bytes; nginx, the same body from a file: {:.2f} ms, {} bytes; {:.2f}x; processor time "
          "per request {:.2f} ms against nginx's {:.2f} ms (load {})\n",
          threads, kTurns, ours, bytes, theirs, nginx_bytes, ours / theirs, cpu_a * 1000 / kTurns,
          cpu_b * 1000 / kTurns, benchutil::LoadAverage());
    }
    if (threads == kThreads) {
      fmt::print("  goal: {} threads under 15 ms: {}\n", threads, ours < 15 ? "met" : "missed");
    } else {
      const bool met = ours <= 4 * theirs;
      ratio_ok = ratio_ok && met;
      fmt::print("  goal: {} threads within 4x of nginx: {}\n", threads, met ? "met" : "missed");
    }
    // One thread changed (a message added through HTTP, as a chat turn
    // stores one), then the list: what that list reads and costs.
    {
      const std::string sid = FirstThreadID(mem_ws);
      (void)Call(server.port(), "POST", "/api/sessions/" + sid + "/messages",
                 R"({"messages":[{"role":"assistant","content":"one more answer"}]})");
      const std::string pid = std::to_string(server.pid());
      IO before = IOOf(pid);
      const double cpu = benchutil::CpuSeconds(server.pid());
      auto start = Clock::now();
      size_t got = fetch(server.port());
      const double ms = Millis(Clock::now() - start);
      IO after = IOOf(pid);
      // The kernel counts the kept reply's copy and its sending as reads.
      fmt::print(
          "  GET /api/sessions after one thread changed: {:.2f} ms, processor time {:.0f} ms; the "
          "server read {:.0f} bytes, about twice the {} of the reply (the kept reply copied, then "
          "sent), where reading every record would add {:.0f}\n",
          ms, (benchutil::CpuSeconds(server.pid()) - cpu) * 1000, after.read - before.read, got,
          RecordBytes(mem_ws));
    }
    // A new thread (POST /api/sessions, as the page makes one), then the
    // list, in turns with nginx serving the same number of bytes: what the
    // page pays right after making a thread.
    {
      constexpr int kNewTurns = 10;
      const std::string www_new = fmt::format("{}/nginx-new-{}/www", ws, threads);
      (void)core::MkdirAll(www_new + "/api");
      std::vector<double> a, b;
      double cpu_a = 0;
      size_t got = 0;
      {
        // The reply grows by a thread a turn: nginx serves the last size.
        const std::string probe =
            benchutil::Body(benchutil::Exchange(server.port(), "GET", "/api/sessions"));
        if (!core::WriteFileAtomic(www_new + "/api/sessions", probe + std::string(4096, ' '))) {
          std::abort();
        }
      }
      benchutil::Nginx nginx(www_new, fmt::format("{}/nginx-new-{}", ws, threads), "/api/sessions");
      for (int i = 0; i < kNewTurns; ++i) {
        std::string made = benchutil::Exchange(server.port(), "POST", "/api/sessions",
                                               fmt::format("{{\"goal\":\"new thread {}\"}}", i));
        if (benchutil::Status(made) != 201) benchutil::Die("POST /api/sessions:\n" + made);
        const double cpu = benchutil::CpuSeconds(server.pid());
        auto start = Clock::now();
        got = fetch(server.port());
        a.push_back(Millis(Clock::now() - start));
        cpu_a += benchutil::CpuSeconds(server.pid()) - cpu;
        start = Clock::now();
        (void)fetch(nginx.port());
        b.push_back(Millis(Clock::now() - start));
      }
      const double ours_new = MedianOf(a), theirs_new = MedianOf(b);
      fmt::print(
          "  GET /api/sessions right after a new thread, median of {} in turns: {:.2f} ms ({} "
          "bytes), processor time {:.1f} ms; nginx {:.2f} ms; {:.2f}x (goal: within 4x: {}; "
          "load {})\n",
          kNewTurns, ours_new, got, cpu_a * 1000 / kNewTurns, theirs_new, ours_new / theirs_new,
          ours_new <= 4 * theirs_new ? "met" : "missed", benchutil::LoadAverage());
    }
    (void)row("right after the lists");
    std::this_thread::sleep_for(5s);
    const double later = row("5 s later");
    worst = std::max(worst, later);
    std::this_thread::sleep_for(10s);
    worst = std::max(worst, row("15 s later"));
    // Past 8,000 threads, kPerThreadBytes each beyond that allowance.
    const double allowance =
        kRssAllowanceMiB + std::max(0, threads - 4 * kThreads) * kPerThreadBytes / (1 << 20);
    fmt::print("  goal: at most the empty workspace's + {:.1f} MiB: {}\n", allowance,
               worst <= empty_rss + allowance ? "met" : "missed");
    rss_ok = rss_ok && worst <= empty_rss + allowance;
  }
  fmt::print("  goals: the lists within 4x of nginx at every size from {}: {}; memory: {}\n",
             4 * kThreads, ratio_ok ? "met" : "missed", rss_ok ? "met" : "missed");
  fmt::print("load average after: {}\n", benchutil::LoadAverage());

  std::error_code ec;
  std::filesystem::remove_all(ws, ec);
  return 0;
}
