// Thread store timings: appending one message to a thread of 50 and of
// 5,000 messages (reported next to the synced write of files of the same
// sizes, its floor), and listing a workspace of 2,000 threads once it was
// listed before and nothing changed (the goal: under 10 ms). Then the same
// through HTTP, as the user pays for them (the encoding and the reply
// included), against the real quendal-desktop: POST
// /api/sessions/{id}/messages (the goal: at 5,000 messages within 4x of at
// 50; the synced write of the ~1 MB file is the floor), and GET
// /api/sessions on workspaces of 2,000 and of 8,000 threads, when warm, in
// turns with nginx serving the same bytes from a file through the same
// client (the goals: 2,000 threads under 15 ms; 8,000 threads, more than
// the store's record cache holds, within 4x of nginx). With them, the
// server's resident memory before any list, right after the lists and 5 s
// later, next to the same server on an empty workspace (the goal: memory
// before a list and once a list has been answered stays under the empty
// figure plus kRssAllowanceMiB at 8,000 threads; right after a list it
// also holds what answering it took).
// Making a thread, in the store and through POST /api/sessions, on a
// workspace of 8,000 threads with their loop-document mirrors against an
// empty one, in turns (the goals: the bytes read and written per create the
// same, and its median time within 1.25x); the first create after an
// upgrade, which moves the mirror records of an earlier version, is
// reported apart. Prints the figures next to their goals, and the load
// average before and after.
//
//   docs_bench [folder for the workspaces]
#include <fcntl.h>
#include <fmt/core.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "bench/benchutil/server.h"
#include "internal/quendaldesktop/docs/store.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/filestamp.h"
#include "internal/shared/core/uuid.h"
#include "internal/shared/jsonutil/json.h"
#include "internal/shared/jsonutil/origin.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// What a workspace's threads may add to the server's resident memory (the
// store's records and list reply within their bounds, its memo and kernel
// watch of every thread, and the allocator's own overhead).
constexpr double kRssAllowanceMiB = 48;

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
    // Opening reads every record (the job queues' recovery): let it end.
    std::this_thread::sleep_for(5s);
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

}  // namespace

int main(int argc, char** argv) {
  // The workspace folder: a fresh one under /tmp unless given (its disk
  // decides what a synced write costs).
  std::string ws;
  if (argc > 1) {
    ws = std::string(argv[1]) + "/qd-docs-bench";
    std::filesystem::remove_all(ws);
    (void)core::MkdirAll(ws);
  } else {
    char tmpl[] = "/tmp/qd-docs-bench-XXXXXX";
    const char* dir = mkdtemp(tmpl);
    if (!dir) return 1;
    ws = dir;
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
  // many threads (opening one reads every record to recover its jobs).
  fmt::print(
      "\nThe list through HTTP and resident memory of quendal-desktop (the thread store keeps at "
      "most {} MiB of records and a list reply of at most {} MiB)\n",
      docs::kThreadCacheBytes >> 20, docs::kListReplyBytes >> 20);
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
  for (int threads : {kThreads, 4 * kThreads}) {
    const std::string mem_ws = fmt::format("{}/http-mem-{}", ws, threads);
    for (int i = 0; i < threads; ++i) {
      docs::Session s = Thread(fmt::format("thread-{:05}", i), 10);
      s.created_at = fmt::format("2025-01-01T{:02}:{:02}:{:02}Z", i / 3600, (i / 60) % 60, i % 60);
      s.goal = fmt::format("Goal number {}", i);
      Seed(mem_ws + "/.quendal/sessions", s);
    }
    benchutil::Server server(benchutil::ProgramPath(), mem_ws,
                             fmt::format("{}/http-app-mem-{}", ws, threads));
    // Opening reads every record (the job queues' recovery) on a task of
    // its own: let it end.
    std::this_thread::sleep_for(5s);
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
    double ours = 0, theirs = 0;
    {
      // Both through the same client, which keeps nothing of the replies.
      benchutil::Nginx nginx(www, fmt::format("{}/nginx-{}", ws, threads), "/api/sessions");
      size_t nginx_bytes = 0;
      std::vector<double> a, b;
      auto fetch = [](int port) {
        benchutil::Fetched got = benchutil::Fetch(port, "/api/sessions");
        if (got.status != 200) benchutil::Die(fmt::format("GET /api/sessions: {}", got.status));
        return got.bytes;
      };
      for (int i = 0; i < 20; ++i) {
        auto start = Clock::now();
        bytes = fetch(server.port());
        a.push_back(Millis(Clock::now() - start));
        start = Clock::now();
        nginx_bytes = fetch(nginx.port());
        b.push_back(Millis(Clock::now() - start));
      }
      std::sort(a.begin(), a.end());
      std::sort(b.begin(), b.end());
      ours = a[a.size() / 2];
      theirs = b[b.size() / 2];
      fmt::print(
          "  GET /api/sessions, {} unchanged threads (warm), median of 20 in turns: {:.2f} ms, {} "
          "bytes; nginx, the same body from a file: {:.2f} ms, {} bytes; {:.2f}x (load {})\n",
          threads, ours, bytes, theirs, nginx_bytes, ours / theirs, benchutil::LoadAverage());
    }
    if (threads == kThreads) {
      fmt::print("  goal: {} threads under 15 ms: {}\n", threads, ours < 15 ? "met" : "missed");
    } else {
      fmt::print("  goal: {} threads within 4x of nginx: {}\n", threads,
                 ours <= 4 * theirs ? "met" : "missed");
    }
    (void)row("right after the lists");
    std::this_thread::sleep_for(5s);
    worst = std::max(worst, row("5 s later"));
    rss_ok = rss_ok && worst <= empty_rss + kRssAllowanceMiB;
  }
  fmt::print(
      "  goal: before a list and 5 s after, at most the empty workspace's + {:.0f} MiB at up to "
      "{} threads: {}\n",
      kRssAllowanceMiB, 4 * kThreads, rss_ok ? "met" : "missed");
  fmt::print("load average after: {}\n", benchutil::LoadAverage());

  std::error_code ec;
  std::filesystem::remove_all(ws, ec);
  return 0;
}
