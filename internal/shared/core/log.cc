#include "internal/shared/core/log.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <thread>

namespace core {
namespace {

void WriteAll(const std::string& text) {
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(STDERR_FILENO, text.data() + off, text.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
}

// Lines left for the writer thread, newest first.
struct Pending {
  std::string line;
  Pending* next;
};
constinit std::atomic<Pending*> g_pending{nullptr};
constinit std::atomic<LogFilter> g_filter{nullptr};
// Held by whoever writes to stderr, so lines stay whole and in order.
constinit std::atomic<bool> g_writing{false};
// Bumped when lines are left for the writer thread.
constinit std::atomic<uint32_t> g_wake{0};

void TakeWriting() {
  while (g_writing.exchange(true)) std::this_thread::yield();
}

// Writes every waiting line, oldest first, in writes of up to kBatchBytes
// (with g_writing held). The buffer is kept, so a burst of lines does not
// grow the heap for good.
constexpr size_t kBatchBytes = 64 << 10;

void WritePending(std::string& batch) {
  Pending* p = g_pending.exchange(nullptr);
  Pending* oldest_first = nullptr;
  while (p) {
    Pending* next = p->next;
    p->next = oldest_first;
    oldest_first = p;
    p = next;
  }
  batch.clear();
  for (Pending* q = oldest_first; q;) {
    if (!batch.empty() && batch.size() + q->line.size() > kBatchBytes) {
      WriteAll(batch);
      batch.clear();
    }
    batch += q->line;
    Pending* next = q->next;
    delete q;
    q = next;
  }
  WriteAll(batch);
}

// Writes the lines that threads left when another was writing. Started on
// first need; stopped and joined when the process exits.
class Writer {
 public:
  static Writer& Get() {
    static Writer w;
    return w;
  }
  ~Writer() {
    stop_ = true;
    Wake();
    thread_.join();
  }
  static void Wake() {
    g_wake.fetch_add(1);
    g_wake.notify_one();
  }

 private:
  Writer() : thread_([this] { Loop(); }) {}
  void Loop() {
    std::string batch;
    batch.reserve(kBatchBytes);
    for (;;) {
      uint32_t seen = g_wake.load();
      if (g_pending.load() != nullptr) {
        TakeWriting();
        WritePending(batch);
        g_writing.store(false);
        continue;
      }
      if (stop_) return;
      g_wake.wait(seen);
    }
  }

  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

void SetLogFilter(LogFilter filter) { g_filter.store(filter); }

void FlushLog() {
  std::string batch;
  TakeWriting();
  WritePending(batch);
  g_writing.store(false);
}

void WriteWaitingLogLinesNow() {
  Pending* p = g_pending.exchange(nullptr);
  Pending* oldest_first = nullptr;
  while (p) {
    Pending* next = p->next;
    p->next = oldest_first;
    oldest_first = p;
    p = next;
  }
  for (Pending* q = oldest_first; q; q = q->next) {
    size_t off = 0;
    while (off < q->line.size()) {
      ssize_t n = ::write(STDERR_FILENO, q->line.data() + off, q->line.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
  }
}

void LogLine(std::string_view message) {
  std::string filtered;
  if (LogFilter filter = g_filter.load()) {
    filtered = filter(message);
    message = filtered;
  }
  // Formatting local time takes the C library's time-zone lock; each thread
  // does it once a second.
  thread_local std::time_t cached_at = -1;
  thread_local char prefix[32];
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  if (now != cached_at) {
    std::tm tm{};
    localtime_r(&now, &tm);
    std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &tm);
    cached_at = now;
  }
  std::string line = prefix;
  line.append(message);
  if (line.back() != '\n') line.push_back('\n');

  // Uncontended, the line is written before LogLine returns. A thread that
  // finds another writing leaves its line to the writer thread and goes on:
  // with a log line per request, a thousand threads writing to one file
  // queued on the kernel's lock of that file for 100 ms and more.
  if (!g_writing.exchange(true)) {
    if (g_pending.load() == nullptr) {
      WriteAll(line);
      g_writing.store(false);
      return;
    }
    g_writing.store(false);  // older lines wait: ours goes after them
  }
  Pending* head = g_pending.load();
  auto* node = new Pending{std::move(line), head};
  while (!g_pending.compare_exchange_weak(head, node)) node->next = head;
  // From here the writer may have taken and freed the node.
  Writer::Get();
  // Lines were waiting already: the writer has been woken for them and
  // looks again before it sleeps.
  if (head == nullptr) Writer::Wake();
}

}  // namespace core
