#include "internal/shared/core/last_words.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "internal/shared/core/files.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/process/process.h"
#include "internal/shared/testutil/testutil.h"

namespace core {
namespace {

std::string Helper() { return testutil::BinaryDir() + "/internal/shared/core/last_words_helper"; }

struct Ended {
  int status = 0;
  std::string log;
};

// Runs the helper with `how`; `send`, when not 0, is sent to it once it
// has logged its last line.
Ended RunHelper(const testutil::TempDir& dir, const std::string& how, int send = 0) {
  const std::string log = dir.Sub(how + ".log");
  process::Spec spec;
  spec.path = Helper();
  spec.argv = {spec.path, how};
  spec.stderr_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  auto child = process::Spawn(spec);
  ::close(spec.stderr_fd);
  if (!child) {
    ADD_FAILURE() << child.error().message();
    return {};
  }
  if (send != 0) {
    EXPECT_TRUE(testutil::Eventually([&] {
      auto text = ReadFile(log);
      return text && Contains(*text, "the last line before");
    }));
    // Not reaped yet: the pid is still the helper's.
    ::kill(child->pid(), send);
  }
  Ended out;
  out.status = child->Wait();
  out.log = ReadFile(log).value_or("");
  return out;
}

// Each end the process can see is said in one line, after what was logged
// before it, and the status is the one the end would give without it.
TEST(LastWords, EveryEndItCanSeeIsSaid) {
  struct Case {
    std::string how;
    int send;
    int signal;  // the status: killed by this signal, else exit `code`
    int code;
    std::string said;
  } cases[] = {
      {"segv", 0, SIGSEGV, 0, "ended by signal SIGSEGV (a bad memory access at 0x0)"},
      {"stack", 0, SIGSEGV, 0, "ended by signal SIGSEGV (a bad memory access at 0x"},
      {"throw", 0, SIGABRT, 0, "ended: an exception escaped: the cause of it all"},
      {"throw-in-thread", 0, SIGABRT, 0, "ended: an exception escaped: thrown on a thread"},
      {"alloc", 0, SIGABRT, 0,
       "ended: an allocation failed and nothing caught it (std::bad_alloc)"},
      {"abort", 0, SIGABRT, 0, "ended by signal SIGABRT (an abort of the program itself)"},
      {"exit", 0, 0, 3, "ended: exit() was called before the program was done"},
      {"wait", SIGHUP, SIGHUP, 0,
       "ended by signal SIGHUP (sent by pid " + std::to_string(::getpid())},
      {"wait", SIGUSR1, SIGUSR1, 0, "ended by signal SIGUSR1 (sent by pid "},
      {"wait", SIGTERM, SIGTERM, 0, "ended by signal SIGTERM (sent by pid "},
      // Ignored before: the write to a closed pipe fails, and the program
      // goes on to its own end.
      {"pipe", 0, 0, 0, "helper: ended with exit status 0"},
      {"done", 0, 0, 0, "helper: ended with exit status 0"},
  };
  testutil::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how + " " + std::to_string(c.send));
    Ended e = RunHelper(dir, c.how, c.send);
    if (c.signal != 0) {
      ASSERT_TRUE(WIFSIGNALED(e.status)) << e.status << "\n" << e.log;
      EXPECT_EQ(WTERMSIG(e.status), c.signal) << e.log;
    } else {
      ASSERT_TRUE(WIFEXITED(e.status)) << e.status << "\n" << e.log;
      EXPECT_EQ(WEXITSTATUS(e.status), c.code) << e.log;
    }
    const size_t last = e.log.find("the last line before " + c.how);
    const size_t said = e.log.find(c.said);
    ASSERT_NE(last, std::string::npos) << e.log;
    ASSERT_NE(said, std::string::npos) << e.log;
    EXPECT_LT(last, said) << e.log;
    // One line of the end, dated as the log's lines are.
    EXPECT_EQ(e.log.find("ended", said + c.said.size()), std::string::npos) << e.log;
    const size_t start = e.log.rfind('\n', said) + 1;
    EXPECT_TRUE(e.log.substr(start, 20).find('/') == 4) << e.log;
    if (c.how != "pipe" && c.how != "done") {
      EXPECT_NE(e.log.find("helper (pid "), std::string::npos) << e.log;
    }
  }
}

}  // namespace
}  // namespace core
