// Thread store timings: listing a workspace with 2,000 threads, and appending
// to a thread that already holds 5,000 messages. Prints the times; checks
// nothing.
#include <fmt/core.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <vector>

#include "internal/quendaldesktop/docs/store.h"

namespace {

using Clock = std::chrono::steady_clock;

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

template <typename Fn>
void Measure(const char* what, int runs, Fn fn) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    fn(i);
    times.push_back(Millis(Clock::now() - start));
  }
  std::sort(times.begin(), times.end());
  double sum = 0;
  for (double t : times) sum += t;
  fmt::print("{:<48} runs {:>3}  min {:>9.2f} ms  median {:>9.2f} ms  mean {:>9.2f} ms\n", what,
             runs, times.front(), times[times.size() / 2], sum / times.size());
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

}  // namespace

int main() {
  char tmpl[] = "/tmp/qd-docs-bench-XXXXXX";
  const char* dir = mkdtemp(tmpl);
  if (!dir) return 1;
  std::string ws = dir;
  auto ctx = core::Context::Background();
  docs::FileStore store(ws + "/.quendal/sessions");
  store.SetWorkspaceRoot(ws);

  constexpr int kThreads = 2000;
  constexpr int kMessagesPerListedThread = 10;
  auto seed_start = Clock::now();
  for (int i = 0; i < kThreads; ++i) {
    docs::Session s;
    s.id = fmt::format("thread-{:05}", i);
    s.created_at = fmt::format("2025-01-01T00:{:02}:{:02}Z", (i / 60) % 60, i % 60);
    s.goal = fmt::format("Goal number {}", i);
    s.status = "created";
    for (int m = 0; m < kMessagesPerListedThread; ++m) {
      s.messages.push_back(Msg(m % 2 ? "assistant" : "user", m));
    }
    if (!store.SaveSession(ctx, s)) return 1;
  }
  fmt::print("seeded {} threads in {:.0f} ms\n", kThreads, Millis(Clock::now() - seed_start));

  Measure("ListSessions, 2,000 threads of 10 messages", 5, [&](int) {
    auto list = store.ListSessions(ctx);
    if (!list || list->size() != kThreads) std::abort();
  });

  constexpr int kMessages = 5000;
  docs::Session big;
  big.id = "big-thread";
  big.created_at = "2025-02-01T00:00:00Z";
  big.goal = "A long conversation";
  big.status = "running";
  for (int m = 0; m < kMessages; ++m) big.messages.push_back(Msg(m % 2 ? "assistant" : "user", m));
  if (!store.SaveSession(ctx, big)) return 1;

  Measure("AppendMessages, thread of 5,000 messages", 20, [&](int i) {
    auto r = store.AppendMessages(ctx, big.id, {Msg("user", kMessages + i)}, "");
    if (!r) std::abort();
  });
  Measure("GetSession, thread of 5,000 messages", 20, [&](int) {
    if (!store.GetSession(ctx, big.id)) std::abort();
  });

  std::error_code ec;
  std::filesystem::remove_all(ws, ec);
  return 0;
}
