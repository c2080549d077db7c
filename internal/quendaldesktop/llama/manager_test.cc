#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/quendaldesktop/llama/llama.h"
#include "internal/quendaldesktop/llama/ports.h"
#include "internal/quendaldesktop/llama/testsupport.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/jsonutil/json.h"
#include "internal/shared/process/process.h"
#include "internal/shared/secrets/secrets.h"
#include "internal/shared/testutil/testutil.h"

namespace llama {
namespace {

using namespace std::chrono_literals;
using testing::FakeServerPath;
using testing::FastTimings;
using testing::FreeLoopbackPort;
using testing::WaitUntil;

core::ContextPtr Bg() { return core::Context::Background(); }

bool HasLine(const RuntimeStatus& s, std::string_view needle) {
  return std::any_of(s.Logs.begin(), s.Logs.end(),
                     [&](const std::string& l) { return core::Contains(l, needle); });
}

std::string Dump(const RuntimeStatus& s) { return jsonutil::Marshal(ToJson(s)); }

// Whether the runtime became ready; says why not.
::testing::AssertionResult Ready(Manager& m) {
  ReadyResult r = m.WaitUntilReady(Bg(), 120s);
  if (r.err) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << r.err.error().message() << "\n" << Dump(r.status);
}

class ManagerTest : public ::testing::Test {
 protected:
  // A model file that tells the fake how to behave.
  std::string Model(const std::string& name, const std::string& behaviour) {
    return dir_.Write(name, behaviour);
  }
  RuntimeConfig Config(const std::string& model, int port) {
    RuntimeConfig c;
    c.BinaryPath = FakeServerPath();
    c.ModelPath = model;
    c.Port = port;
    return c;
  }
  testutil::TempDir dir_;
};

TEST_F(ManagerTest, EachModeSettlesAtItsStatus) {
  struct Case {
    std::string name;
    std::string behaviour;
    std::chrono::milliseconds startup_timeout{120000};
    std::string want_status;
    std::string want_error;  // "%d" stands for the port
    std::vector<std::string> want_lines;
    bool ready = false;
  };
  const std::string in_use =
      "port %d is already in use — another model server may be running. Stop it and try again.";
  std::vector<Case> cases = {
      {"loading then ready",
       R"({"loadMs": 400})",
       120s,
       "running",
       "",
       {"system: server ready at http://127.0.0.1:%d", "stderr: main: server is listening"},
       true},
      {"health 404, models 401",
       R"({"mode": "health-404"})",
       120s,
       "running",
       "",
       {"system: server ready at"},
       true},
      {"bind failure",
       R"({"mode": "bind-failure"})",
       120s,
       "error",
       in_use,
       {"stderr: couldn't bind HTTP server socket", "system: error: port %d is already in use"}},
      {"early exit",
       R"({"mode": "early-exit", "exitCode": 3})",
       120s,
       "error",
       "exit status 3",
       {"stderr: error: failed to load model", "system: error: exit status 3"}},
      {"clean early exit",
       R"({"mode": "early-exit", "exitCode": 0})",
       120s,
       "error",
       "llama-server exited before becoming ready",
       {"system: error: llama-server exited"}},
      {"never ready",
       R"({"mode": "never-ready"})",
       1500ms,
       "stopped",
       "timed out waiting for local model server to finish loading",
       {"system: timed out waiting for local model server to finish loading"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options opts;
    opts.timings = FastTimings();
    opts.timings.startup_timeout = c.startup_timeout;
    Manager m(opts);
    int port = FreeLoopbackPort();
    auto fill = [&](std::string s) { return core::ReplaceAll(s, "%d", std::to_string(port)); };
    ASSERT_TRUE(m.Start(Bg(), Config(Model("model.json", c.behaviour), port)));
    // The time-out reports "error" and the killed child then "stopped"; a
    // wait may see either, and ends with the same text.
    bool timed_out = c.want_status == "stopped";
    auto r = m.WaitUntilReady(Bg(), 120s);
    EXPECT_EQ(r.err.has_value(), c.ready) << (r.err ? "" : r.err.error().message());
    if (!c.ready) {
      if (!timed_out) {
        EXPECT_EQ(r.status.Status, c.want_status);
      }
      EXPECT_EQ(r.err.error().message(), fill(c.want_error));
    }
    ASSERT_TRUE(WaitUntil([&] { return m.Status(Bg()).Status == c.want_status; }))
        << Dump(m.Status(Bg()));
    for (const auto& line : c.want_lines) {
      EXPECT_TRUE(WaitUntil([&] { return HasLine(m.Status(Bg()), fill(line)); }))
          << line << "\n"
          << Dump(m.Status(Bg()));
    }
    RuntimeStatus s = m.Status(Bg());
    EXPECT_EQ(s.LastError, fill(c.want_error));
    EXPECT_EQ(s.Reachable, c.ready);
    EXPECT_EQ(s.Port, port);
    EXPECT_EQ(s.BinarySource, "configured");
    m.Stop(Bg());
  }
}

TEST_F(ManagerTest, LoadingDetailIsKeptWhileStarting) {
  Options opts;
  opts.timings = FastTimings();
  Manager m(opts);
  ASSERT_TRUE(
      m.Start(Bg(), Config(Model("m.json", R"({"mode": "never-ready"})"), FreeLoopbackPort())));
  // Before the server listens the detail is the refused connection.
  ASSERT_TRUE(
      WaitUntil([&] { return m.Status(Bg()).LastError.starts_with("local model loading:"); }));
  RuntimeStatus s = m.Status(Bg());
  EXPECT_EQ(s.Status, "starting");
  EXPECT_EQ(
      s.LastError,
      R"(local model loading: {"error":{"code":503,"message":"Loading model","type":"unavailable_error"}})");
  EXPECT_GT(s.PID, 0);
  // WaitUntilReady gives up at its own limit with the stored detail.
  auto r = m.WaitUntilReady(Bg(), 200ms);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.err.error().message(), s.LastError);
  // And ends with the caller's context.
  core::ScopedContext cancelled(core::WithCancel(Bg()));
  cancelled.Cancel();
  auto c = m.WaitUntilReady(cancelled.get(), 120s);
  ASSERT_FALSE(c.err);
  EXPECT_EQ(c.err.error().message(), "context canceled");
  // A stop while waiting ends the wait: a stopped runtime never gets ready
  // (a wait that ran out would end with the runtime still starting).
  std::jthread stopper([&] {
    std::this_thread::sleep_for(200ms);
    m.Stop(Bg());
  });
  auto stopped = m.WaitUntilReady(Bg(), 120s);
  ASSERT_FALSE(stopped.err);
  EXPECT_EQ(stopped.status.Status, "stopped");
}

TEST_F(ManagerTest, StartArgumentsEnvironmentAndRefusals) {
  std::string bin_dir = core::DirName(FakeServerPath());
  std::string model = Model("m.json", R"({"mode": "early-exit"})");
  testutil::ScopedEnv lib("LD_LIBRARY_PATH", "/inherited/lib");
  struct Case {
    int port;
    int64_t context, threads;
    std::string want;
  };
  std::vector<Case> cases = {
      {0, 0, 0, "--port 8080 -c 8192"},
      {-5, 4096, -1, "--port 8080 -c 4096"},
      {0, 0, 6, "--port 8080 -c 8192 -t 6"},
  };
  for (const auto& c : cases) {
    Options opts;
    opts.timings = FastTimings();
    Manager m(opts);
    RuntimeConfig cfg = Config("  " + model + "  ", c.port);
    cfg.ContextSize = c.context;
    cfg.Threads = c.threads;
    ASSERT_TRUE(m.Start(Bg(), cfg));
    ASSERT_TRUE(WaitUntil([&] { return m.Status(Bg()).Status == "error"; }));
    RuntimeStatus s = m.Status(Bg());
    EXPECT_EQ(s.Logs.front(),
              "starting: " + FakeServerPath() + " -m " + model + " --host 127.0.0.1 " + c.want);
    EXPECT_TRUE(
        HasLine(s, "stdout: fake llama-server: cwd=" + bin_dir + " LD_LIBRARY_PATH=" + bin_dir))
        << Dump(s);
    EXPECT_EQ(s.Port, 8080);
    EXPECT_EQ(s.BaseURL, "http://127.0.0.1:8080");
    EXPECT_EQ(s.ModelPath, model);
  }

  // Refusals change nothing.
  std::string on_path = dir_.Mkdir("bin");
  ASSERT_EQ(::symlink(FakeServerPath().c_str(), (on_path + "/llama-server").c_str()), 0);
  testutil::ScopedEnv path("PATH", on_path);
  struct Refusal {
    std::string binary, model, want;
  };
  std::vector<Refusal> refusals = {
      {dir_.Sub("missing/llama-server"), model,
       "llama-server not found — install llama.cpp, bundle it with the app, or set the binary path "
       "in Settings"},
      {dir_.path(), model,
       "llama-server not found — install llama.cpp, bundle it with the app, or "
       "set the binary path in Settings"},
      {"", " \t", "model path is required to start a local model"},
      {"", dir_.Sub("nope.gguf"), "model file not found: " + dir_.Sub("nope.gguf")},
      {dir_.Write("not-exec", "x", 0644), model,
       "start llama-server: fork/exec " + dir_.Sub("not-exec") + ": permission denied"},
  };
  for (const auto& c : refusals) {
    Manager m;
    RuntimeConfig cfg;
    cfg.BinaryPath = c.binary;
    cfg.ModelPath = c.model;
    auto st = m.Start(Bg(), cfg);
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(st.error().message(), c.want);
    RuntimeStatus s = m.Status(Bg());
    EXPECT_EQ(s.Status, "stopped");
    EXPECT_EQ(s.ModelPath, "");
  }
}

TEST_F(ManagerTest, DetectBinary) {
  std::string on_path = dir_.Mkdir("bin");
  std::string exe = on_path + "/llama-server";
  ASSERT_EQ(::symlink(FakeServerPath().c_str(), exe.c_str()), 0);
  struct Case {
    std::string configured;
    std::optional<std::string> path_env;
    BinaryInfo want;
  };
  std::vector<Case> cases = {
      {"", on_path, {exe, "path", true}},
      {"", dir_.Mkdir("empty"), {"", "", false}},
      {"  " + FakeServerPath() + "\n", on_path, {FakeServerPath(), "configured", true}},
      // A configured path alone decides, even when PATH has one.
      {dir_.Sub("gone"), on_path, {dir_.Sub("gone"), "configured", false}},
      {on_path, on_path, {on_path, "configured", false}},
  };
  for (const auto& c : cases) {
    testutil::ScopedEnv path("PATH", c.path_env);
    BinaryInfo got = DetectBinary(c.configured);
    EXPECT_EQ(got.Path, c.want.Path) << c.configured;
    EXPECT_EQ(got.Source, c.want.Source) << c.configured;
    EXPECT_EQ(got.Found, c.want.Found) << c.configured;
  }
}

TEST_F(ManagerTest, StatusBeforeAnyStart) {
  Manager m;
  RuntimeStatus s = m.Status(Bg());
  s.PID = 0;  // a llama-server of this user may listen on 8080
  EXPECT_EQ(
      Dump(s),
      R"({"status":"stopped","baseUrl":"http://127.0.0.1:8080","port":8080,"reachable":false})");
}

TEST_F(ManagerTest, SameStartIsANoOpAndAnotherRestarts) {
  Options opts;
  opts.timings = FastTimings();
  Manager m(opts);
  int port = FreeLoopbackPort();
  std::string a = Model("a.json", R"({"reply": "a"})");
  // The second model loads until the test lets it.
  const std::string loaded = dir_.Sub("b-loaded");
  std::string b = Model("b.json", R"({"reply": "b", "loadUntil": ")" + loaded + R"("})");
  ASSERT_TRUE(m.Start(Bg(), Config(a, port)));
  ASSERT_TRUE(Ready(m));
  // A ready probe may show "running" before the poller records it.
  ASSERT_TRUE(WaitUntil([&] { return HasLine(m.Status(Bg()), "system: server ready"); }));
  RuntimeStatus before = m.Status(Bg());
  const testutil::KnownProcess first = testutil::Know(static_cast<pid_t>(before.PID));
  ASSERT_TRUE(testutil::ProcessAlive(first)) << Dump(before);

  // Same model (after trimming) and port; binary and sizes are not compared.
  RuntimeConfig same = Config(" " + a + " ", port);
  same.ContextSize = 1234;
  ASSERT_TRUE(m.Start(Bg(), same));
  RuntimeStatus after = m.Status(Bg());
  EXPECT_EQ(after.PID, before.PID);
  // The manager's own lines: the server's output may still come in.
  auto own = [](const RuntimeStatus& s) {
    std::vector<std::string> lines;
    std::copy_if(s.Logs.begin(), s.Logs.end(), std::back_inserter(lines),
                 [](const std::string& l) { return l.starts_with("system: "); });
    return lines;
  };
  EXPECT_EQ(own(after), own(before));
  EXPECT_EQ(after.Status, "running");

  // Another model replaces the server; the status never reads "stopped".
  ASSERT_TRUE(m.Start(Bg(), Config(b, port)));
  std::vector<std::string> seen = {m.Status(Bg()).Status};
  EXPECT_EQ(seen.front(), "starting");
  dir_.Write("b-loaded", "");
  ASSERT_TRUE(WaitUntil([&] {
    RuntimeStatus s = m.Status(Bg());
    seen.push_back(s.Status);
    return s.Status == "running" && s.Reachable;
  }));
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "stopped"), 0);
  RuntimeStatus now = m.Status(Bg());
  EXPECT_NE(now.PID, before.PID);
  EXPECT_EQ(now.ModelPath, b);
  EXPECT_FALSE(testutil::ProcessAlive(first)) << testutil::DescribeProcess(first.pid);
  EXPECT_FALSE(HasLine(now, "reclaimed")) << Dump(now);

  // A running server that dies by itself is "stopped".
  ASSERT_TRUE(WaitUntil([&] { return HasLine(m.Status(Bg()), "system: server ready"); }));
  ASSERT_EQ(::kill(static_cast<pid_t>(now.PID), SIGKILL), 0);
  ASSERT_TRUE(WaitUntil([&] { return m.Status(Bg()).Status == "stopped"; }));
  RuntimeStatus gone = m.Status(Bg());
  EXPECT_EQ(gone.Logs.back(), "system: llama-server exited");
  EXPECT_EQ(gone.PID, 0);
}

TEST_F(ManagerTest, LogRingKeepsTheLast200TrimmedLines) {
  Options opts;
  opts.timings = FastTimings();
  Manager m(opts);
  ASSERT_TRUE(m.Start(
      Bg(), Config(Model("m.json", R"({"lines": 250, "blankLine": true})"), FreeLoopbackPort())));
  ASSERT_TRUE(Ready(m));
  // The output reader and the readiness poller are separate tasks: on a busy
  // machine the ready line can come before the last output lines are read.
  ASSERT_TRUE(WaitUntil([&] {
    RuntimeStatus now = m.Status(Bg());
    return HasLine(now, "system: server ready") && HasLine(now, "stdout: line 250");
  }));
  RuntimeStatus s = m.Status(Bg());
  EXPECT_EQ(s.Logs.size(), 200u);
  EXPECT_EQ(std::count(s.Logs.begin(), s.Logs.end(), "stdout: line 1"), 0);
  EXPECT_EQ(std::count(s.Logs.begin(), s.Logs.end(), "stdout: line 250"), 1);
  EXPECT_EQ(std::count(s.Logs.begin(), s.Logs.end(), "stdout:"), 1);
  EXPECT_FALSE(s.Logs.front().starts_with("starting:"));
  EXPECT_EQ(
      std::count_if(s.Logs.begin(), s.Logs.end(),
                    [](const std::string& l) { return l.starts_with("system: server ready at"); }),
      1);
}

// What the runtime printed is shown with secrets masked: a held secret and
// the secret forms.
TEST_F(ManagerTest, LogsShowNoSecret) {
  const std::string held = "rt-held-0123456789ab";
  secrets::Hold(held);
  Options opts;
  opts.timings = FastTimings();
  Manager m(opts);
  ASSERT_TRUE(m.Start(Bg(), Config(Model(held + ".json", R"({"lines": 1})"), FreeLoopbackPort())));
  ASSERT_TRUE(Ready(m));
  ASSERT_TRUE(WaitUntil([&] { return HasLine(m.Status(Bg()), "system: server ready"); }));
  RuntimeStatus s = m.Status(Bg());
  ASSERT_FALSE(s.Logs.empty());
  EXPECT_TRUE(s.Logs.front().starts_with("starting: ")) << s.Logs.front();
  EXPECT_NE(s.Logs.front().find("••••"), std::string::npos) << s.Logs.front();
  for (const auto& line : s.Logs) EXPECT_EQ(line.find(held), std::string::npos) << line;
}

// Runs the fake as if an earlier process had left it behind.
process::Child StartOrphan(const std::string& binary, const std::string& model, int port) {
  process::Spec spec;
  spec.path = binary;
  spec.argv = {binary, "-m", model, "--host", "127.0.0.1", "--port", std::to_string(port)};
  spec.stdout_fd = spec.stderr_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  auto child = process::Spawn(spec);
  ::close(spec.stdout_fd);
  EXPECT_TRUE(child.has_value());
  EXPECT_TRUE(WaitUntil([&] { return DialLoopback(port, 30s); }));
  return std::move(*child);
}

// The identity of a server process that has ended.
ProcessIdentity GoneServer() {
  process::Spec s;
  s.path = "/bin/sleep";
  s.argv = {"sleep", "600"};
  auto c = process::Spawn(s);
  EXPECT_TRUE(c) << c.error().message();
  ProcessIdentity id = *IdentityOf(c->pid());
  c->SignalGroup(SIGKILL);
  c->Wait();
  return id;
}

// A runtime this program started (its records say so) for a server that
// has ended since this one started: its port is taken back.
TEST_F(ManagerTest, ReclaimsThePortFromAnOrphanOfOurs) {
  struct Case {
    std::string mode;
  };
  for (const auto& c : std::vector<Case>{{"normal"}, {"ignore-sigterm"}}) {
    SCOPED_TRACE(c.mode);
    int port = FreeLoopbackPort();
    process::Child orphan = StartOrphan(
        FakeServerPath(), Model("orphan.json", R"({"mode": ")" + c.mode + R"("})"), port);
    Options opts;
    opts.timings = FastTimings();
    opts.timings.reclaim_term_wait = 1s;  // the one that ignores SIGTERM gets SIGKILL after it
    opts.record_dir = dir_.Sub("runtime-" + c.mode);
    Manager m(opts);
    RuntimeRecords(opts.record_dir).AddFor(GoneServer(), *IdentityOf(orphan.pid()));
    const testutil::KnownProcess known = testutil::Know(orphan.pid());
    ASSERT_TRUE(m.Start(Bg(), Config(Model("m.json", "{}"), port)));
    EXPECT_TRUE(WaitUntil([&] { return !testutil::ProcessAlive(known); }));
    orphan.Wait();
    auto r = m.WaitUntilReady(Bg(), 120s);
    ASSERT_TRUE(r.err) << r.err.error().message();
    EXPECT_EQ(r.status.Logs.front(),
              fmt::format("system: reclaimed port {} from an orphaned llama-server", port));
    m.Stop(Bg());
  }
}

TEST_F(ManagerTest, StatusShowsAnOrphanListenerWithoutAdoptingIt) {
  Options opts;
  opts.timings = FastTimings();
  Manager m(opts);
  int port = FreeLoopbackPort();
  ASSERT_TRUE(m.Start(Bg(), Config(Model("m.json", R"({"mode": "early-exit"})"), port)));
  ASSERT_TRUE(WaitUntil([&] { return m.Status(Bg()).Status == "error"; }));
  process::Child orphan = StartOrphan(FakeServerPath(), Model("o.json", "{}"), port);
  RuntimeStatus s = m.Status(Bg());
  EXPECT_EQ(s.PID, orphan.pid());
  EXPECT_EQ(s.Status, "error");
  EXPECT_FALSE(s.Reachable);
  // Whatever answers on the port now, the runtime stays in error: our own
  // child is gone and the answering server is not ours to adopt.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(m.Status(Bg()).Status, "error");
  auto r = m.WaitUntilReady(Bg(), 120s);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.err.error().message(), "exit status 1");
  orphan.SignalGroup(SIGKILL);
  orphan.Wait();
}

TEST_F(ManagerTest, ForeignListenersAreLeftAloneAndReported) {
  // Another program of this user that happens to be a llama-server too, but
  // not the configured one; the configured llama-server itself, started by
  // hand (no record of ours names it, also not one of a server that is
  // still running); and a plain socket of this very test.
  std::string other_dir = dir_.Mkdir("other");
  std::string other = other_dir + "/llama-server";
  ASSERT_TRUE(core::WriteFileAtomic(other, *core::ReadFile(FakeServerPath()), 0755));
  struct Case {
    std::string name;
    std::string binary;  // "" for the plain socket
    bool recorded_by_living_server = false;
  };
  for (const auto& c :
       std::vector<Case>{{"other llama-server", other},
                         {"our llama-server started by hand", FakeServerPath()},
                         {"our llama-server of a running server", FakeServerPath(), true},
                         {"plain socket", ""}}) {
    SCOPED_TRACE(c.name);
    int port = FreeLoopbackPort();
    std::optional<process::Child> foreign;
    int sock = -1;
    if (c.binary.empty()) {
      sock = testing::ListenOnLoopback(port);
      ASSERT_GE(sock, 0);
    } else {
      foreign = StartOrphan(c.binary, Model("f.json", "{}"), port);
    }
    Options opts;
    opts.timings = FastTimings();
    opts.record_dir = dir_.Sub("runtime-" + std::to_string(port));
    if (c.recorded_by_living_server) {
      RuntimeRecords(opts.record_dir).AddFor(*IdentityOf(::getppid()), *IdentityOf(foreign->pid()));
    }
    Manager m(opts);
    ASSERT_TRUE(m.Start(Bg(), Config(Model("m.json", "{}"), port)));
    auto r = m.WaitUntilReady(Bg(), 120s);
    ASSERT_FALSE(r.err);
    EXPECT_EQ(r.err.error().message(),
              fmt::format("port {} is already in use — another model server may be running. Stop "
                          "it and try again.",
                          port));
    EXPECT_EQ(r.status.Logs.front(),
              fmt::format("system: port {} is held by another program; it was left running", port));
    // Never adopted, never signalled. (The status names the pid of a
    // listener run by our binary, as it does for any, but stays in error.)
    RuntimeStatus s = m.Status(Bg());
    EXPECT_EQ(s.Status, "error");
    if (c.binary != FakeServerPath()) EXPECT_EQ(s.PID, 0);
    if (foreign) {
      EXPECT_TRUE(testutil::ProcessAlive(foreign->pid()));
      EXPECT_TRUE(DialLoopback(port, 30s));
      foreign->SignalGroup(SIGKILL);
      foreign->Wait();
    } else {
      ::close(sock);
    }
    m.Stop(Bg());
  }
}

TEST_F(ManagerTest, StopEndsTheWholeGroupAndKeepsTheRecord) {
  struct Case {
    std::string mode;
  };
  for (const auto& c : std::vector<Case>{{"fork-grandchild"}, {"ignore-sigterm"}}) {
    SCOPED_TRACE(c.mode);
    std::string pid_file = dir_.Sub("grandchild.pid");
    ::unlink(pid_file.c_str());
    Options opts;
    opts.timings = FastTimings();
    opts.timings.stop_grace = 1s;
    Manager m(opts);
    int port = FreeLoopbackPort();
    std::string model = Model(
        "m.json", R"({"mode": ")" + c.mode + R"(", "grandchildPidFile": ")" + pid_file + R"("})");
    ASSERT_TRUE(m.Start(Bg(), Config(model, port)));
    ASSERT_TRUE(Ready(m));
    const testutil::KnownProcess leader = testutil::Know(static_cast<pid_t>(m.Status(Bg()).PID));
    ASSERT_TRUE(testutil::ProcessAlive(leader));
    testutil::KnownProcess grandchild;
    if (c.mode == "fork-grandchild") {
      ASSERT_TRUE(WaitUntil([&] { return !testutil::ReadFileOrEmpty(pid_file).empty(); }));
      grandchild = testutil::Know(std::stoi(testutil::ReadFileOrEmpty(pid_file)));
      ASSERT_TRUE(testutil::ProcessAlive(grandchild));
    }
    RuntimeStatus before = m.Status(Bg());
    m.Stop(Bg());
    RuntimeStatus s = m.Status(Bg());
    EXPECT_EQ(s.Status, "stopped");
    EXPECT_FALSE(s.Reachable);
    EXPECT_EQ(s.PID, 0);
    EXPECT_EQ(s.Port, port);
    EXPECT_EQ(s.ModelPath, model);
    EXPECT_GE(s.Logs.size(), before.Logs.size());
    EXPECT_FALSE(testutil::ProcessAlive(leader)) << testutil::DescribeProcess(leader.pid);
    if (grandchild.pid) {
      EXPECT_TRUE(WaitUntil([&] { return !testutil::ProcessAlive(grandchild); }));
    }
    EXPECT_FALSE(DialLoopback(port, 500ms));
  }
}

// What the runtime leaves behind (helpers that left its session and keep its
// output open) ends with it however it ends, and nothing that holds its
// output, not even a process beyond its tree, keeps a stop or a replacing
// start from answering: its output readers end instead of waiting for the
// end of a pipe (or spinning on their wake-up).
TEST_F(ManagerTest, WhatTheRuntimeLeavesEndsWithItWhateverHoldsItsOutput) {
  struct Case {
    std::string name;
    std::string behaviour;     // of the fake the runtime becomes
    std::string ended_by;      // "stop", "replace", or "" when it exits by itself
    bool held_beyond = false;  // this test holds the runtime's output too
  };
  const std::vector<Case> cases = {
      {"stopped", "{}", "stop"},
      {"stopped, ignoring SIGTERM", R"({"mode": "ignore-sigterm"})", "stop"},
      {"stopped, output held beyond its tree", "{}", "stop", true},
      {"replaced", "{}", "replace"},
      {"replaced, output held beyond its tree", "{}", "replace", true},
      {"exits by itself", R"({"mode": "early-exit"})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    const testing::RuntimeWithHelpers runtime = testing::WriteRuntimeWithHelpers(dir);
    Options opts;
    opts.timings = FastTimings();
    opts.timings.stop_grace = 100ms;
    Manager m(opts);
    const int port = FreeLoopbackPort();
    RuntimeConfig cfg = Config(dir.Write("model.json", c.behaviour), port);
    cfg.BinaryPath = runtime.binary;
    ASSERT_TRUE(m.Start(Bg(), cfg));
    if (c.ended_by.empty()) {
      ASSERT_TRUE(WaitUntil([&] { return m.Status(Bg()).Status == "error"; }))
          << Dump(m.Status(Bg()));
    } else {
      ASSERT_TRUE(Ready(m));
    }
    std::vector<testutil::KnownProcess> helpers;
    for (pid_t pid : runtime.Pids()) {
      ASSERT_GT(pid, 0);
      helpers.push_back(testutil::Know(pid));
    }
    std::vector<int> held;
    if (c.held_beyond) {
      const std::string fds = "/proc/" + std::to_string(m.Status(Bg()).PID) + "/fd/";
      for (const char* fd : {"1", "2"}) {
        held.push_back(::open((fds + fd).c_str(), O_WRONLY | O_CLOEXEC));
        ASSERT_GE(held.back(), 0) << fds << fd;
      }
    }

    std::atomic<bool> done{false};
    std::jthread ending([&] {
      if (c.ended_by == "stop") m.Stop(Bg());
      if (c.ended_by == "replace") {
        EXPECT_TRUE(m.Start(Bg(), Config(dir.Write("other.json", "{}"), port)));
      }
      done = true;
    });
    const bool answered = testutil::Eventually([&] { return done.load(); });
    EXPECT_TRUE(answered) << "held by what holds the runtime's output";
    if (!answered) runtime.KillLeft();
    for (int fd : held) ::close(fd);
    ending.join();
    if (c.ended_by.empty()) {
      for (const auto& helper : helpers) {
        EXPECT_TRUE(WaitUntil([&] { return !testutil::ProcessAlive(helper); }))
            << "helper " << helper.pid << " outlived the runtime";
      }
    } else {
      // Ended and reaped with the runtime before the call returned.
      for (const auto& helper : helpers) {
        EXPECT_FALSE(testutil::ProcessAlive(helper))
            << "helper " << testutil::DescribeProcess(helper.pid);
      }
    }
    if (HasFailure()) runtime.KillLeft();
    m.Stop(Bg());
  }
}

TEST_F(ManagerTest, StatusJsonOmitsEmptyMembers) {
  RuntimeStatus s;
  s.Status = "running";
  s.BaseURL = "http://127.0.0.1:9000";
  s.Port = 9000;
  s.PID = 42;
  s.Reachable = true;
  s.Logs = {"a", "<b>"};
  EXPECT_EQ(jsonutil::Marshal(ToJson(s)),
            R"({"status":"running","baseUrl":"http://127.0.0.1:9000","port":9000,"pid":42,)"
            R"("reachable":true,"logs":["a","\u003cb\u003e"]})");
}

}  // namespace
}  // namespace llama
