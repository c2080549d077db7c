/*
 * Checks the control client against real Unix sockets in temporary folders. FakeHost plays the
 * host on a thread of its own: it takes one connection at a time, stores what it read and sends
 * the scripted reply, while the tests compare the stored lines and the client's error texts. The
 * cases cover reply parsing, escaping, refused input, failed dials, a listener owned by another
 * user and the environment variable. Each command waits for its reply, so the stored lines follow
 * the order of the calls.
 */
#include "packages/trevox/hostclient.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/shared/testutil/otheruser.h"
#include "internal/shared/testutil/testutil.h"

namespace trevox {
namespace {

// A control socket that records each line it reads and answers it with a
// scripted reply ("" closes the connection without one).
class FakeHost {
 public:
  FakeHost(std::string path, std::string reply) : path_(std::move(path)), reply_(std::move(reply)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    // Started last, once the socket is bound and listening. A client may dial as soon as the
    // constructor returns, because the backlog holds its connection until Loop accepts it.
    thread_ = std::thread([this] { Loop(); });
  }
  // Shutting the listener down wakes the accept that Loop is blocked in; it fails, Loop returns
  // and the join can finish. Without it the join could wait for ever.
  ~FakeHost() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::vector<std::string> lines() {
    // Loop appends from its own thread, so the caller gets a copy made under the lock.
    std::lock_guard l(mu_);
    return lines_;
  }

 private:
  void Loop() {
    while (true) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string got;
      char buf[512];
      while (got.find('\n') == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        // End of input or an error stops the reading, but what came so far is still stored, even
        // if it is empty.
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      {
        // Stored before the reply goes out and before the connection is closed, so a client that
        // has seen either one can rely on lines() holding its command.
        std::lock_guard l(mu_);
        lines_.push_back(got);
      }
      if (!reply_.empty()) (void)!::write(c, reply_.data(), reply_.size());
      ::close(c);
    }
  }
  std::string path_, reply_;
  int fd_ = -1;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST(HostClient, LinesAndReplies) {
  testutil::TempDir dir;
  struct Case {
    std::string reply;
    std::string want_err;  // "" for success
  } cases[] = {
      {"ok\n", ""},
      {"ok\r\n", ""},
      {"  ok \n", ""},
      {"ok\nextra\n", ""},  // one reply line is read
      {"OK\n", "trevox: control: OK"},
      {"no such window\n", "trevox: control: no such window"},
      {"", "trevox: control read: EOF"},
      {"ok", "trevox: control read: EOF"},  // no whole line
  };
  int i = 0;
  for (const auto& c : cases) {
    // Every case needs a fresh path, since bind fails on a name that exists and FakeHost does not
    // remove its socket file.
    std::string path = dir.Sub("s" + std::to_string(i++));
    FakeHost host(path, c.reply);
    HostClient client(path);
    auto st = client.SetWindowTitle("a|b", "Zorvak Tidewell");
    EXPECT_EQ(st ? "" : st.error().message(), c.want_err) << c.reply;
    ASSERT_EQ(host.lines().size(), 1u);
    // The bar in the title was turned into a slash, leaving the three bars that separate the
    // fields.
    EXPECT_EQ(host.lines()[0], "set-title|0|a/b|Zorvak Tidewell\n");
  }
}

TEST(HostClient, CommandLinesEscapeBars) {
  testutil::TempDir dir;
  FakeHost host(dir.Sub("sock"), "ok\n");
  auto client = NewHostClient(dir.Sub("sock"));
  ASSERT_TRUE(client->OpenWindow("http://127.0.0.1:8090/?a|b", "T|i|t"));
  ASSERT_TRUE(client->SetWindowTitle("Zorvak Tidewell", ""));
  ASSERT_TRUE(client->OpenWindow("", ""));
  auto lines = host.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "new-window|http://127.0.0.1:8090/?a/b|T/i/t\n");
  EXPECT_EQ(lines[1], "set-title|0|Zorvak Tidewell|\n");
  // Empty fields keep their bars, so the number of fields in a line does not depend on the values.
  EXPECT_EQ(lines[2], "new-window||\n");
  EXPECT_EQ(escapeField("||x|"), "//x/");
}

// A workspace folder named with a line break must not become a second
// command: every field keeps to its line.
TEST(HostClient, LineBreaksAndNULNeverLeaveTheirField) {
  testutil::TempDir dir;
  FakeHost host(dir.Sub("sock"), "ok\n");
  HostClient client(dir.Sub("sock"));
  // The title tries to smuggle in a second command: its newline becomes a space and its bars
  // become slashes, so one line arrives. The CR and LF in the subtitle become two spaces.
  ASSERT_TRUE(client.SetWindowTitle("notes\nnew-window|http://evil/|x", "sub\r\ntitle"));
  // The length 3 keeps the NUL and the "b" after it; built from the bare literal, the string would
  // end at "a".
  ASSERT_TRUE(client.SetWindowTitle(std::string("a\0b", 3), "s"));
  ASSERT_TRUE(client.OpenWindow("http://127.0.0.1:8090/", "T\nnew-window"));
  struct Refused {
    std::string url;
  } refused[] = {{"http://127.0.0.1:8090/\nnew-window|http://evil/"},
                 {"http://127.0.0.1:8090/\r"},
                 {std::string("http://a\0b", 10)}};
  for (const auto& r : refused) {
    auto st = client.OpenWindow(r.url, "T");
    ASSERT_FALSE(st) << r.url;
    EXPECT_EQ(st.error().message(), "trevox: the window address holds a line break or NUL");
  }
  // send is called directly here, past the escaping, to show that it refuses such lines by itself.
  EXPECT_FALSE(client.send("set-title|0|a\nb|"));
  EXPECT_FALSE(client.send(std::string("set-title|0|a\0b|", 16)));
  auto lines = host.lines();
  // Only the three accepted commands are expected. FakeHost would store an empty entry for a
  // connection that sent nothing, so a refused call must not even connect.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "set-title|0|notes new-window/http://evil//x|sub  title\n");
  EXPECT_EQ(lines[1], "set-title|0|a b|s\n");
  EXPECT_EQ(lines[2], "new-window|http://127.0.0.1:8090/|T new-window\n");
}

TEST(HostClient, NotConfiguredAndDialFailures) {
  testutil::TempDir dir;
  // Without a client there is no object to call a method on, so the free functions have to cope
  // with null; an empty path gives the same error.
  EXPECT_EQ(SetWindowTitle(nullptr, "t", "s").error().message(),
            "trevox: control socket not configured");
  EXPECT_EQ(OpenWindow(nullptr, "u", "t").error().message(),
            "trevox: control socket not configured");
  EXPECT_EQ(HostClient("").OpenWindow("u", "t").error().message(),
            "trevox: control socket not configured");

  std::string missing = dir.Sub("missing.sock");
  auto st = HostClient(missing).SetWindowTitle("t", "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "trevox: control dial: dial unix " + missing + ": connect: no such file or directory");

  // A regular file is not a socket.
  std::string file = dir.Write("plain", "x");
  st = HostClient(file).SetWindowTitle("t", "");
  ASSERT_FALSE(st);
  EXPECT_EQ(
      st.error().message().rfind("trevox: control dial: dial unix " + file + ": connect: ", 0), 0u)
      << st.error().message();
}

// Another local user listening first on the socket path (a shared folder)
// gets nothing: not the title, not a window address, and the client says
// why, once in the log and in every error.
TEST(HostClient, RefusesASocketOfAnotherUser) {
  testutil::TempDir dir;
  const std::string path = dir.Sub("ctl.sock");
  testutil::OtherUserSocket theirs(path);
  if (!theirs.ok()) GTEST_SKIP() << theirs.problem();
  HostClient client(path);
  // Captured across all three attempts, because the log line is expected once for this path and
  // user while the error comes back each time.
  testing::internal::CaptureStderr();
  auto title = client.SetWindowTitle("ws", "Zorvak Tidewell");
  auto window = client.OpenWindow("http://127.0.0.1:8090", "Zorvak Tidewell");
  auto dialled = client.dial();
  std::string log = testing::internal::GetCapturedStderr();
  const std::string why = fmt::format(
      "the control socket {} belongs to user id {}, not to this user ({}): refused, nothing was "
      "sent to it",
      path, theirs.uid(), ::geteuid());
  for (const auto* st : {&title, &window}) {
    ASSERT_FALSE(*st);
    EXPECT_EQ(st->error().message(), "trevox: control dial: " + why);
  }
  ASSERT_FALSE(dialled);
  EXPECT_EQ(dialled.error().message(), "trevox: control dial: " + why);
  const size_t said = log.find("trevox: " + why + " (keep it in a folder only you can write");
  EXPECT_NE(said, std::string::npos) << log;
  // The second search starts just past the first match, so any hit would be a repeated message.
  EXPECT_EQ(log.find(why, said + why.size()), std::string::npos) << "said more than once: " << log;
  EXPECT_EQ(theirs.Received(), "");
}

TEST(HostClient, ControlSocketFromEnv) {
  struct Case {
    std::optional<std::string> value;
    std::string want;
  } cases[] = {{std::nullopt, ""}, {"", ""}, {"   ", ""}, {" /tmp/x.sock \n", "/tmp/x.sock"}};
  // A missing, empty or blank value gives an empty path; otherwise only the white space around the
  // path is lost.
  for (const auto& c : cases) {
    testutil::ScopedEnv env("TREVOX_CONTROL_SOCKET", c.value);
    EXPECT_EQ(ControlSocketFromEnv(), c.want);
  }
}

}  // namespace
}  // namespace trevox
