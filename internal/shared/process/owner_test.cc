// The owner of a program's process tree (Tree::kOwned and
// Tree::kEndsWithProgram): what escapes the group or session stays owned and
// ends with the program, a cancel or the server.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/shared/core/environ.h"
#include "internal/shared/core/files.h"
#include "internal/shared/process/launch.h"
#include "internal/shared/process/process.h"
#include "internal/shared/testutil/testutil.h"

namespace process {
namespace {

// Shell text that starts `how` a process that records its pid and its start
// (the 22nd field of its /proc stat) in dir/name and then sleeps `secs`
// seconds.
std::string Leave(const std::string& how, const std::string& dir, const std::string& name,
                  const std::string& secs, const std::string& redirect) {
  std::string file = dir + "/" + name;
  std::string body = "set -- $(cat /proc/$$/stat) && echo $$ ${22} > " + file + ".tmp && mv " +
                     file + ".tmp " + file + "; exec sleep " + secs;
  if (how == "setsid") return "setsid sh -c '" + body + "' " + redirect + " &\n";
  if (how == "double-fork") return "( setsid sh -c '" + body + "' " + redirect + " & )\n";
  if (how == "subshell") return "( sh -c '" + body + "' ) " + redirect + " &\n";
  return "sh -c '" + body + "' " + redirect + " &\n";
}

// Shell text that waits until each of the named pid files is there.
std::string AwaitFiles(const std::string& dir, const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += "while [ ! -e " + dir + "/" + n + " ]; do sleep 0.01; done\n";
  return out;
}

pid_t PidIn(const std::string& path) {
  return static_cast<pid_t>(std::atoi(testutil::ReadFileOrEmpty(path).c_str()));
}

using testutil::KnownIn;

// True once the process is gone from /proc, not even a zombie waiting for
// its parent, or its pid names another process.
bool Reaped(const testutil::KnownProcess& process) {
  const std::string stat =
      testutil::ReadFileOrEmpty("/proc/" + std::to_string(process.pid) + "/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return true;
  std::istringstream fields(stat.substr(close + 1));
  // The start is the 22nd field of the line, the 20th after the name.
  std::string field;
  for (int i = 0; i < 20; ++i) fields >> field;
  return field != std::to_string(process.start);
}

Spec Script(const std::string& script, Tree tree) {
  Spec s;
  s.path = "/bin/sh";
  s.argv = {"sh", "-c", script};
  s.tree = tree;
  return s;
}

constexpr const char* kQuiet = ">/dev/null 2>&1 </dev/null";

// A test command's leftovers (a setsid job, a subshell's job, a job that
// keeps the output open) end with it: the run ends when the command does,
// and none of them is left when it returns.
TEST(OwnedTree, EverythingEndsWithTheProgram) {
  testutil::TempDir dir;
  const std::string secs = std::to_string(910000 + ::getpid() % 10000);
  std::string script = Leave("setsid", dir.path(), "setsid", secs, kQuiet) +
                       Leave("subshell", dir.path(), "subshell", secs, kQuiet) +
                       Leave("plain", dir.path(), "holds-stdout", secs, "") +
                       AwaitFiles(dir.path(), {"setsid", "subshell", "holds-stdout"}) +
                       "echo done; exit 3";
  // Run aside, so that a run held by the job on its output fails here
  // instead of hanging.
  std::optional<core::Result<Captured>> r;
  std::atomic<bool> done{false};
  std::jthread run([&] {
    r = RunCapture(core::Context::Background(), Script(script, Tree::kEndsWithProgram));
    done = true;
  });
  EXPECT_TRUE(testutil::Eventually([&] { return done.load(); }))
      << "the run waited for a job holding its output";
  if (!done) {
    for (pid_t p : testutil::ProcessesRunning({"sleep", secs})) ::kill(p, SIGKILL);
  }
  run.join();
  ASSERT_TRUE(*r) << r->error().message();
  EXPECT_EQ((*r)->exit_code, 3);
  EXPECT_EQ((*r)->stdout_data, "done\n");
  for (const char* name : {"setsid", "subshell", "holds-stdout"}) {
    const testutil::KnownProcess left = KnownIn(dir.Sub(name));
    ASSERT_GT(left.start, 0u) << name;
    EXPECT_FALSE(testutil::ProcessAlive(left)) << name << " outlived the program";
  }
  for (pid_t p : testutil::ProcessesRunning({"sleep", secs})) ::kill(p, SIGKILL);
}

// An ordinary command: what it leaves with its streams redirected keeps
// running once the run has answered, adopted by the owner (a child of
// ours), which is reaped once that has ended too.
TEST(OwnedTree, LeftoversStayOwnedUntilTheyEnd) {
  testutil::TempDir dir;
  const std::string secs = std::to_string(920000 + ::getpid() % 10000);
  std::string script = Leave("setsid", dir.path(), "job", secs, kQuiet) +
                       AwaitFiles(dir.path(), {"job"}) + "echo started";
  auto r = RunCapture(core::Context::Background(), Script(script, Tree::kOwned));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_EQ(r->stdout_data, "started\n");
  const testutil::KnownProcess job = KnownIn(dir.Sub("job"));
  ASSERT_GT(job.start, 0u);
  ASSERT_TRUE(testutil::ProcessAlive(job));
  const testutil::KnownProcess owner = testutil::Know(testutil::ParentOf(job.pid));
  EXPECT_EQ(testutil::ParentOf(owner.pid), ::getpid()) << "the job's parent " << owner.pid;
  EXPECT_EQ(testutil::ReadFileOrEmpty("/proc/" + std::to_string(owner.pid) + "/comm"),
            "qd-owner\n");
  ASSERT_FALSE(Reaped(owner));
  ::kill(job.pid, SIGKILL);
  EXPECT_TRUE(testutil::Eventually([&] { return Reaped(owner); })) << "the owner was not reaped";
}

// A cancel ends the whole tree, also what left the program's group.
TEST(OwnedTree, ContextEndEndsTheWholeTree) {
  testutil::TempDir dir;
  const std::string secs = std::to_string(930000 + ::getpid() % 10000);
  core::ScopedContext ctx(core::WithCancel(core::Context::Background()));
  std::jthread ender([&] {
    testutil::Eventually([&] { return core::PathExists(dir.Sub("job")); });
    ctx.Cancel();
  });
  std::string script = Leave("setsid", dir.path(), "job", secs, kQuiet) + "wait";
  auto r = RunCapture(ctx.get(), Script(script, Tree::kOwned));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->context_ended);
  EXPECT_EQ(r->exit_code, -1);
  const testutil::KnownProcess job = KnownIn(dir.Sub("job"));
  ASSERT_GT(job.start, 0u);
  EXPECT_FALSE(testutil::ProcessAlive(job)) << "the setsid job outlived the cancel";
  if (testutil::ProcessAlive(job)) ::kill(job.pid, SIGKILL);
}

// Every child has an owner, whatever else its Spec asks for: what it leaves
// running in a session of its own, orphaned, is adopted by the owner (a
// child of ours, never pid 1) and ends when the child is ended.
TEST(OwnedTree, EveryChildHasAnOwner) {
  struct Case {
    std::string name;
    bool new_session = false;
    bool captured = false;  // a RunCapture ended by its context, else Spawn and Kill
  };
  const std::vector<Case> cases = {
      {"started", false, false},
      {"started in a session of its own", true, false},
      {"captured", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    const std::string secs = std::to_string(950000 + ::getpid() % 10000);
    Spec s;
    s.path = "/bin/sh";
    s.argv = {"sh", "-c",
              Leave("double-fork", dir.path(), "job", secs, kQuiet) +
                  AwaitFiles(dir.path(), {"job"}) + "exec sleep " + secs};
    s.new_session = c.new_session;
    auto owned_job = [&] {
      EXPECT_TRUE(testutil::Eventually([&] { return core::PathExists(dir.Sub("job")); }));
      // The job is adopted once the subshell that started it has exited,
      // which may be after the job wrote its pid.
      pid_t owner = 0;
      const auto adopted = [&] {
        owner = testutil::ParentOf(PidIn(dir.Sub("job")));
        return testutil::ReadFileOrEmpty("/proc/" + std::to_string(owner) + "/comm") ==
               "qd-owner\n";
      };
      EXPECT_TRUE(testutil::Eventually(adopted)) << "the job's parent " << owner;
      EXPECT_EQ(testutil::ParentOf(owner), ::getpid());
    };
    if (c.captured) {
      core::ScopedContext ctx(core::WithCancel(core::Context::Background()));
      std::jthread ender([&] {
        owned_job();
        ctx.Cancel();
      });
      auto r = RunCapture(ctx.get(), s);
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_TRUE(r->context_ended);
    } else {
      auto child = Spawn(s);
      ASSERT_TRUE(child) << child.error().message();
      owned_job();
      child->Kill();
      child->Wait();
    }
    const testutil::KnownProcess job = KnownIn(dir.Sub("job"));
    ASSERT_GT(job.start, 0u);
    EXPECT_FALSE(testutil::ProcessAlive(job)) << "the job outlived its child";
    for (pid_t p : testutil::ProcessesRunning({"sleep", secs})) ::kill(p, SIGKILL);
  }
}

// Run as the server by WhatACommandLeftEndsWithTheServer: runs an owned
// command that leaves two jobs behind (one in a session of its own), reports
// once the run is over, and waits to be stopped.
TEST(OwnedTreeHelper, RunsACommandThatLeavesJobs) {
  const char* dir = std::getenv("QD_OWNER_HELPER_DIR");
  if (!dir) GTEST_SKIP() << "started by WhatACommandLeftEndsWithTheServer";
  const std::string secs = std::getenv("QD_OWNER_HELPER_SLEEP");
  std::string script = Leave("setsid", dir, "setsid", secs, kQuiet) +
                       Leave("subshell", dir, "subshell", secs, kQuiet) +
                       AwaitFiles(dir, {"setsid", "subshell"}) + "echo started";
  auto r = RunCapture(core::Context::Background(), Script(script, Tree::kOwned));
  std::string report = r ? r->stdout_data : r.error().message() + "\n";
  std::string base = dir;
  std::ofstream(base + "/report.tmp") << report;
  std::rename((base + "/report.tmp").c_str(), (base + "/report").c_str());
  for (;;) ::pause();
}

TEST(OwnedTree, WhatACommandLeftEndsWithTheServer) {
  const std::string exe = core::ExecutablePath();
  for (int sig : {SIGKILL, SIGTERM}) {
    testutil::TempDir dir;
    const std::string secs = std::to_string(940000 + (::getpid() % 1000) * 10 + sig % 10);
    Spec s;
    s.path = exe;
    s.argv = {exe, "--gtest_filter=OwnedTreeHelper.RunsACommandThatLeavesJobs"};
    s.env =
        core::EnvironWith({"QD_OWNER_HELPER_DIR=" + dir.path(), "QD_OWNER_HELPER_SLEEP=" + secs});
    s.stdout_fd = s.stderr_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    auto server = Spawn(s);
    ::close(s.stdout_fd);
    ASSERT_TRUE(server) << server.error().message();
    ASSERT_TRUE(testutil::Eventually([&] { return core::PathExists(dir.Sub("report")); }));
    ASSERT_EQ(testutil::ReadFileOrEmpty(dir.Sub("report")), "started\n") << strsignal(sig);
    std::vector<testutil::KnownProcess> jobs;
    for (const char* name : {"setsid", "subshell"}) {
      const testutil::KnownProcess job = KnownIn(dir.Sub(name));
      ASSERT_GT(job.start, 0u) << name;
      EXPECT_TRUE(testutil::ProcessAlive(job)) << name;
      // Adopted by the owner, a child of the server: not by pid 1.
      EXPECT_EQ(testutil::ParentOf(testutil::ParentOf(job.pid)), server->pid())
          << name << " with parent " << testutil::ParentOf(job.pid);
      jobs.push_back(job);
    }
    ::kill(server->pid(), sig);
    server->Wait();
    for (const auto& job : jobs) {
      EXPECT_TRUE(testutil::Eventually([&] { return !testutil::ProcessAlive(job); }))
          << "job " << job.pid << " outlived the server (" << strsignal(sig) << ")";
      if (testutil::ProcessAlive(job)) ::kill(job.pid, SIGKILL);
    }
  }
}

// Run as the server by AServerKilledAsTheProgramStartsEndsTheTree: names
// the thread that starts programs, and once told runs an owned program
// that sleeps.
TEST(OwnedTreeHelper, StartsAnOwnedProgramWhenTold) {
  const char* dir = std::getenv("QD_OWNER_TRACE_DIR");
  if (!dir) GTEST_SKIP() << "started by AServerKilledAsTheProgramStartsEndsTheTree";
  const std::string base = dir;
  pid_t tid = 0;
  launch::OnSpawningThread([&] { tid = ::gettid(); });
  std::ofstream(base + "/tid.tmp") << tid;
  std::rename((base + "/tid.tmp").c_str(), (base + "/tid").c_str());
  while (!core::PathExists(base + "/go")) ::usleep(10000);
  RunCapture(
      core::Context::Background(),
      Script("exec sleep " + std::string(std::getenv("QD_OWNER_HELPER_SLEEP")), Tree::kOwned));
  for (;;) ::pause();
}

// Waits for `pid`'s next ptrace event stop, passing on the signals it is
// sent meanwhile; the event's message (a new child's pid), or -1.
long NextEvent(pid_t pid, int event) {
  for (;;) {
    int st = 0;
    if (::waitpid(pid, &st, __WALL) != pid || !WIFSTOPPED(st)) return -1;
    if (st >> 8 == (SIGTRAP | (event << 8))) {
      unsigned long msg = 0;
      ::ptrace(PTRACE_GETEVENTMSG, pid, 0, &msg);
      return static_cast<long>(msg);
    }
    int pass = (st >> 16) == 0 ? WSTOPSIG(st) : 0;
    if (pass == SIGTRAP || pass == SIGSTOP) pass = 0;
    ::ptrace(PTRACE_CONT, pid, 0, pass);
  }
}

// The server killed in the moment between its program's start and the
// owner learning who its server is: the owner still knows its server, takes
// the end for what it is and ends the tree. The owner is held there with
// ptrace, so the moment is not left to the scheduler.
TEST(OwnedTree, AServerKilledAsTheProgramStartsEndsTheTree) {
  testutil::TempDir dir;
  const std::string exe = core::ExecutablePath();
  const std::string secs = std::to_string(950000 + ::getpid() % 10000);
  Spec s;
  s.path = exe;
  s.argv = {exe, "--gtest_filter=OwnedTreeHelper.StartsAnOwnedProgramWhenTold"};
  s.env = core::EnvironWith({"QD_OWNER_TRACE_DIR=" + dir.path(), "QD_OWNER_HELPER_SLEEP=" + secs});
  s.stdout_fd = s.stderr_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  auto server = Spawn(s);
  ::close(s.stdout_fd);
  ASSERT_TRUE(server) << server.error().message();
  ASSERT_TRUE(testutil::Eventually([&] { return core::PathExists(dir.Sub("tid")); }));
  const pid_t spawner = PidIn(dir.Sub("tid"));
  ASSERT_GT(spawner, 0);
  if (::ptrace(PTRACE_SEIZE, spawner, 0,
               PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK | PTRACE_O_TRACEVFORKDONE) != 0) {
    int err = errno;
    ::kill(server->pid(), SIGKILL);
    server->Wait();
    GTEST_SKIP() << "ptrace is not allowed here: " << std::strerror(err);
  }
  dir.Write("go", "");
  // The owner is cloned by the server's spawning thread, the program by the
  // owner; the owner is held as it returns from the program's start.
  const pid_t owner = static_cast<pid_t>(NextEvent(spawner, PTRACE_EVENT_FORK));
  ASSERT_GT(owner, 0);
  ::ptrace(PTRACE_DETACH, spawner, 0, 0);
  const pid_t program = static_cast<pid_t>(NextEvent(owner, PTRACE_EVENT_VFORK));
  ASSERT_GT(program, 0);
  ::ptrace(PTRACE_CONT, owner, 0, 0);
  NextEvent(program, PTRACE_EVENT_STOP);
  // Both held: known now by their start, as their pids may name others later.
  const testutil::KnownProcess known_program = testutil::Know(program);
  const testutil::KnownProcess known_owner = testutil::Know(owner);
  ::ptrace(PTRACE_DETACH, program, 0, 0);
  ASSERT_EQ(NextEvent(owner, PTRACE_EVENT_VFORK_DONE), program);
  ::kill(server->pid(), SIGKILL);
  server->Wait();
  EXPECT_TRUE(testutil::Eventually([&] { return testutil::ParentOf(owner) != server->pid(); }));
  ::ptrace(PTRACE_DETACH, owner, 0, 0);
  EXPECT_TRUE(testutil::Eventually([&] { return !testutil::ProcessAlive(known_program); }))
      << "the program outlived its server";
  if (testutil::ProcessAlive(known_program)) ::kill(program, SIGKILL);
  if (testutil::ProcessAlive(known_owner)) ::kill(owner, SIGKILL);
}

}  // namespace
}  // namespace process
