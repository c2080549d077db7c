// Run by last_words_test: a process that says how it ends, ending as its
// argument says.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "internal/shared/core/last_words.h"
#include "internal/shared/core/log.h"

namespace {

// Deep enough to overrun any stack; the frame's array keeps it from
// becoming a loop.
[[gnu::noinline]] int Deeper(int n) {
  volatile char frame[4096];
  frame[0] = static_cast<char>(n);
  return Deeper(n + 1) + frame[0];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string_view how = argv[1];
  // Handled or ignored before: left as it is.
  ::signal(SIGPIPE, SIG_IGN);
  core::SayHowTheProcessEnds("helper");
  core::Logf("helper: the last line before {}", how);
  if (how == "wait") {
    for (;;) ::pause();
  }
  if (how == "segv") {
    volatile int* p = nullptr;
    *p = 1;
  }
  if (how == "stack") return Deeper(0);
  if (how == "throw") throw std::runtime_error("the cause of it all");
  if (how == "throw-in-thread") {
    std::thread([] { throw std::logic_error("thrown on a thread"); }).join();
  }
  if (how == "alloc") {
    // More than any address space holds; kept where the compiler cannot
    // leave the allocation out.
    volatile size_t size = static_cast<size_t>(1) << 62;
    static void* volatile kept = nullptr;
    kept = ::operator new(size);
    return kept == nullptr;
  }
  if (how == "abort") std::abort();
  if (how == "exit") std::thread([] { std::exit(3); }).join();
  if (how == "pipe") {
    int fds[2];
    if (::pipe(fds) != 0) return 2;
    ::close(fds[0]);
    // Ignored: the write fails instead, and the program goes on.
    if (::write(fds[1], "x", 1) == -1) core::Logf("helper: the write failed, as it should");
  }
  if (how == "done" || how == "pipe") {
    core::SayTheProcessEnds("ended with exit status 0");
    return 0;
  }
  return 2;
}
