// A test helper: a burst of threads, as a burst of connections brings,
// each holding memory of its requests at the same moment, then the give-back
// the server does once they have ended. Prints the resident anonymous
// memory in KiB before, at the peak and after: "<before> <peak> <after>".
//   httpserver_alloc_burst <threads> <KiB each> [default]
// With "default" the allocator is left as the C library sets it up.
#include <fmt/core.h>

#include <barrier>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "internal/shared/core/files.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/httpserver/allocator.h"

namespace {

long RssAnonKiB() {
  std::string status = core::ReadFile("/proc/self/status").value_or("");
  size_t at = status.find("RssAnon:");
  return at == std::string::npos ? -1 : std::strtol(status.c_str() + at + 8, nullptr, 10);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const bool set_up = !(argc > 3 && std::string(argv[3]) == "default");
  if (set_up) httpserver::SetUpAllocator();
  const int threads = std::atoi(argv[1]);
  const size_t bytes = static_cast<size_t>(std::atol(argv[2])) * 1024;
  const long before = RssAnonKiB();
  long peak = 0;
  std::barrier holding(threads + 1);
  std::barrier measured(threads + 1);
  {
    std::vector<std::jthread> burst;
    for (int t = 0; t < threads; ++t) {
      burst.emplace_back([&, t] {
        // Mostly small blocks (the nodes, control blocks and short strings
        // of a request), some of a buffer's size.
        std::vector<std::string> held;
        for (size_t got = 0, i = 0; got < bytes; ++i) {
          held.emplace_back(i % 4 ? 24 + (i * 7 + t) % 120 : 64 + (i * 97 + t) % 4000, 'x');
          got += held.back().size();
        }
        holding.arrive_and_wait();
        measured.arrive_and_wait();
      });
    }
    holding.arrive_and_wait();
    peak = RssAnonKiB();
    measured.arrive_and_wait();
  }
  httpserver::GiveBackMemory();
  fmt::print("{} {} {}\n", before, peak, RssAnonKiB());
  return 0;
}
