// Thread store timings: appending one message to a thread of 50 and of
// 5,000 messages (the goal: the long thread within 2x of the short one), and
// listing a workspace of 2,000 threads once it was listed before and nothing
// changed (the goal: under 10 ms). Prints the figures next to their goals.
#include <fmt/core.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <vector>

#include "internal/quendaldesktop/docs/store.h"
#include "internal/shared/core/files.h"
#include "internal/shared/jsonutil/json.h"

namespace {

using Clock = std::chrono::steady_clock;

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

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
  fmt::print("workspace {}\n\n", ws);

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
  double ratio = append[1] / append[0];
  fmt::print("  append at 5,000 messages / at 50: {:.2f}x  (goal: within 2x: {})\n\n", ratio,
             ratio <= 2.0 ? "met" : "missed");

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
  fmt::print("  warm list of 2,000 threads: {:.2f} ms  (goal: under 10 ms: {})\n\n", warm,
             warm < 10 ? "met" : "missed");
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

  std::error_code ec;
  std::filesystem::remove_all(ws, ec);
  return 0;
}
