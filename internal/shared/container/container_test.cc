#include "internal/shared/container/container.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "internal/shared/core/files.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/testutil/testutil.h"

namespace container {
namespace {

using namespace std::chrono_literals;

// A tool double: runs `body` with a sane PATH of its own, since the test
// PATH holds only the doubles.
std::string Tool(const testutil::TempDir& dir, const std::string& name, const std::string& body) {
  return testutil::WriteScript(dir.Sub("bin/" + name), "PATH=/usr/bin:/bin\n" + body);
}

TEST(ContainerTest, DetectPrefersPodman) {
  testutil::TempDir dir;
  dir.Mkdir("bin");
  testutil::ScopedEnv path("PATH", dir.Sub("bin"));

  auto none = Detect();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no container runtime found (install Docker or Podman)");

  Tool(dir, "docker", "exit 0");
  auto docker = Detect();
  ASSERT_TRUE(docker);
  EXPECT_EQ(docker->name, "docker");
  EXPECT_EQ(docker->path, dir.Sub("bin/docker"));

  Tool(dir, "podman", "exit 0");
  auto podman = Detect();
  ASSERT_TRUE(podman);
  EXPECT_EQ(podman->name, "podman");
  EXPECT_EQ(podman->path, dir.Sub("bin/podman"));
}

// However much a run writes, each stream keeps its last kMaxOutput bytes
// after a marker, and the error ends as the output did.
TEST(ContainerTest, RunKeepsABoundedTail) {
  testutil::TempDir dir;
  Tool(dir, "podman",
       "head -c 5000000 /dev/zero | tr '\\000' x; echo; echo done\n"
       "head -c 2000000 /dev/zero | tr '\\000' y >&2; echo >&2; echo 'failed: cause' >&2; exit 1");
  testutil::ScopedEnv path("PATH", dir.Sub("bin"));
  auto rt = Detect();
  ASSERT_TRUE(rt);
  CommandResult out;
  auto st = container::Run(core::Context::Background(), *rt, {"build", "."}, out);
  ASSERT_FALSE(st);
  EXPECT_EQ(out.stdout_text.size(), kCutMarker.size() + kMaxOutput);
  EXPECT_TRUE(out.stdout_text.starts_with(kCutMarker));
  EXPECT_TRUE(out.stdout_text.ends_with("x\ndone\n"));
  EXPECT_EQ(out.stderr_text.size(), kCutMarker.size() + kMaxOutput);
  EXPECT_TRUE(st.error().message().ends_with("y\nfailed: cause"));
  EXPECT_LT(st.error().message().size(), kMaxOutput + 100);
}

TEST(ContainerTest, RunOutcomes) {
  testutil::TempDir dir;
  struct Case {
    std::string name, body;
    std::vector<std::string> args;
    std::string want_error;  // "" for success
    std::string want_stdout;
  } cases[] = {
      {"ok",
       R"(printf '  out %s\n' "$*"; printf 'warn\n' >&2)",
       {"inspect", "-f", "{{.State}}"},
       "",
       "  out inspect -f {{.State}}\n"},
      {"stdout only",
       "printf '\\n  step 3 failed  \\n'; exit 1",
       {"build", "-t", "img:1"},
       "docker build -t img:1: step 3 failed",
       "\n  step 3 failed  \n"},
      {"stderr first",
       "echo out; echo ' bad flag ' >&2; exit 2",
       {"run", "-d"},
       "docker run -d: bad flag",
       "out\n"},
      {"silent", "exit 3", {"stop", "c"}, "docker stop c: exit status 3", ""},
      {"secret",
       "echo \"refused $*\" >&2; exit 1",
       {"run", "-e", "API_TOKEN=s3cret", "img"},
       "docker run -e API_TOKEN=•••• img: refused run -e API_TOKEN=•••• img",
       ""},
  };
  for (const auto& c : cases) {
    Runtime rt{"docker", Tool(dir, c.name == "ok" ? "ok" : "t", c.body)};
    CommandResult out;
    RunOptions opts;
    opts.redact = {"s3cret", "  "};
    auto st = container::Run(core::Context::Background(), rt, c.args, out, opts);
    if (c.want_error.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().message(), c.want_error) << c.name;
    }
    EXPECT_EQ(out.stdout_text, c.want_stdout) << c.name;
    if (c.name == "ok") EXPECT_EQ(out.stderr_text, "warn\n");
  }
}

TEST(ContainerTest, RunLimits) {
  testutil::TempDir dir;
  CommandResult out;
  auto empty = container::Run(core::Context::Background(), Runtime{"podman", ""}, {"ps"}, out);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "container runtime path is empty");

  // The tool says "started", then hangs. What it said before its limit is
  // kept; on a busy machine saying it can take longer than a short limit,
  // so the limit doubles until a run got that far.
  Runtime slow{"podman", Tool(dir, "slow", "echo started; exec sleep 300")};
  RunOptions opts;
  core::Status timed_out;
  for (opts.timeout = 300ms;; opts.timeout *= 2) {
    timed_out = container::Run(core::Context::Background(), slow, {"build", "."}, out, opts);
    if (!out.stdout_text.empty() || opts.timeout >= 60s) break;
  }
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().message(), "podman build . timed out");
  EXPECT_EQ(out.stdout_text, "started\n");

  // Cancelled by the caller: not a time-out.
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  cancel();
  auto cancelled = container::Run(ctx, slow, {"build", "."}, out);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message().rfind("podman build .: ", 0), 0u)
      << cancelled.error().message();
}

// The command name of a living process, as /proc shows it.
std::string CommandName(pid_t pid) {
  auto text = core::ReadFile("/proc/" + std::to_string(pid) + "/comm");
  return text ? std::string(core::TrimSpace(*text)) : "";
}

TEST(ContainerTest, AStartedContainerIsTheToolsEveryOtherStepIsOwned) {
  testutil::TempDir dir;
  // Like podman's container monitor: each step leaves a process in a
  // session of its own, which writes its pid to "<step>.pid".
  Runtime rt{"podman",
             Tool(dir, "podman",
                  "setsid sh -c 'echo $$ > \"$1.tmp\"; mv \"$1.tmp\" \"$1\"; exec sleep 600' "
                  "monitor \"" +
                      dir.path() + "/$1.pid\" </dev/null >/dev/null 2>&1 &\n")};
  struct Case {
    std::string step;
    bool owned;
  } cases[] = {{"run", false}, {"build", true}, {"stop", true}};
  std::vector<pid_t> left;
  for (const auto& c : cases) {
    CommandResult out;
    ASSERT_TRUE(container::Run(core::Context::Background(), rt, {c.step, "x"}, out)) << c.step;
    std::string pid_file = dir.Sub(c.step + ".pid");
    ASSERT_TRUE(testutil::Eventually([&] { return core::ReadFile(pid_file).has_value(); }))
        << c.step;
    pid_t pid = std::stoi(*core::ReadFile(pid_file));
    left.push_back(pid);
    // Owned: its owner adopted it and ends it with the server. The
    // container's monitor is left to the tool.
    EXPECT_EQ(CommandName(testutil::ParentOf(pid)) == "qd-owner", c.owned) << c.step;
  }
  for (pid_t pid : left) ::kill(pid, SIGKILL);
}

TEST(ContainerTest, FreePortCanBeBound) {
  auto port = FreePort();
  ASSERT_TRUE(port) << port.error().message();
  ASSERT_GT(*port, 0);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(*port));
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

}  // namespace
}  // namespace container
