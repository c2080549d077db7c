#include "internal/shared/process/process.h"

#include <gtest/gtest.h>

#include "internal/shared/testutil/testutil.h"
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace process {
namespace {

using namespace std::chrono_literals;

Spec Sh(const std::string& script) {
  Spec s;
  s.path = "/bin/sh";
  s.argv = {"sh", "-c", script};
  return s;
}

TEST(Process, LookPathFindsExecutablesOnly) {
  char tmpl[] = "/tmp/qd-proc-XXXXXX";
  std::string dir = mkdtemp(tmpl);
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

TEST(Process, ContextEndKillsTheWholeGroup) {
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 300ms);
  char tmpl[] = "/tmp/qd-proc-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string pidfile = dir + "/pid";
  // The grandchild keeps stdout open; only a group kill ends the run.
  auto start = std::chrono::steady_clock::now();
  auto r = RunCapture(ctx, Sh("sleep 30 & echo $! > " + pidfile + "; wait"));
  ASSERT_TRUE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(r->context_ended);
  EXPECT_EQ(r->exit_code, -1);
  std::ifstream in(pidfile);
  pid_t grandchild = 0;
  in >> grandchild;
  ASSERT_GT(grandchild, 0);
  usleep(100000);
  EXPECT_FALSE(testutil::ProcessAlive(grandchild)) << "grandchild survived";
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
  char tmpl[] = "/tmp/qd-proc-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string script = dir + "/noshebang";
  std::ofstream(script) << "echo ran-by-shell\n";
  chmod(script.c_str(), 0755);
  Spec s;
  s.path = script;
  auto r = RunCapture(core::Context::Background(), s);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("exec format error"), std::string::npos);
}

}  // namespace
}  // namespace process
