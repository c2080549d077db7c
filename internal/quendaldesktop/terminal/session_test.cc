/*
 * Drives terminal sessions end to end: a test server upgrades a request to a WebSocket, starts a
 * shell with NewSession and stays in Attach, while the test types command lines as binary messages
 * and reads what the shell prints. Environment and size are fixture fields that the route reads
 * when a connection arrives, so a test sets them before Connect. The route passes the outcome of
 * Attach back through a promise, which lets a test wait for the end of the session before it looks
 * at the processes. Resize parsing, start failures, Close and the choice of shell are checked by
 * direct calls.
 */
#include "internal/quendaldesktop/terminal/session.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include "internal/shared/core/strings.h"
#include "internal/shared/httpserver/router.h"
#include "internal/shared/httptest/httptest.h"
#include "internal/shared/httptest/wsclient.h"
#include "internal/shared/testutil/testutil.h"
#include "internal/shared/websocket/websocket.h"

namespace terminal {
namespace {

using namespace std::chrono_literals;

// The number after "<name>=" in shell output.
pid_t PidAfter(const std::string& out, const std::string& name) {
  // The first match counts, and atoi stops at the first character that is no digit: in "shpid=412
  // bgpid=97 xx", "bgpid" gives 97. A missing name gives -1, which fails the callers' checks for a
  // live process.
  size_t at = out.find(name + "=");
  if (at == std::string::npos) return -1;
  return static_cast<pid_t>(std::atoi(out.c_str() + at + name.size() + 1));
}

// Resolves links so the result can be compared with `pwd -P`, which prints the physical path even
// when the temp folder is reached through a link. A path that cannot be resolved comes back
// unchanged.
std::string RealPath(const std::string& p) {
  char buf[PATH_MAX];
  return ::realpath(p.c_str(), buf) ? buf : p;
}

// A server whose /ws route ties a new Session to each connection, as the
// application's route does, and reports what Attach returned.
class TerminalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ws_ = dir_.Mkdir("ws");
    home_ = dir_.Mkdir("home");
    httpserver::Router r = httpserver::NewRouter();
    r.Get("/ws", [this](httpserver::ResponseWriter& w, httpserver::Request& req) {
      auto conn = websocket::Upgrader{}.Upgrade(w, req);
      if (!conn) return;
      auto session = NewSession(ws_, extra_env_, cols_, rows_);
      if (!session) {
        (void)(*conn)->WriteMessage(websocket::kTextMessage, session.error().message());
        (void)(*conn)->Close();
        return;
      }
      auto [ctx, cancel] = core::WithCancel(req.ctx());
      {
        // Published before Attach blocks, so that a test can end the context while the session
        // runs. The lock is needed because the test's thread reads the field.
        std::lock_guard lock(mu_);
        cancel_ = cancel;
      }
      auto st = (*session)->Attach(ctx, **conn);
      cancel();
      // An empty string stands for success. A promise takes one value only, so a test that
      // connects again must first put a new promise here.
      attach_result_.set_value(st ? "" : st.error().message());
    });
    srv_ = std::make_unique<httptest::Server>(r);
  }

  httptest::WSClient Connect() {
    auto c = httptest::WSClient::Connect(srv_->port(), "/ws");
    EXPECT_TRUE(c) << c.error().message();
    return std::move(*c);
  }

  // Types a line and waits for `needle` in the output.
  std::string Run(httptest::WSClient& c, const std::string& line, const std::string& needle) {
    EXPECT_TRUE(c.SendBinary(line + "\n"));
    auto out = c.ReadOutputUntil(needle);
    EXPECT_TRUE(out) << out.error().message();
    return out ? *out : "";
  }

  // Waits for the route to leave Attach and gives its error text, or "" for success. The future
  // can be taken once per promise, so call this once per connection.
  std::string AttachResult() {
    auto f = attach_result_.get_future();
    EXPECT_EQ(f.wait_for(120s), std::future_status::ready);
    return f.get();
  }

  testutil::TempDir dir_;
  std::string ws_, home_;
  // Fixes the shell for the whole fixture, so results don't depend on the login shell of whoever
  // runs the tests.
  testutil::ScopedEnv shell_{"SHELL", "/bin/sh"};
  std::vector<std::string> extra_env_;
  // Zero leaves the size to the session; the resize test then sees 24 rows and 80 columns.
  uint16_t cols_ = 0, rows_ = 0;
  std::mutex mu_;
  core::CancelFunc cancel_;
  std::promise<std::string> attach_result_;
  // Declared last so that it is destroyed first, while the fields its route uses still exist.
  std::unique_ptr<httptest::Server> srv_;
};

TEST_F(TerminalTest, ShellRunsInTheWorkspaceWithItsEnvironment) {
  // Two rules in one list: of the duplicate QD_TERM_VAR entries the later one wins, and the
  // session's own TERM beats the "dumb" given here. HOME is an empty folder, which keeps a user's
  // profile files out of the login shell.
  extra_env_ = {"HOME=" + home_, "TERM=dumb", "QD_TERM_VAR=first", "QD_TERM_VAR=from-workspace"};
  auto c = Connect();
  // The quotes keep the typed line (echoed by the terminal) from matching.
  std::string out = Run(c, R"(echo "mark""er v=$QD_TERM_VAR t=$TERM d=$(pwd -P) end")", "end\r\n");
  EXPECT_TRUE(core::Contains(
      out, "marker v=from-workspace t=xterm-256color d=" + RealPath(ws_) + " end\r\n"))
      << out;
  // A login shell.
  out = Run(c, R"(echo "sh""pid=$$ x""x")", "xx\r\n");
  pid_t shell = PidAfter(out, "shpid");
  ASSERT_GT(shell, 0) << out;
  // The kernel separates arguments with NUL bytes, so the length is spelled out: 8 bytes for
  // "/bin/sh" and its NUL plus 3 for "-l" and its NUL make 11.
  EXPECT_EQ(testutil::ReadFileOrEmpty("/proc/" + std::to_string(shell) + "/cmdline"),
            std::string("/bin/sh\0-l\0", 11));
}

TEST_F(TerminalTest, ResizeReachesTheTerminalAndBadMessagesAreIgnored) {
  extra_env_ = {"HOME=" + home_};
  auto c = Connect();
  // stty prints rows before columns, so cols 120 and rows 40 show up below as "40 120".
  Run(c, R"sh(echo "si""ze=$(stty size)")sh", "size=24 80\r\n");

  ASSERT_TRUE(c.SendText(R"({"type":"resize","cols":120,"rows":40})"));
  // Sent after the valid resize and before the second stty: had one of them been applied or ended
  // the session, "40 120" would not appear. 70000 doesn't fit the 16-bit size.
  for (const char* ignored :
       {R"({"type":"resize","cols":100,"rows":0})", R"({"type":"scroll","cols":100,"rows":30})",
        R"({"type":"resize","cols":70000,"rows":30})", "not json", ""}) {
    ASSERT_TRUE(c.SendText(ignored));
  }
  Run(c, R"sh(echo "si""ze=$(stty size)")sh", "size=40 120\r\n");
}

TEST_F(TerminalTest, ParseResizeCases) {
  struct Case {
    std::string text;
    bool ok;
    uint16_t cols = 0, rows = 0;
  };
  // Key names match in any letter case, but the value "resize" must match exactly. Both sizes must
  // be present as whole numbers from 1 to 65535, and unknown keys are ignored.
  const Case cases[] = {
      {R"({"type":"resize","cols":120,"rows":40})", true, 120, 40},
      {R"({"Type":"resize","COLS":1,"rows":65535})", true, 1, 65535},
      {R"({"type":"resize","cols":120,"rows":40,"extra":true})", true, 120, 40},
      {R"({"type":"resize","cols":0,"rows":40})", false},
      {R"({"type":"resize","cols":120})", false},
      {R"({"type":"Resize","cols":120,"rows":40})", false},
      {R"({"type":"resize","cols":65536,"rows":40})", false},
      {R"({"type":"resize","cols":-1,"rows":40})", false},
      {R"({"type":"resize","cols":1.5,"rows":40})", false},
      {R"({"type":"resize","cols":"80","rows":40})", false},
      {R"([1,2])", false},
      {"resize", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ParseResize(c.text);
    ASSERT_EQ(r.has_value(), c.ok);
    if (r) {
      EXPECT_EQ(r->type, "resize");
      EXPECT_EQ(r->cols, c.cols);
      EXPECT_EQ(r->rows, c.rows);
    }
  }
}

TEST_F(TerminalTest, LargeOutputArrivesInBoundedMessages) {
  extra_env_ = {"HOME=" + home_};
  auto c = Connect();
  ASSERT_TRUE(c.SendBinary("head -c 100000 /dev/zero | tr '\\0' Q; echo; echo \"big\"\"-done\"\n"));
  size_t q = 0, largest = 0;
  std::string tail;
  while (!core::Contains(tail, "big-done")) {
    auto f = c.Read();
    ASSERT_TRUE(f) << f.error().message();
    ASSERT_EQ(f->opcode, websocket::kBinaryMessage);
    largest = std::max(largest, f->payload.size());
    // The echoed command line holds a Q of its own, so the total may exceed 100000; the check
    // below is therefore a lower bound.
    q += static_cast<size_t>(std::count(f->payload.begin(), f->payload.end(), 'Q'));
    tail += f->payload;
    // Keeping the last 64 bytes is enough to find the 8-byte marker even when it is split between
    // two messages.
    if (tail.size() > 64) tail.erase(0, tail.size() - 64);
  }
  EXPECT_LE(largest, kOutputChunk);
  EXPECT_GE(q, 100000u);
}

TEST_F(TerminalTest, ExitSendsTheLastOutputThenACloseFrame) {
  extra_env_ = {"HOME=" + home_};
  auto c = Connect();
  // The background job keeps the terminal open after the shell is gone.
  std::string out = Run(c, R"(sleep 1000 & echo "sh""pid=$$ bg""pid=$! x""x")", "xx\r\n");
  const testutil::KnownProcess shell = testutil::Know(PidAfter(out, "shpid"));
  const testutil::KnownProcess bg = testutil::Know(PidAfter(out, "bgpid"));
  ASSERT_TRUE(testutil::ProcessAlive(shell)) << out;
  ASSERT_TRUE(testutil::ProcessAlive(bg)) << out;
  ASSERT_TRUE(c.SendBinary("echo \"bye\"\"-now\"; exit\n"));
  std::string rest;
  // Reads message by message to prove the order: output comes first, and the close frame, with no
  // payload, ends it.
  for (;;) {
    auto f = c.Read();
    ASSERT_TRUE(f) << f.error().message() << " after " << rest;
    if (f->opcode == websocket::kCloseMessage) {
      EXPECT_EQ(f->payload, "");
      break;
    }
    ASSERT_EQ(f->opcode, websocket::kBinaryMessage);
    rest += f->payload;
  }
  EXPECT_TRUE(core::Contains(rest, "bye-now\r\n")) << rest;
  EXPECT_TRUE(c.WaitClosed());
  EXPECT_EQ(AttachResult(), "");
  // The shell must be gone by the time Attach returns, so it is checked at once; the background
  // job may take a moment longer.
  EXPECT_FALSE(testutil::ProcessAlive(shell));
  EXPECT_TRUE(testutil::Eventually([&] { return !testutil::ProcessAlive(bg); }));
}

TEST_F(TerminalTest, ClosingTheConnectionEndsTheShellAndItsJobs) {
  struct Case {
    std::string name;
    bool close_frame;               // else the socket is simply dropped
    std::vector<std::string> want;  // any one of them
  };
  // A dropped connection ends the session through whichever direction
  // notices first: the read finds the end of the stream (or a reset, when
  // the client left output unread), or a write of the shell's output finds
  // the socket gone. Either is the same end of the connection.
  const Case cases[] = {{"close frame", true, {"websocket: close sent"}},
                        {"dropped connection",
                         false,
                         {"EOF", "read: Connection reset by peer", "write: Broken pipe",
                          "write: Connection reset by peer"}}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The previous round used up the promise.
    attach_result_ = {};
    extra_env_ = {"HOME=" + home_};
    auto c = Connect();
    std::string out = Run(c, "sleep 1000 & echo \"bg\"\"pid=$! sh\"\"pid=$$ x\"\"x\"", "xx\r\n");
    const testutil::KnownProcess bg = testutil::Know(PidAfter(out, "bgpid"));
    const testutil::KnownProcess shell = testutil::Know(PidAfter(out, "shpid"));
    ASSERT_TRUE(testutil::ProcessAlive(bg)) << out;
    ASSERT_TRUE(testutil::ProcessAlive(shell)) << out;
    if (tc.close_frame) {
      ASSERT_TRUE(c.Send(websocket::kCloseMessage, ""));
      EXPECT_TRUE(c.WaitClosed());
    } else {
      c.Drop();
    }
    std::string result = AttachResult();
    EXPECT_NE(std::ranges::find(tc.want, result), tc.want.end()) << result;
    EXPECT_FALSE(testutil::ProcessAlive(shell));
    EXPECT_TRUE(testutil::Eventually([&] { return !testutil::ProcessAlive(bg); }));
  }
}

TEST_F(TerminalTest, EndOfTheContextEndsTheSession) {
  extra_env_ = {"HOME=" + home_};
  auto c = Connect();
  std::string out = Run(c, "echo \"sh\"\"pid=$$ x\"\"x\"", "xx\r\n");
  const testutil::KnownProcess shell = testutil::Know(PidAfter(out, "shpid"));
  ASSERT_TRUE(testutil::ProcessAlive(shell)) << out;
  {
    // The output read above shows that the session is running, so the route has already stored the
    // function.
    std::lock_guard lock(mu_);
    cancel_();
  }
  EXPECT_EQ(AttachResult(), "context canceled");
  EXPECT_FALSE(testutil::ProcessAlive(shell));
  // Output such as a prompt may still be queued ahead of the close frame.
  auto f = c.Read();
  while (f && f->opcode == websocket::kBinaryMessage) f = c.Read();
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->opcode, websocket::kCloseMessage);
  EXPECT_TRUE(c.WaitClosed());
}

TEST_F(TerminalTest, StartFailures) {
  EXPECT_EQ(NewSession("", {}, 0, 0).error().message(), "workspace is required");
  // Replaces the fixture's SHELL until the test ends; the workspace is valid here, so the error
  // comes from starting the shell.
  testutil::ScopedEnv missing("SHELL", "/nonexistent/shell");
  EXPECT_EQ(NewSession(ws_, {}, 0, 0).error().message(),
            "fork/exec /nonexistent/shell: no such file or directory");
}

TEST_F(TerminalTest, CloseIsIdempotentAndSafeWithoutAttach) {
  auto s = NewSession(ws_, {"HOME=" + home_}, 0, 0);
  ASSERT_TRUE(s) << s.error().message();
  const testutil::KnownProcess shell = testutil::Know((*s)->pid());
  ASSERT_TRUE(testutil::ProcessAlive(shell));
  // Two threads close the same session at once, then it is closed again and finally destroyed;
  // each step has to cope with a session that is already closed.
  std::thread other([&] { (*s)->Close(); });
  (*s)->Close();
  other.join();
  (*s)->Close();
  EXPECT_FALSE(testutil::ProcessAlive(shell));
  s->reset();
}

TEST(DefaultShellTest, Choice) {
  // Built from the least to the most preferred: /bin/sh, then bash if it can be run, then the
  // user's passwd entry if that can be run.
  std::string fallback = "/bin/sh";
  if (::access("/bin/bash", X_OK) == 0) fallback = "/bin/bash";
  if (struct passwd* pw = ::getpwuid(::getuid());
      pw && pw->pw_shell && *pw->pw_shell && ::access(pw->pw_shell, X_OK) == 0) {
    fallback = pw->pw_shell;
  }
  struct Case {
    std::optional<std::string> shell;
    std::string want;
  };
  // A non-empty SHELL is expected back as it stands, whether or not that program is installed; an
  // empty one counts as unset.
  const Case cases[] = {
      {"/usr/bin/fish", "/usr/bin/fish"}, {"", fallback}, {std::nullopt, fallback}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shell.value_or("(unset)"));
    testutil::ScopedEnv env("SHELL", c.shell);
    EXPECT_EQ(DefaultShell(), c.want);
  }
}

}  // namespace
}  // namespace terminal
