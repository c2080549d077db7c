#include "internal/shared/process/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "internal/shared/core/environ.h"
#include "internal/shared/core/files.h"
#include "internal/shared/process/cpu_meter.h"
#include "internal/shared/testutil/testutil.h"

namespace process {
namespace {

using namespace std::chrono_literals;
using testutil::KnownIn;
using testutil::RecordLastJob;

Spec Sh(const std::string& script) {
  Spec s;
  s.path = "/bin/sh";
  s.argv = {"sh", "-c", script};
  return s;
}

// This test program run again as a helper: only the test `name` (its
// TEST name after "Process."), with `entry` added to the environment.
Spec HelperSpec(const std::string& name, const std::string& entry) {
  const std::string exe = core::ExecutablePath();
  Spec s;
  s.path = exe;
  s.argv = {exe, "--gtest_filter=Process." + name};
  auto env = core::Environ();
  env.push_back(entry);
  s.env = env;
  return s;
}

TEST(Process, LookPathFindsExecutablesOnly) {
  testutil::TempDir tmp;
  std::string dir = tmp.path();
  std::ofstream(dir + "/tool") << "#!/bin/sh\n";
  std::ofstream(dir + "/plain") << "x";
  chmod((dir + "/tool").c_str(), 0755);
  EXPECT_EQ(*LookPath("tool", dir), dir + "/tool");
  EXPECT_FALSE(LookPath("plain", dir));
  auto missing = LookPath("nope-qd", dir);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "exec: \"nope-qd\": executable file not found in $PATH");
  // Relative entries such as "." are never searched.
  EXPECT_FALSE(LookPath("tool", "."));
}

TEST(Process, CapturesBothStreamsAndExitCode) {
  auto ctx = core::Context::Background();
  auto r = RunCapture(ctx, Sh("echo out; echo err >&2; exit 3"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stdout_data, "out\n");
  EXPECT_EQ(r->stderr_data, "err\n");
  EXPECT_EQ(r->exit_code, 3);
}

TEST(Process, CapsOutputButDrainsEverything) {
  auto ctx = core::Context::Background();
  CaptureOptions o;
  o.max_stdout = 1000;
  auto r = RunCapture(ctx, Sh("head -c 300000 /dev/zero"), o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stdout_data.size(), 1000u);
  EXPECT_TRUE(r->stdout_truncated);
  EXPECT_EQ(r->exit_code, 0);
}

// With keep_tail the last bytes of each stream stay, however much came
// before; short output is kept whole and not marked.
TEST(Process, KeepsTheTailOfEachStream) {
  auto ctx = core::Context::Background();
  CaptureOptions o;
  o.max_stdout = 1000;
  o.max_stderr = 1000;
  o.keep_tail = true;
  auto r = RunCapture(
      ctx, Sh("head -c 3000000 /dev/zero; echo the-end; head -c 500000 /dev/zero >&2; echo E >&2"),
      o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stdout_data.size(), 1000u);
  EXPECT_TRUE(r->stdout_data.ends_with(std::string(1, '\0') + "the-end\n"));
  EXPECT_TRUE(r->stdout_truncated);
  EXPECT_EQ(r->stderr_data.size(), 1000u);
  EXPECT_TRUE(r->stderr_data.ends_with("E\n"));
  auto small = RunCapture(ctx, Sh("echo out"), o);
  ASSERT_TRUE(small);
  EXPECT_EQ(small->stdout_data, "out\n");
  EXPECT_FALSE(small->stdout_truncated);
}

TEST(Process, ContextEndKillsTheWholeGroup) {
  core::ScopedContext ctx(core::WithCancel(core::Context::Background()));
  testutil::TempDir dir;
  std::string pidfile = dir.Sub("pid");
  // The context ends once the grandchild runs, however long the shell takes
  // to start it.
  std::jthread ender([&] {
    testutil::Eventually([&] { return !testutil::ReadFileOrEmpty(pidfile).empty(); });
    ctx.Cancel();
  });
  // The grandchild keeps stdout open; only a group kill ends the run before
  // its sleep does.
  auto start = std::chrono::steady_clock::now();
  auto r = RunCapture(ctx.get(), Sh("sleep 300 & " + RecordLastJob(pidfile) + "; wait"));
  ASSERT_TRUE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 120s);
  EXPECT_TRUE(r->context_ended);
  EXPECT_EQ(r->exit_code, -1);
  const testutil::KnownProcess grandchild = KnownIn(pidfile);
  ASSERT_GT(grandchild.start, 0u);
  EXPECT_TRUE(testutil::Eventually([&] { return !testutil::ProcessAlive(grandchild); }))
      << "grandchild survived";
}

// A job that left the program's group and keeps its output open: started
// by `sh -c`, it records its pid in `file` and sleeps `secs` seconds.
std::string SetsidHolder(const std::string& file, const std::string& secs) {
  return "setsid sh -c 'echo $$ > " + file + ".tmp && mv " + file + ".tmp " + file +
         "; exec sleep " + secs + "' &\nwhile [ ! -e " + file + " ]; do sleep 0.01; done\n";
}

// Runs aside, so that a run held by a leftover fails here instead of
// hanging; ends the leftover (by its unique sleep) either way.
core::Result<Captured> RunAside(const core::ContextPtr& ctx, const Spec& spec,
                                const CaptureOptions& opts, const std::string& secs,
                                const std::function<void()>& meanwhile = nullptr) {
  std::optional<core::Result<Captured>> r;
  std::atomic<bool> done{false};
  std::jthread run([&] {
    r = RunCapture(ctx, spec, opts);
    done = true;
  });
  if (meanwhile) meanwhile();
  EXPECT_TRUE(testutil::Eventually([&] { return done.load(); }))
      << "the run waited for a job that left the program's group";
  for (pid_t p : testutil::ProcessesRunning({"sleep", secs})) ::kill(p, SIGKILL);
  run.join();
  return std::move(*r);
}

// Output handed over as it comes: a false from the consumer ends the run
// and the program's whole group at once, however much more it would write.
TEST(Process, StreamedOutputStopsTheRunAndItsGroup) {
  testutil::TempDir dir;
  std::string pidfile = dir.Sub("pid");
  size_t lines = 0, calls_after_stop = 0;
  bool said_stop = false;
  CaptureOptions o;
  o.on_stdout = [&](std::string_view chunk) {
    if (said_stop) ++calls_after_stop;
    lines += static_cast<size_t>(std::count(chunk.begin(), chunk.end(), '\n'));
    said_stop = lines >= 3;
    return !said_stop;
  };
  auto r =
      RunCapture(core::Context::Background(),
                 Sh("sleep 300 & " + RecordLastJob(pidfile) + "; while :; do echo line; done"), o);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->stopped);
  EXPECT_FALSE(r->context_ended);
  EXPECT_EQ(r->exit_code, -1);
  EXPECT_TRUE(r->stdout_data.empty()) << "streamed output is not kept as well";
  EXPECT_EQ(calls_after_stop, 0u);
  const testutil::KnownProcess in_group = KnownIn(pidfile);
  ASSERT_GT(in_group.start, 0u);
  EXPECT_TRUE(testutil::Eventually([&] { return !testutil::ProcessAlive(in_group); }))
      << "the program's group outlived the stop";
}

// What left the program's group and holds its output never holds the
// reader: not once the context ended and the program was killed, and for a
// streamed run not once the program ended by itself.
TEST(Process, ARunEndsWithItsProgramNotWithWhatLeftItsGroup) {
  testutil::TempDir dir;
  const std::string secs = std::to_string(940000 + ::getpid() % 10000);
  {
    std::string ready = dir.Sub("ready");
    core::ScopedContext ctx(core::WithCancel(core::Context::Background()));
    auto r = RunAside(
        ctx.get(),
        Sh(SetsidHolder(dir.Sub("killed"), secs) + "echo before; : > " + ready + "; sleep 300"), {},
        secs, [&] {
          testutil::Eventually([&] { return core::PathExists(ready); });
          ctx.Cancel();
        });
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->context_ended);
    EXPECT_EQ(r->stdout_data, "before\n") << "what the program wrote before the kill is kept";
  }
  {
    std::string got;
    CaptureOptions o;
    o.on_stdout = [&](std::string_view chunk) {
      got += chunk;
      return true;
    };
    auto r = RunAside(core::Context::Background(),
                      Sh(SetsidHolder(dir.Sub("ended"), secs) + "echo done; exit 4"), o, secs);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->exit_code, 4);
    EXPECT_FALSE(r->stopped);
    EXPECT_EQ(got, "done\n");
  }
}

// What a program left running may write to its output without end, faster
// than the consumer takes each chunk: the run takes what
// the pipes held when the program ended (or was killed) and answers,
// instead of handing over the leftover's stream for good.
TEST(Process, ARunTakesWhatThePipesHoldWhenItsProgramEnds) {
  struct Case {
    std::string name;
    Tree tree;
    bool setsid;  // the writer leaves the program's group and session
    bool cancel;  // the context ends the run instead of the program's exit
  };
  const std::vector<Case> cases = {
      {"owned", Tree::kOwned, false, false},
      {"owned, the writer in a session of its own", Tree::kOwned, true, false},
      {"group", Tree::kGroup, false, false},
      {"group, the writer in a session of its own, cancelled", Tree::kGroup, true, true},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    const std::string word = "qd-flood-" + std::to_string(::getpid()) + "-" + std::to_string(i);
    const std::string ready = dir.Sub("ready");
    const std::string flowing = dir.Sub("flowing");
    // The job writes to stdout for good; once its output flows the program
    // answers on stderr.
    std::string script = std::string(c.setsid ? "setsid " : "") + "yes " + word +
                         " &\nwhile [ ! -e " + flowing + " ]; do sleep 0.01; done\n" +
                         "echo answer >&2\n: > " + ready + "\n" + (c.cancel ? "sleep 300" : "");
    Spec s = Sh(script);
    s.tree = c.tree;
    // A consumer slower than the writer: it returns once the pipe holds a
    // good part of a pipe's worth again (or the writer is gone).
    CaptureOptions o;
    o.on_stdout = [&](std::string_view) {
      if (!core::PathExists(flowing)) dir.Write("flowing", "");
      testutil::Eventually([&] {
        auto writers = testutil::ProcessesRunning({"yes", word});
        for (pid_t p : writers) {
          int fd = ::open(("/proc/" + std::to_string(p) + "/fd/1").c_str(),
                          O_RDONLY | O_NONBLOCK | O_CLOEXEC);
          if (fd < 0) continue;
          int held = 0;
          ::ioctl(fd, FIONREAD, &held);
          ::close(fd);
          if (held >= 16384) return true;
        }
        return writers.empty();
      });
      return true;
    };
    core::ScopedContext ctx(core::WithCancel(core::Context::Background()));
    std::optional<core::Result<Captured>> r;
    std::atomic<bool> done{false};
    std::jthread run([&] {
      r = RunCapture(ctx.get(), s, o);
      done = true;
    });
    if (c.cancel) {
      testutil::Eventually([&] { return core::PathExists(ready); });
      ctx.Cancel();
    }
    EXPECT_TRUE(testutil::Eventually([&] { return done.load(); }))
        << "the run kept reading what its program left running";
    for (pid_t p : testutil::ProcessesRunning({"yes", word})) ::kill(p, SIGKILL);
    run.join();
    ASSERT_TRUE(*r) << r->error().message();
    EXPECT_EQ((*r)->stderr_data, "answer\n");
    EXPECT_EQ((*r)->context_ended, c.cancel);
    if (!c.cancel) EXPECT_EQ((*r)->exit_code, 0);
  }
}

// A program that let go of its output (to a log file, say) still ends when
// the context does: the run keeps watching for the context's end until the
// program has ended, not only while the pipes are open.
TEST(Process, AContextEndsARunWhoseProgramClosedItsOutput) {
  struct Case {
    std::string name;
    Tree tree;
    std::string redirect;
  };
  const std::vector<Case> cases = {
      {"owned, output to a file", Tree::kOwned, "exec >log 2>&1"},
      {"owned, output closed", Tree::kOwned, "exec >&- 2>&-"},
      {"ends with the program", Tree::kEndsWithProgram, "exec >/dev/null 2>&1"},
      {"group", Tree::kGroup, "exec >/dev/null 2>&1"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    const std::string secs = std::to_string(960000 + (::getpid() % 1000) * 10 + i);
    const std::string ready = dir.Sub("ready");
    Spec s = Sh(c.redirect + "\n: > " + ready + "\nexec sleep " + secs);
    s.cwd = dir.path();
    s.tree = c.tree;
    core::ScopedContext ctx(core::WithCancel(core::Context::Background()));
    auto r = RunAside(ctx.get(), s, {}, secs, [&] {
      testutil::Eventually([&] { return core::PathExists(ready); });
      ctx.Cancel();
    });
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->context_ended);
    EXPECT_EQ(r->exit_code, -1);
  }
}

// A program that spends at least a tenth of a second of CPU time (it reads
// its own figures, so a busy machine only makes it take longer).
constexpr const char* kBusy =
    "awk 'BEGIN { while (1) { getline l < \"/proc/self/stat\"; close(\"/proc/self/stat\");"
    " split(l, f, \" \"); if (f[14] + f[15] >= 10) exit } }'";

TEST(Process, ChildrenCountTheirCpuTimeOnTheContextsMeter) {
  struct Case {
    std::string name;
    std::string script;
  };
  const std::vector<Case> cases = {
      {"the child itself", kBusy},
      // The shell waits for its child, whose time the kernel adds to the
      // shell's.
      {"a child it waited for", std::string(kBusy) + "; true"},
      {"a child in the background it waited for", std::string(kBusy) + " & wait"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto outer = std::make_shared<CpuMeter>();
    auto inner = std::make_shared<CpuMeter>();
    auto ctx = WithCpuMeter(WithCpuMeter(core::Context::Background(), outer), inner);
    auto got = RunCapture(ctx, Sh(c.script));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->exit_code, 0) << got->stderr_data;
    EXPECT_GE(got->cpu_time, 100ms);
    // The nearest meter counts it, once.
    EXPECT_EQ(inner->Total(), got->cpu_time);
    EXPECT_EQ(outer->Total(), 0ns);
  }
  // Without a meter nothing is counted anywhere, and nothing fails.
  auto plain = RunCapture(core::Context::Background(), Sh("true"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(CpuMeterOf(core::Context::Background()), nullptr);
}

TEST(Process, StdinIsEmptyOrGiven) {
  auto ctx = core::Context::Background();
  auto r = RunCapture(ctx, Sh("cat"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stdout_data, "");
  CaptureOptions o;
  o.stdin_data = "hello";
  o.has_stdin_data = true;
  r = RunCapture(ctx, Sh("cat"), o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stdout_data, "hello");
}

TEST(Process, StartFailuresAreErrors) {
  Spec s;
  s.path = "/nonexistent/bin";
  auto r = Spawn(s);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("fork/exec /nonexistent/bin"), std::string::npos);
  Spec c = Sh("true");
  c.cwd = "/nonexistent/dir";
  r = Spawn(c);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("chdir /nonexistent/dir"), std::string::npos);
}

TEST(Process, ScriptWithoutShebangIsNotRunThroughAShell) {
  testutil::TempDir tmp;
  std::string dir = tmp.path();
  std::string script = dir + "/noshebang";
  std::ofstream(script) << "echo ran-by-shell\n";
  chmod(script.c_str(), 0755);
  Spec s;
  s.path = script;
  auto r = RunCapture(core::Context::Background(), s);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("exec format error"), std::string::npos);
}

std::atomic<int> g_forks{0};

TEST(Process, ChildrenStartWithoutForkingTheServer) {
  // fork() runs the atfork handlers; a vfork-style spawn does not, so the
  // server's page tables are never copied.
  static bool registered = [] {
    return pthread_atfork([] { ++g_forks; }, nullptr, nullptr) == 0;
  }();
  ASSERT_TRUE(registered);
  int before = g_forks.load();
  auto r = RunCapture(core::Context::Background(), Sh("echo started"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stdout_data, "started\n");
  EXPECT_EQ(g_forks.load(), before);
}

TEST(Process, NewSessionTakesTheTerminalAsItsControllingTerminal) {
  testutil::TempDir dir;
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(slave, 0);
  // Field 7 of the stat line is the controlling terminal (0: none); the
  // session id (field 6) equals the shell's own pid.
  Spec s = Sh("cut -d' ' -f6,7 /proc/$$/stat > '" + dir.Sub("tty") + "'; echo $$ >> '" +
              dir.Sub("tty") + "'");
  s.new_session = true;
  s.make_controlling_tty = true;
  s.stdin_fd = s.stdout_fd = s.stderr_fd = slave;
  auto child = Spawn(s);
  ::close(slave);
  ASSERT_TRUE(child) << child.error().message();
  child->Wait();
  ::close(master);
  auto lines = testutil::ReadFileOrEmpty(dir.Sub("tty"));
  std::istringstream in(lines);
  long sid = 0, tty = 0, pid = 0;
  in >> sid >> tty >> pid;
  EXPECT_EQ(sid, pid) << lines;
  EXPECT_NE(tty, 0) << lines;
}

TEST(Process, OutputOnDescriptorZeroReachesItsPipe) {
  // A source sitting on one of 0, 1, 2 must not be overwritten by another
  // stream's move into place.
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  int saved = ::dup(0);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(::dup2(p[1], 0), 0);
  Spec s = Sh("echo on-zero");
  s.stdout_fd = 0;
  auto child = Spawn(s);
  ::dup2(saved, 0);
  ::close(saved);
  ::close(p[1]);
  ASSERT_TRUE(child) << child.error().message();
  child->Wait();
  char buf[64] = {};
  ssize_t n = ::read(p[0], buf, sizeof buf - 1);
  ::close(p[0]);
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "on-zero\n");
}

// Run as a separate process by ChildrenEndWithTheServer: starts a child
// from a thread that then ends, reports the child's pid and waits to be
// killed.
TEST(Process, HelperStartsAChildFromAThreadThatEnds) {
  const char* out = std::getenv("QD_PROCESS_HELPER_OUT");
  if (!out) GTEST_SKIP() << "started by ChildrenEndWithTheServer";
  std::optional<Child> kept;
  std::thread([&] {
    Spec s;
    s.path = "/bin/sleep";
    s.argv = {"sleep", "600"};
    auto c = Spawn(s);
    if (c) kept = std::move(*c);
  }).join();
  ASSERT_TRUE(kept);
  std::string tmp = std::string(out) + ".tmp";
  std::ofstream(tmp) << kept->pid() << "\n";
  ASSERT_EQ(std::rename(tmp.c_str(), out), 0);
  for (;;) ::pause();
}

TEST(Process, ChildrenEndWithTheServer) {
  testutil::TempDir dir;
  std::string report = dir.Sub("pid");
  Spec s = HelperSpec("HelperStartsAChildFromAThreadThatEnds", "QD_PROCESS_HELPER_OUT=" + report);
  s.stdout_fd = s.stderr_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  auto server = Spawn(s);
  ::close(s.stdout_fd);
  ASSERT_TRUE(server) << server.error().message();
  ASSERT_TRUE(testutil::Eventually([&] { return !testutil::ReadFileOrEmpty(report).empty(); }));
  pid_t pid = 0;
  std::ifstream(report) >> pid;
  ASSERT_GT(pid, 0);
  // The thread that started it has ended; the child lives on with the server.
  const testutil::KnownProcess child = testutil::Know(pid);
  EXPECT_TRUE(testutil::ProcessAlive(child));
  server->SignalGroup(SIGKILL);
  server->Wait();
  EXPECT_TRUE(testutil::Eventually([&] { return !testutil::ProcessAlive(child); }))
      << "child " << pid << " outlived the server";
  if (testutil::ProcessAlive(child)) ::kill(pid, SIGKILL);
}

// Writes the text to the file in one step (the reader sees all or nothing).
void Report(const std::string& path, const std::string& text) {
  std::string tmp = path + ".tmp";
  std::ofstream(tmp) << text;
  ASSERT_EQ(std::rename(tmp.c_str(), path.c_str()), 0);
}

// Run by HelperServerStartsFamilies: forks a grandchild (in a process group
// of its own when asked, as a shell puts a background job), reports its pid
// and waits. The grandchild gets no parent-death signal of its own.
TEST(Process, HelperForksAGrandchild) {
  const char* out = std::getenv("QD_GRANDCHILD_OUT");
  if (!out) GTEST_SKIP() << "started by WhatChildrenStartEndsWithTheServer";
  const bool own_group = std::getenv("QD_GRANDCHILD_OWN_GROUP") != nullptr;
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (own_group) ::setpgid(0, 0);
    for (;;) ::pause();
  }
  Report(out, std::to_string(::getpid()) + " " + std::to_string(pid) + "\n");
  for (;;) ::pause();
}

// Run by WhatChildrenStartEndsWithTheServer as the server: starts one child
// in a process group of its own and one in a session of its own (as the
// terminal does), each of which forks a grandchild, and waits to be killed;
// each twice: with an owner and without one (Tree::kGroup).
TEST(Process, HelperServerStartsFamilies) {
  const char* dir = std::getenv("QD_FAMILY_DIR");
  if (!dir) GTEST_SKIP() << "started by WhatChildrenStartEndsWithTheServer";
  const std::string exe = core::ExecutablePath();
  std::vector<Child> kept;
  for (const bool owned : {true, false}) {
    for (const bool session : {false, true}) {
      Spec s;
      s.path = exe;
      s.argv = {exe, "--gtest_filter=Process.HelperForksAGrandchild"};
      std::vector<std::string> env = core::Environ();
      env.push_back(std::string("QD_GRANDCHILD_OUT=") + dir + (owned ? "/" : "/plain-") +
                    (session ? "session" : "group"));
      if (session) env.push_back("QD_GRANDCHILD_OWN_GROUP=1");
      s.env = env;
      s.new_session = session;
      if (!owned) s.tree = Tree::kGroup;
      s.stdout_fd = s.stderr_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      auto c = Spawn(s);
      ::close(s.stdout_fd);
      ASSERT_TRUE(c) << c.error().message();
      kept.push_back(std::move(*c));
    }
  }
  for (;;) ::pause();
}

// A child's own children (in its group, or in other groups of its session)
// end with the server too, also when the server is killed with SIGKILL.
TEST(Process, WhatChildrenStartEndsWithTheServer) {
  testutil::TempDir dir;
  Spec s = HelperSpec("HelperServerStartsFamilies", "QD_FAMILY_DIR=" + dir.path());
  s.stdout_fd = s.stderr_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  auto server = Spawn(s);
  ::close(s.stdout_fd);
  ASSERT_TRUE(server) << server.error().message();
  std::vector<pid_t> family;
  std::map<pid_t, std::string> names;
  for (const char* name : {"group", "session", "plain-group", "plain-session"}) {
    const std::string path = dir.Sub(name);
    ASSERT_TRUE(testutil::Eventually([&] { return core::PathExists(path); })) << name;
    pid_t child = 0, grandchild = 0;
    std::ifstream(path) >> child >> grandchild;
    ASSERT_GT(child, 0);
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(testutil::ProcessAlive(child)) << name;
    EXPECT_TRUE(testutil::ProcessAlive(grandchild)) << name;
    family.push_back(child);
    family.push_back(grandchild);
    names[child] = name;
    names[grandchild] = std::string(name) + "'s child";
  }
  // Our own helpers go too: the owners of the owned children and the
  // sentinel that watches the others.
  auto owners = testutil::ChildProcesses(server->pid(), "qd-owner");
  auto sentinels = testutil::ChildProcesses(server->pid(), "qd-sentinel");
  EXPECT_EQ(owners.size(), 2u);
  EXPECT_EQ(sentinels.size(), 1u);
  family.insert(family.end(), owners.begin(), owners.end());
  family.insert(family.end(), sentinels.begin(), sentinels.end());
  for (pid_t pid : owners) names[pid] = "an owner";
  for (pid_t pid : sentinels) names[pid] = "the sentinel";
  // Known by their start too: once they end, their pids may name others.
  std::vector<testutil::KnownProcess> known;
  for (pid_t pid : family) known.push_back(testutil::Know(pid));
  server->SignalGroup(SIGKILL);
  server->Wait();
  for (const auto& member : known) {
    EXPECT_TRUE(testutil::Eventually([&] { return !testutil::ProcessAlive(member); }))
        << names[member.pid] << " (" << member.pid
        << ") outlived the server: " << testutil::DescribeProcess(member.pid);
    if (testutil::ProcessAlive(member)) ::kill(member.pid, SIGKILL);
  }
}

// In a pid namespace of our own: the last pid handed out there, and the one
// the next process gets (the last plus one).
pid_t LastPid() {
  pid_t last = 0;
  std::ifstream("/proc/sys/kernel/ns_last_pid") >> last;
  return last;
}
bool NextPidIs(pid_t pid) {
  std::ofstream("/proc/sys/kernel/ns_last_pid") << pid - 1;
  return LastPid() == pid - 1;
}

// Whether `pid` was sent SIGKILL (pending until it next runs) or has ended.
bool KilledOrGone(pid_t pid) {
  if (!testutil::ProcessAlive(pid)) return true;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with("SigPnd:") && !line.starts_with("ShdPnd:")) continue;
    unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
    if (mask & (1ULL << (SIGKILL - 1))) return true;
  }
  return false;
}

constexpr pid_t kReusedPid = 1000;

// Run by HelperOwnsAPidSpace as its server: a child announced to the
// sentinel fails to start, and an unrelated process group takes its pid.
TEST(Process, HelperServerWhoseChildFailedToStart) {
  const char* out = std::getenv("QD_REUSE_OUT");
  if (!out) GTEST_SKIP() << "started by HelperOwnsAPidSpace";
  // The sentinel and the spawning thread come first, so that nothing but
  // the failing child takes a pid below.
  Spec warm = Sh("exit 0");
  warm.tree = Tree::kGroup;
  auto w = Spawn(warm);
  ASSERT_TRUE(w) << w.error().message();
  w->Wait();
  auto sentinels = testutil::ChildProcesses(::getpid(), "qd-sentinel");
  ASSERT_EQ(sentinels.size(), 1u);

  ASSERT_TRUE(NextPidIs(kReusedPid));
  Spec failing = Sh("exit 0");
  failing.tree = Tree::kGroup;
  failing.cwd = "/nonexistent/dir";  // fails after the child announced itself
  ASSERT_FALSE(Spawn(failing));
  ASSERT_EQ(LastPid(), kReusedPid) << "the failed child took another pid";

  ASSERT_TRUE(NextPidIs(kReusedPid));
  pid_t other = ::fork();
  if (other == 0) {
    ::setpgid(0, 0);
    ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_EQ(other, kReusedPid);
  // Its group exists before the server ends (the child may not have run yet).
  ASSERT_TRUE(::setpgid(other, other) == 0 || errno == EACCES) << errno;
  Report(out, std::to_string(sentinels[0]));
  // Returning ends the server: the sentinel does its job.
}

// Runs as the first process of a pid namespace of its own (started by
// ATakenIdOfAChildThatFailedToStartIsLeftAlone), where it can choose pids.
TEST(Process, HelperOwnsAPidSpace) {
  const char* dir = std::getenv("QD_PIDSPACE_DIR");
  if (!dir) GTEST_SKIP() << "started by ATakenIdOfAChildThatFailedToStartIsLeftAlone";
  ASSERT_EQ(::getpid(), 1);
  const std::string report = std::string(dir) + "/sentinel";
  Spec s = HelperSpec("HelperServerWhoseChildFailedToStart", "QD_REUSE_OUT=" + report);
  s.tree = Tree::kGroup;
  auto server = Spawn(s);
  ASSERT_TRUE(server) << server.error().message();
  int st = server->Wait();
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "the server failed: " << st;
  pid_t sentinel = 0;
  std::ifstream(report) >> sentinel;
  ASSERT_GT(sentinel, 0);
  // Once the sentinel has done its job and gone, the process that took the
  // failed child's pid must still run.
  ASSERT_TRUE(testutil::Eventually([&] { return !testutil::ProcessAlive(sentinel); }));
  EXPECT_FALSE(KilledOrGone(kReusedPid))
      << "the sentinel killed the process group that took a failed child's pid: "
      << testutil::DescribeProcess(kReusedPid);
}

// Runs the test `name` of this program as the first process of a user and
// pid namespace of its own, where it can choose pids; skips the calling
// test where such namespaces are not allowed.
void RunInAPidSpaceOfItsOwn(const std::string& name, const std::string& env_kv) {
  auto unshare = LookPath("unshare");
  if (!unshare) GTEST_SKIP() << "no unshare program";
  const std::vector<std::string> ns = {*unshare, "--user",  "--map-root-user", "--pid",
                                       "--fork", "--mount", "--mount-proc"};
  core::ScopedContext limit(core::WithTimeout(core::Context::Background(), 5min));
  Spec probe;
  probe.path = *unshare;
  probe.argv = ns;
  probe.argv.push_back("/bin/true");
  auto can = RunCapture(limit.get(), probe);
  if (!can || can->exit_code != 0) GTEST_SKIP() << "no user and pid namespaces here";
  Spec s;
  s.path = *unshare;
  s.argv = ns;
  s.argv.insert(s.argv.end(), {core::ExecutablePath(), "--gtest_filter=Process." + name});
  auto env = core::Environ();
  env.push_back(env_kv);
  s.env = env;
  auto run = RunCapture(limit.get(), s);
  EXPECT_TRUE(run) << run.error().message();
  if (run) EXPECT_EQ(run->exit_code, 0) << run->stdout_data << run->stderr_data;
}

// A child that announced itself to the sentinel and then failed to start is
// forgotten: a process group that takes its pid later is not ended with the
// server. Pids are chosen in a user and pid namespace of the test's own.
TEST(Process, ATakenIdOfAChildThatFailedToStartIsLeftAlone) {
  testutil::TempDir dir;
  RunInAPidSpaceOfItsOwn("HelperOwnsAPidSpace", "QD_PIDSPACE_DIR=" + dir.path());
}

// Run by TestsTellAProcessFromTheNextOneWithItsPid in a pid namespace of its
// own: a process ends, and the next one is given its pid.
TEST(Process, HelperGivesTheNextProcessAnEndedOnesPid) {
  if (!std::getenv("QD_PID_REUSE"))
    GTEST_SKIP() << "started by TestsTellAProcessFromTheNextOneWithItsPid";
  ASSERT_EQ(::getpid(), 1);
  auto sleeper = [] {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    return pid;
  };
  const pid_t first = sleeper();
  ASSERT_GT(first, 0);
  const testutil::KnownProcess known = testutil::Know(first);
  ASSERT_TRUE(testutil::ProcessAlive(known));
  // The next process starts in a later clock tick than the first (starts
  // are counted in ticks).
  const long tick_ns = 1'000'000'000L / ::sysconf(_SC_CLK_TCK);
  auto ticks_now = [&] {
    timespec t{};
    ::clock_gettime(CLOCK_BOOTTIME, &t);
    return (static_cast<long long>(t.tv_sec) * 1'000'000'000LL + t.tv_nsec) / tick_ns;
  };
  while (ticks_now() <= static_cast<long long>(known.start) + 1) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(first, SIGKILL);
  ::waitpid(first, nullptr, 0);
  ASSERT_TRUE(NextPidIs(first));
  const pid_t next = sleeper();
  ASSERT_EQ(next, first);
  EXPECT_TRUE(testutil::ProcessAlive(first)) << "the pid names the next process";
  EXPECT_FALSE(testutil::ProcessAlive(known)) << "the first process was taken to run on";
  EXPECT_TRUE(testutil::ProcessAlive(testutil::Know(next)));
  ::kill(next, SIGKILL);
  ::waitpid(next, nullptr, 0);
}

// What a test knew of a process tells it from another given the same pid
// later (under load the programs beside a test go through every pid in
// seconds).
TEST(Process, TestsTellAProcessFromTheNextOneWithItsPid) {
  RunInAPidSpaceOfItsOwn("HelperGivesTheNextProcessAnEndedOnesPid", "QD_PID_REUSE=1");
}

// The sentinel goes by a name of its own, on its command line too, so that
// what looks for the server by its command line (pkill -f) leaves it be.
TEST(Process, TheSentinelGoesByItsOwnName) {
  Spec s = Sh("exit 0");
  s.tree = Tree::kGroup;  // a child without an owner
  auto c = Spawn(s);
  ASSERT_TRUE(c) << c.error().message();
  c->Wait();
  std::string cmdline;
  EXPECT_TRUE(testutil::Eventually([&] {
    auto found = testutil::ChildProcesses(::getpid(), "qd-sentinel");
    if (found.size() != 1) return false;
    cmdline = testutil::ReadFileOrEmpty("/proc/" + std::to_string(found[0]) + "/cmdline");
    return cmdline.starts_with(std::string("qd-sentinel\0", 12));
  })) << cmdline;
  EXPECT_EQ(cmdline.find(core::BaseName(core::ExecutablePath())), std::string::npos) << cmdline;
}

}  // namespace
}  // namespace process
