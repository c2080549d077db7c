/*
 * Tests the pseudo-terminal functions on real terminals and processes. The first test opens pairs
 * of several sizes, changes the size and passes bytes from slave to master. The second starts a
 * shell with two jobs as the leader of a new session, waits until their groups are visible, hangs
 * the session up and checks that the shell and the background job are gone.
 */
#include "internal/quendaldesktop/terminal/pty.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "internal/shared/core/strings.h"
#include "internal/shared/process/process.h"
#include "internal/shared/testutil/testutil.h"

namespace terminal {
namespace {

TEST(PtyTest, WindowSizeIsSetAtOpenAndLater) {
  // 65535 is the largest value a 16-bit size field can hold.
  const WindowSize sizes[] = {{24, 80}, {50, 200}, {1, 65535}};
  for (const auto& size : sizes) {
    SCOPED_TRACE(fmt::format("{}x{}", size.cols, size.rows));
    auto pty = OpenPty(size);
    ASSERT_TRUE(pty) << pty.error().message();
    EXPECT_TRUE(pty->name.starts_with("/dev/pts/")) << pty->name;
    auto got = GetWindowSize(pty->slave);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->rows, size.rows);
    EXPECT_EQ(got->cols, size.cols);

    // Set through the master and read through the slave, as the two ends share one size.
    ASSERT_TRUE(SetWindowSize(pty->master, {40, 120}));
    got = GetWindowSize(pty->slave);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->rows, 40);
    EXPECT_EQ(got->cols, 120);

    // What is written on one side is read on the other.
    ASSERT_EQ(::write(pty->slave, "hi", 2), 2);
    std::string out;
    // The master is non-blocking, so a read may find nothing yet and return -1; the loop tries
    // again until both bytes are there.
    ASSERT_TRUE(testutil::Eventually([&] {
      char buf[16];
      ssize_t n = ::read(pty->master, buf, sizeof buf);
      if (n > 0) out.append(buf, static_cast<size_t>(n));
      return out == "hi";
    })) << out;
    ::close(pty->master);
    ::close(pty->slave);
  }
  EXPECT_FALSE(GetWindowSize(-1));
}

TEST(PtyTest, HangUpReachesEveryGroupOfTheSession) {
  testutil::TempDir dir;
  // A session with a background job in a group of its own (set -m) and a
  // foreground one; the pids are written to a file.
  std::string script = testutil::WriteScript(dir.Sub("jobs.sh"),
                                             "set -m\n"
                                             "sleep 1000 &\n"
                                             "echo $! > \"$1/bg\"\n"
                                             "sleep 1001\n");
  // Job control needs a controlling terminal.
  auto pty = OpenPty({24, 80});
  ASSERT_TRUE(pty);
  process::Spec spec;
  spec.path = "/bin/sh";
  spec.argv = {"/bin/sh", script, dir.path()};
  spec.new_session = true;
  spec.make_controlling_tty = true;
  spec.stdin_fd = spec.stdout_fd = spec.stderr_fd = pty->slave;
  auto shell = process::Spawn(spec);
  ::close(pty->slave);
  ASSERT_TRUE(shell) << shell.error().message();
  pid_t sid = shell->pid();
  // Job control gives each job its own group, so three are expected: the shell and the two sleeps.
  // Since the script writes the pid file before it starts the second sleep, that file is complete
  // once the third group shows.
  ASSERT_TRUE(testutil::Eventually([&] { return SessionProcessGroups(sid).size() >= 3; }))
      << SessionProcessGroups(sid).size();
  auto groups = SessionProcessGroups(sid);
  // The shell leads the session, so its pid is both the session id and the id of its group.
  EXPECT_NE(std::find(groups.begin(), groups.end(), sid), groups.end());
  EXPECT_EQ(std::find(groups.begin(), groups.end(), ::getpgrp()), groups.end());
  const testutil::KnownProcess bg = testutil::Know(
      std::stoi(std::string(core::TrimSpace(testutil::ReadFileOrEmpty(dir.Sub("bg"))))));
  ASSERT_TRUE(testutil::ProcessAlive(bg));

  HangUpSession(sid);
  int st = shell->Wait();
  // No SIGKILL is sent in this test, so the shell must have died from the hang-up itself.
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGHUP) << st;
  // The job is the shell's child, not this process's, so its end is polled for instead of waited
  // on.
  EXPECT_TRUE(testutil::Eventually([&] { return !testutil::ProcessAlive(bg); }));
  ::close(pty->master);
}

}  // namespace
}  // namespace terminal
