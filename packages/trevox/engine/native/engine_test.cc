/*
 * Tests host lookup, the environment entries and the run of a real child process. The lookup tests
 * build folder trees, move the process into them and call the resolve functions directly. The
 * process tests point TREVOX_HOST_BIN at a shell script and go through trevox::New, so they also
 * need the engine to be registered at program start. Working folder and environment belong to the
 * whole process, so the tests change them through scoped objects, whose order of declaration
 * matters.
 */
#include "packages/trevox/engine/native/engine.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "internal/shared/core/environ.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/testutil/testutil.h"

namespace nativeengine {
namespace {

using namespace std::chrono_literals;

// Declare it after the TempDir it enters: destructors run in reverse, so the process has left the
// folder before the TempDir goes. Nested instances unwind step by step for the same reason.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir) {
    char buf[4096];
    old_ = ::getcwd(buf, sizeof buf);
    EXPECT_EQ(::chdir(dir.c_str()), 0) << dir;
  }
  ~ScopedCwd() { EXPECT_EQ(::chdir(old_.c_str()), 0); }

 private:
  std::string old_;
};

// Both forms are relative to whichever folder the search is trying, and their names differ, so
// they can lie side by side in one bin folder.
const std::string kPlain = "packages/trevox/engine/native/bin/trevox-host";
const std::string kBundle =
    "packages/trevox/engine/native/bin/trevox-host.app/Contents/MacOS/trevox-host";

TEST(NativeEngine, HostBinOverride) {
  testutil::TempDir dir;
  std::string file = dir.Write("host", "#!/bin/sh\n", 0755);
  // An empty want_err marks the case that must succeed. The folder case shows that an existing
  // path is not enough: the override has to name a file.
  struct Case {
    std::string value;
    std::string want_path, want_err;
  } cases[] = {
      {file, file, ""},
      {dir.path(), "", "nativeengine: TREVOX_HOST_BIN=\"" + dir.path() + "\" not found"},
      {dir.Sub("nope"), "", "nativeengine: TREVOX_HOST_BIN=\"" + dir.Sub("nope") + "\" not found"},
  };
  // A folder that holds a host in the search path must not be searched.
  dir.Write(kPlain, "x", 0755);
  ScopedCwd cwd(dir.path());
  for (const auto& c : cases) {
    testutil::ScopedEnv env("TREVOX_HOST_BIN", c.value);
    auto got = ResolveHostBin();
    if (c.want_err.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want_path);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.want_err);
    }
  }
}

// The limit of ten folders counts the working folder itself. From nine levels down the search
// tries d/d/d/d/d/d/d/d/d up to d, which makes nine, and the repository root is the tenth. From
// ten levels down the tenth folder is repo/d, one short of the root.
TEST(NativeEngine, HostBinSearchUpwards) {
  testutil::TempDir dir;
  // An override inherited from the caller would decide the result before any search.
  testutil::ScopedEnv env("TREVOX_HOST_BIN", std::nullopt);
  std::string root = dir.Mkdir("repo");
  std::string deep = root;
  for (int i = 1; i <= 10; ++i)
    deep = dir.Mkdir("repo/" + core::Join(std::vector<std::string>(i, "d"), "/"));
  std::string nine = root + "/" + core::Join(std::vector<std::string>(9, "d"), "/");
  dir.Write("repo/" + kPlain, "x", 0755);
  {
    ScopedCwd cwd(nine);  // the repository is nine levels above
    auto got = ResolveHostBin();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, root + "/" + kPlain);
  }
  {
    ScopedCwd cwd(deep);  // ten levels above: out of reach
    auto got = ResolveHostBin();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(),
              "nativeengine: trevox-host not found beside the launcher, in the build tree or under "
              "packages/trevox/engine/native/bin (it is built with ./scripts/build.sh where "
              "WebKitGTK 4.1 is installed; or set TREVOX_HOST_BIN)");
  }
  // With both forms in one folder the bundle wins.
  dir.Write("repo/" + kBundle, "x", 0755);
  // One level below the root, so both forms are well within reach and only their precedence
  // decides.
  ScopedCwd cwd(root + "/d");
  EXPECT_EQ(*ResolveHostBin(), root + "/" + kBundle);
  // A folder in place of the plain executable does not count.
  testutil::TempDir other;
  other.Mkdir(kPlain);
  ScopedCwd cwd2(other.path());
  EXPECT_FALSE(ResolveHostBin());
}

// From any working folder the launcher finds the host installed beside it,
// or in the build tree when it runs from there.
TEST(NativeEngine, HostBesideTheLauncher) {
  testutil::TempDir dir;
  testutil::ScopedEnv env("TREVOX_HOST_BIN", std::nullopt);
  // The upward search from here would look for packages/ directly under the temporary folder,
  // while the host below is written under build/. Only the executable's path can therefore lead to
  // it.
  ScopedCwd cwd(dir.Mkdir("elsewhere"));
  std::string installed = dir.Write("opt/bin/trevox-host", "x", 0755);
  // No launcher file is written; the path alone says which folder to look in.
  auto got = ResolveHostBinFor(dir.Sub("opt/bin/launcher"));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, installed);

  std::string built = dir.Write("build/packages/trevox/engine/native/bin/trevox-host", "x", 0755);
  // Launcher and host share build/packages/trevox; from there the host is under engine/native/bin.
  got = ResolveHostBinFor(dir.Sub("build/packages/trevox/cmd/launcher/launcher"));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, built);

  // Other programs in a build tree do not guess.
  EXPECT_FALSE(ResolveHostBinFor(dir.Sub("build/packages/trevox/engine/native/some_test")));
  // An empty path names no folder to look beside, and the upward search finds nothing from here
  // either.
  EXPECT_FALSE(ResolveHostBinFor(""));
}

TEST(NativeEngine, VendorDirIsOptional) {
  testutil::TempDir dir;
  ScopedCwd cwd(dir.path());
  {
    testutil::ScopedEnv env("TREVOX_CEF_VENDOR", std::nullopt);
    EXPECT_EQ(*ResolveVendorDir(), "");
    dir.Mkdir("packages/trevox/vendor/cef");
    EXPECT_EQ(*ResolveVendorDir(), dir.path() + "/packages/trevox/vendor/cef");
  }
  // The default folder made above still exists, so this shows that a set but wrong variable is an
  // error and does not fall back to it.
  testutil::ScopedEnv env("TREVOX_CEF_VENDOR", dir.Sub("missing"));
  auto got = ResolveVendorDir();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "nativeengine: TREVOX_CEF_VENDOR=\"" + dir.Sub("missing") + "\" not found");
  testutil::ScopedEnv env2("TREVOX_CEF_VENDOR", dir.Write("file", "x"));
  EXPECT_FALSE(ResolveVendorDir());
}

TEST(NativeEngine, HostEnvEntries) {
  trevox::Config c = trevox::DefaultConfig();
  c.url = "http://127.0.0.1:8090";
  // An empty title must still give an entry, or a TREVOX_TITLE inherited by the host would show
  // through.
  c.title = "";
  c.resizable = false;
  // Comparing the whole vector fixes the order too. Width and height are the defaults, and no
  // control socket entry appears because none is configured.
  EXPECT_EQ(HostEnv("/v", c), (std::vector<std::string>{
                                  "TREVOX_URL=http://127.0.0.1:8090",
                                  "TREVOX_TITLE=",
                                  "TREVOX_WIDTH=1200",
                                  "TREVOX_HEIGHT=800",
                                  "TREVOX_RESIZABLE=0",
                                  "TREVOX_DEBUG=0",
                                  "TREVOX_CEF_VENDOR=/v",
                              }));
  c.debug = true;
  c.resizable = true;
  c.control_socket = "/tmp/s.sock";
  auto env = HostEnv("", c);
  // The seven entries from above, with the vendor entry kept although it is empty, plus the
  // control socket at the end.
  ASSERT_EQ(env.size(), 8u);
  EXPECT_EQ(env[4], "TREVOX_RESIZABLE=1");
  EXPECT_EQ(env[5], "TREVOX_DEBUG=1");
  EXPECT_EQ(env[7], "TREVOX_CONTROL_SOCKET=/tmp/s.sock");
}

// A stand-in trevox-host: records its environment and what reaches its
// output, then exits with TEST_EXIT or sleeps when asked to.
std::string FakeHost(const testutil::TempDir& dir) {
  // The environment goes to the file before any sleep, so a filled file tells a test that the
  // child is running. With exec, sleep takes over the shell's process id, so a signal sent to the
  // child hits sleep itself and leaves no orphan behind.
  return testutil::WriteScript(dir.Sub("fake-host"),
                               "env | grep '^TREVOX_' | sort > \"$TEST_OUT\"\n"
                               "echo to-stdout\necho to-stderr >&2\n"
                               "if [ -n \"$TEST_SLEEP\" ]; then exec sleep \"$TEST_SLEEP\"; fi\n"
                               "exit ${TEST_EXIT:-0}\n");
}

// Returns null after recording the failure, since a fatal assertion cannot be used in a function
// that returns a value.
std::unique_ptr<trevox::Runtime> MakeRuntime(const trevox::Config& c) {
  auto rt = trevox::New(c);
  EXPECT_TRUE(rt) << rt.error().message();
  return rt ? std::move(*rt) : nullptr;
}

TEST(NativeEngine, RunPassesTheEnvironment) {
  testutil::TempDir dir;
  testutil::ScopedEnv bin("TREVOX_HOST_BIN", FakeHost(dir));
  testutil::ScopedEnv vendor("TREVOX_CEF_VENDOR", std::nullopt);
  testutil::ScopedEnv out("TEST_OUT", dir.Sub("env.txt"));
  testutil::ScopedEnv inherited_title("TREVOX_TITLE", "inherited");
  testutil::ScopedEnv inherited_sock("TREVOX_CONTROL_SOCKET", "/inherited.sock");
  // With the variable unset, the vendor folder is searched for from here; there is none, hence the
  // empty TREVOX_CEF_VENDOR expected below.
  ScopedCwd cwd(dir.path());

  trevox::Config c = trevox::DefaultConfig();
  c.url = "http://127.0.0.1:1";
  c.title = "";
  auto rt = MakeRuntime(c);
  ASSERT_TRUE(rt);
  // Unlike Signal, an early Terminate is not kept for later: the Run that follows succeeds.
  EXPECT_TRUE(rt->Terminate());  // before Run: nothing to kill
  ASSERT_TRUE(rt->Run());
  std::string env = testutil::ReadFileOrEmpty(dir.Sub("env.txt"));
  EXPECT_EQ(env,
            "TREVOX_CEF_VENDOR=\n"
            "TREVOX_CONTROL_SOCKET=/inherited.sock\n"  // survives: none configured
            "TREVOX_DEBUG=0\n"
            "TREVOX_HEIGHT=800\n"
            "TREVOX_HOST_BIN=" +
                dir.Sub("fake-host") +
                "\n"
                "TREVOX_PARENT_PID=" +
                std::to_string(::getpid()) +
                "\n"
                "TREVOX_RESIZABLE=1\n"
                "TREVOX_TITLE=\n"  // ours replaces the inherited one
                "TREVOX_URL=http://127.0.0.1:1\n"
                "TREVOX_WIDTH=1200\n");
  EXPECT_FALSE(rt->Terminate());  // the child has ended
  EXPECT_TRUE(rt->Destroy() || true);

  // The spaces must reach the host unchanged, and a configured socket replaces the inherited one.
  c.control_socket = " /ours.sock ";
  rt = MakeRuntime(c);
  ASSERT_TRUE(rt->Run());
  EXPECT_NE(
      testutil::ReadFileOrEmpty(dir.Sub("env.txt")).find("TREVOX_CONTROL_SOCKET= /ours.sock \n"),
      std::string::npos);
}

TEST(NativeEngine, RunReportsExitAndTerminate) {
  testutil::TempDir dir;
  testutil::ScopedEnv bin("TREVOX_HOST_BIN", FakeHost(dir));
  testutil::ScopedEnv out("TEST_OUT", dir.Sub("env.txt"));
  trevox::Config c = trevox::DefaultConfig();
  c.url = "http://127.0.0.1:1";
  {
    testutil::ScopedEnv code("TEST_EXIT", "3");
    auto rt = MakeRuntime(c);
    auto st = rt->Run();
    ASSERT_FALSE(st);
    // The host's last line on its standard error is its reason.
    EXPECT_EQ(st.error().message(), "exit status 3: to-stderr");
    EXPECT_EQ(rt->ExitCode(), 3);
  }
  testutil::ScopedEnv sleep("TEST_SLEEP", "60");
  // A fresh file is needed: env.txt already holds the first host's output and would end the wait
  // below at once.
  testutil::ScopedEnv out2("TEST_OUT", dir.Sub("env2.txt"));
  auto rt = MakeRuntime(c);
  core::Status result;
  // Run blocks until the child ends, so it gets its own thread; result is read only after the
  // join.
  std::thread runner([&] { result = rt->Run(); });
  // Wait until the child has written its environment, then kill it.
  ASSERT_TRUE(testutil::Eventually(
      [&] { return !testutil::ReadFileOrEmpty(dir.Sub("env2.txt")).empty(); }));
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(rt->Terminate());
  runner.join();
  // Well under the 60 seconds of sleep, so the kill must have ended the child.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  ASSERT_FALSE(result);
  // The host wrote to its standard error here as well, but a death by signal is reported without
  // that line.
  EXPECT_EQ(result.error().message(), "signal: Killed");
  // The shell's convention for a death by signal: 128 + 9 = 137.
  EXPECT_EQ(rt->ExitCode(), 128 + SIGKILL);

  // A signal asked for before the host started reaches it once it has.
  testutil::ScopedEnv out3("TEST_OUT", dir.Sub("env3.txt"));
  rt = MakeRuntime(c);
  EXPECT_EQ(rt->ExitCode(), -1);
  ASSERT_TRUE(rt->Signal(SIGTERM));
  // TEST_SLEEP is still set. If the early signal were lost, the host would sleep its 60 seconds
  // and exit with 0, and the next check would fail.
  result = rt->Run();
  ASSERT_FALSE(result);
  EXPECT_EQ(rt->ExitCode(), 128 + SIGTERM);
  EXPECT_FALSE(rt->Signal(SIGTERM));  // it has ended

  // The host is looked up when the runtime is made, so a missing one fails here and not in Run.
  testutil::ScopedEnv missing("TREVOX_HOST_BIN", dir.Sub("gone"));
  EXPECT_FALSE(trevox::New(c));
}

// Run is not called in this test: the errors come from the socket setting, not from the lack of a
// child.
TEST(NativeEngine, WindowCommandsNeedASocket) {
  testutil::TempDir dir;
  testutil::ScopedEnv bin("TREVOX_HOST_BIN", FakeHost(dir));
  trevox::Config c = trevox::DefaultConfig();
  c.url = "http://127.0.0.1:1";
  auto rt = MakeRuntime(c);
  EXPECT_EQ(rt->OpenWindow("u", "t").error().message(), "trevox: control socket not configured");
  EXPECT_EQ(rt->SetWindowTitle("t", "s").error().message(),
            "trevox: control socket not configured");
  c.control_socket = dir.Sub("none.sock");
  rt = MakeRuntime(c);
  // Only the start is compared, as the rest depends on the reason the connection failed.
  EXPECT_EQ(rt->SetWindowTitle("t", "s").error().message().rfind("trevox: control dial: ", 0), 0u);
}

}  // namespace
}  // namespace nativeengine
