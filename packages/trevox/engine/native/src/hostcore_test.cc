/*
 * Tests the host without opening a window: settings read from the environment, report and cold
 * start lines, the navigation rule and its error page, the command parser, and the control server
 * over real Unix sockets. In the server fixture a line travels from a client's socket through the
 * server's callback to FakeUI, whose thread hands it to ExecuteCommand, which calls Recorder,
 * where the test thread waits for it. Replies on the socket and the commands carried out are
 * therefore checked separately. The start tests cover which files at the socket path are replaced
 * and which stay.
 */
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "internal/shared/core/files.h"
#include "internal/shared/testutil/otheruser.h"
#include "internal/shared/testutil/testutil.h"
#include "packages/trevox/engine/native/src/control_server.h"
#include "packages/trevox/engine/native/src/host_config.h"
#include "packages/trevox/engine/native/src/navigation.h"
#include "packages/trevox/hostclient.h"

namespace trevoxhost {
namespace {

using namespace std::chrono_literals;

TEST(HostConfig, FromEnvironment) {
  const char* vars[] = {
      "TREVOX_URL",   "TREVOX_TITLE",  "TREVOX_CEF_VENDOR", "TREVOX_CONTROL_SOCKET",
      "TREVOX_WIDTH", "TREVOX_HEIGHT", "TREVOX_DEBUG",      "TREVOX_RESIZABLE"};
  // The guards sit in a vector so that they last for the whole test; the defaults below and every
  // table case then start from an environment without these variables.
  std::vector<std::unique_ptr<testutil::ScopedEnv>> clear;
  for (const char* v : vars)
    clear.push_back(std::make_unique<testutil::ScopedEnv>(v, std::nullopt));

  TrevoxConfig d = LoadConfigFromEnv();
  EXPECT_EQ(d.url, "http://127.0.0.1:8199");
  EXPECT_EQ(d.title, "Zorvak App");
  EXPECT_EQ(d.width, 1200);
  EXPECT_EQ(d.height, 800);
  EXPECT_FALSE(d.debug);
  EXPECT_TRUE(d.resizable);
  EXPECT_EQ(d.control_socket, "");

  // Each case sets one variable and checks one field. Sizes take the leading number, so "900px"
  // gives 900, while text without digits, zero and negative numbers fall back to the default.
  // Debug is off for an empty value, "0", "false" and "FALSE", but "False" and "no" turn it on.
  // Titles and paths keep their spaces.
  struct Case {
    const char* var;
    std::string value;
    std::function<void(const TrevoxConfig&)> check;
  } cases[] = {
      {"TREVOX_WIDTH", "900px", [](auto& c) { EXPECT_EQ(c.width, 900); }},
      {"TREVOX_WIDTH", " 640", [](auto& c) { EXPECT_EQ(c.width, 640); }},
      {"TREVOX_WIDTH", "px", [](auto& c) { EXPECT_EQ(c.width, 1200); }},
      {"TREVOX_WIDTH", "0", [](auto& c) { EXPECT_EQ(c.width, 1200); }},
      {"TREVOX_HEIGHT", "-5", [](auto& c) { EXPECT_EQ(c.height, 800); }},
      {"TREVOX_HEIGHT", "600", [](auto& c) { EXPECT_EQ(c.height, 600); }},
      {"TREVOX_DEBUG", "False", [](auto& c) { EXPECT_TRUE(c.debug); }},
      {"TREVOX_DEBUG", "no", [](auto& c) { EXPECT_TRUE(c.debug); }},
      {"TREVOX_DEBUG", "1", [](auto& c) { EXPECT_TRUE(c.debug); }},
      {"TREVOX_DEBUG", "false", [](auto& c) { EXPECT_FALSE(c.debug); }},
      {"TREVOX_DEBUG", "FALSE", [](auto& c) { EXPECT_FALSE(c.debug); }},
      {"TREVOX_DEBUG", "0", [](auto& c) { EXPECT_FALSE(c.debug); }},
      {"TREVOX_DEBUG", "", [](auto& c) { EXPECT_FALSE(c.debug); }},
      {"TREVOX_RESIZABLE", "0", [](auto& c) { EXPECT_FALSE(c.resizable); }},
      {"TREVOX_RESIZABLE", "1", [](auto& c) { EXPECT_TRUE(c.resizable); }},
      {"TREVOX_TITLE", "", [](auto& c) { EXPECT_EQ(c.title, "Zorvak App"); }},
      {"TREVOX_TITLE", "  spaced  ", [](auto& c) { EXPECT_EQ(c.title, "  spaced  "); }},
      {"TREVOX_URL", "http://x:1/", [](auto& c) { EXPECT_EQ(c.url, "http://x:1/"); }},
      {"TREVOX_CONTROL_SOCKET", "/tmp/s.sock ",
       [](auto& c) { EXPECT_EQ(c.control_socket, "/tmp/s.sock "); }},
  };
  for (const auto& c : cases) {
    // Declared inside the loop so that the setting ends with its case and cannot leak into the
    // next one.
    testutil::ScopedEnv env(c.var, c.value);
    // The checks are lambdas in the table, so the trace is what names the variable and value when
    // one fails.
    SCOPED_TRACE(std::string(c.var) + "=" + c.value);
    c.check(LoadConfigFromEnv());
  }
}

TEST(HostConfig, ReportAndColdStart) {
  TrevoxConfig c;
  // An empty binary path is reported as "(unknown)", and without a vendor directory the vendor
  // line is left out altogether.
  EXPECT_EQ(EngineReport(c, "2.50.6", ""),
            "engine: native+webkitgtk\n"
            "webkitgtk version: 2.50.6\n"
            "trevox binary: (unknown)\n"
            "trevox url: http://127.0.0.1:8199\n"
            "trevox title: Zorvak App\n"
            "trevox size: 1200x800\n");
  c.cef_vendor = "/v";
  std::string r = EngineReport(c, "2.50.6", "/bin/trevox-host");
  // Searching for three neighbouring lines as one string checks their order too: the vendor line
  // belongs between the binary and the URL.
  EXPECT_NE(r.find("trevox binary: /bin/trevox-host\ncef vendor: /v\ntrevox url: "),
            std::string::npos);
  EXPECT_FALSE(core::ExecutablePath().empty());

  // The timer's state is kept between calls, so it is reset first to get the "timer not started"
  // form whatever ran earlier in the process.
  ColdStartResetForTest();
  EXPECT_EQ(ColdStartLine("host-ready"), "trevox cold start: host-ready (timer not started)\n");
  ColdStartMarkProcessBegin();
  EXPECT_TRUE(
      RE2::FullMatch(ColdStartLine("first-paint"), "trevox cold start: first-paint \\d+ ms\n"))
      << ColdStartLine("first-paint");
}

// The start URL's path plays no part: a start at /start still allows /other. Scheme and host
// compare without regard to case, while a different port, a missing port or a longer host name
// that merely begins the same is another origin.
TEST(Navigation, Filter) {
  const std::string local = "http://127.0.0.1:8090";
  const std::string remote = "https://app.example.com:8443/start";
  struct Case {
    std::string start, target;
    bool allowed;  // stays in the window
  } cases[] = {
      {local, "http://127.0.0.1:8090/settings?x#y", true},
      {local, "HTTP://127.0.0.1:8090", true},
      // Other origins, loopback ones included, go to the system browser.
      {local, "http://localhost:3000/x", false},
      {local, "https://127.0.0.1/", false},
      {local, "http://[::1]:9000/", false},
      {local, "http://LOCALHOST/", false},
      {local, "http://127.0.0.2/", false},
      {local, "file:///etc/passwd", false},
      {local, "about:blank", false},
      {local, "ws://127.0.0.1:8090/socket", false},
      {local, "data:text/html,hi", false},
      {local, "", false},
      {local, "not a url", false},
      {local, "http://", false},
      {remote, "https://APP.example.com:8443/other", true},
      {remote, "http://app.example.com:80/other", false},
      {remote, "https://evil.example.com/", false},
      {remote, "https://app.example.com.evil.net/", false},
      {"garbage", "http://app.example.com/", false},
      {"file:///x", "http://anything/", false},  // the start URL has no origin
  };
  for (const auto& c : cases) {
    // False covers both a target handed to the system browser and one refused outright; this
    // function does not tell them apart.
    EXPECT_EQ(IsAllowedNavigation(c.start, c.target), c.allowed) << c.start << " -> " << c.target;
  }
}

// The URL carries all five characters that HtmlEscape replaces, so an escape that is dropped or
// changed shows up in the exact comparison.
TEST(Navigation, ErrorPageEscapes) {
  EXPECT_EQ(
      ErrorPageHtml("http://x/?q=<script>alert('a')</script>&b=\"c\"", "Connection refused", -102),
      "<html><body bgcolor=\"white\"><h2>Failed to load URL "
      "http://x/?q=&lt;script&gt;alert(&#39;a&#39;)&lt;/script&gt;&amp;b=&#34;c&#34; with error "
      "Connection refused (-102).</h2><p>The program this window shows may have ended. Start it "
      "again, then reload this window (F5).</p></body></html>");
}

// One call made on WindowCommands. A new window has no id yet and is recorded with -1, which keeps
// it distinct from the 0 that a set-title with a missing or unusable id carries.
struct Recorded {
  std::string verb, a, b, c;
  int id = -1;
  bool operator==(const Recorded&) const = default;
};

// Stands in for the window manager behind ExecuteCommand. In the server tests the calls arrive on
// FakeUI's thread while the test thread waits, hence the lock around the list.
class Recorder : public WindowCommands {
 public:
  void OpenWindow(const std::string& url, const std::string& title) override {
    std::lock_guard l(mu);
    got.push_back({"new-window", url, title, "", -1});
    cv.notify_all();
  }
  void SetWindowTitle(int id, const std::string& title, const std::string& subtitle) override {
    std::lock_guard l(mu);
    got.push_back({"set-title", title, subtitle, "", id});
    cv.notify_all();
  }
  // Returns a copy of the list once it holds at least n calls. After 120 seconds it returns
  // whatever has arrived, so a lost command fails the caller's comparison instead of hanging the
  // test.
  std::vector<Recorded> Wait(size_t n) {
    std::unique_lock l(mu);
    cv.wait_for(l, 120s, [&] { return got.size() >= n; });
    return got;
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Recorded> got;
};

TEST(ControlProtocol, FieldsAndCommands) {
  // Empty fields are kept, also after a final bar: three bars make four fields.
  EXPECT_EQ(SplitFields("a||b|"), (std::vector<std::string>{"a", "", "b", ""}));
  EXPECT_EQ(SplitFields("x"), (std::vector<std::string>{"x"}));
  // Leading space, a plus sign and trailing letters are tolerated, so " 12abc" is 12. A negative
  // number or a field without digits becomes 0.
  struct IdCase {
    std::string field;
    int want;
  } ids[] = {{"3", 3}, {" 12abc", 12}, {"+7", 7}, {"-4", 0}, {"abc", 0}, {"", 0}};
  for (const auto& c : ids) EXPECT_EQ(ParseWindowId(c.field), c.want) << c.field;

  // Missing fields arrive as empty strings and surplus ones are dropped. Verbs must match whole
  // and in lower case; others cause no call. The case with a NUL byte gives its length, 23,
  // because a string built from the bare literal would stop at the NUL.
  struct Case {
    std::string line;
    std::vector<Recorded> want;
  } cases[] = {
      {"new-window", {{"new-window", "", "", "", -1}}},
      {"new-window|", {{"new-window", "", "", "", -1}}},
      {"new-window||", {{"new-window", "", "", "", -1}}},
      {"new-window|http://a", {{"new-window", "http://a", "", "", -1}}},
      {"new-window|http://a|T|extra", {{"new-window", "http://a", "T", "", -1}}},
      {"set-title", {{"set-title", "", "", "", 0}}},
      {"set-title|x|T", {{"set-title", "T", "", "", 0}}},
      {"set-title|-3|T|S", {{"set-title", "T", "S", "", 0}}},
      {"set-title|2|T|S|more", {{"set-title", "T", "S", "", 2}}},
      // A field with a carriage return or a NUL byte is never carried out.
      {"set-title|2|T|S\r|more", {}},
      {"set-title|0|T|S\r", {}},
      {std::string("new-window|http://a\0x|T", 23), {}},
      {"New-Window|http://a", {}},
      {"new-windowx|http://a", {}},
      {"close|0", {}},
  };
  for (const auto& c : cases) {
    Recorder r;
    ExecuteCommand(c.line, r);
    // The list is read without the lock here because ExecuteCommand ran on this same thread.
    EXPECT_EQ(r.got, c.want) << c.line;
  }
}

// Runs posted lines one by one on a thread of its own, like the UI thread.
class FakeUI {
 public:
  explicit FakeUI(WindowCommands& target) : target_(target), thread_([this] { Loop(); }) {}
  // Lines already queued still run before the thread ends, since Loop returns only on an empty
  // queue.
  ~FakeUI() {
    {
      // The lock is given up before the join; held across it, Loop could never wake to see the
      // flag.
      std::lock_guard l(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  // Called from the server's side; it only queues the line, so a reply can reach the client before
  // the command has run.
  void Post(std::string line) {
    std::lock_guard l(mu_);
    queue_.push_back(std::move(line));
    cv_.notify_all();
  }

 private:
  void Loop() {
    std::unique_lock l(mu_);
    while (true) {
      cv_.wait(l, [&] { return stop_ || !queue_.empty(); });
      // The wait ends on a stop or on a queued line, so an empty queue here means a stop.
      if (queue_.empty()) return;
      std::string line = std::move(queue_.front());
      queue_.pop_front();
      // The command runs unlocked so that Post is not held up by it. With a single consumer the
      // order of the lines is still kept.
      l.unlock();
      ExecuteCommand(line, target_);
      l.lock();
    }
  }
  WindowCommands& target_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  bool stop_ = false;
  // Declared last because the thread starts in the constructor and uses the mutex, condition and
  // queue at once; they must have been built before it.
  std::thread thread_;
};

// The caller closes the descriptor it gets. -1 means the connection failed, which the start tests
// use to show that nobody listens on a path.
int Connect(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The structure starts zeroed and one byte is held back, so the path stays terminated even when
  // it is cut.
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void Send(int fd, std::string_view s) {
  // A fatal assertion leaves only this helper; the calling test goes on after it. A short write
  // counts as a failure too.
  ASSERT_EQ(::write(fd, s.data(), s.size()), (ssize_t)s.size());
}

// Everything the server writes until it closes the connection.
std::string ReadToEOF(int fd) {
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

std::string ReadN(int fd, size_t n) {
  std::string out;
  char buf[256];
  while (out.size() < n) {
    // Asks for no more than is still missing, so the start of a following reply is left for the
    // next read.
    ssize_t got = ::read(fd, buf, std::min(sizeof buf, n - out.size()));
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

// Members are destroyed in reverse order, and the order matters: the server's callback posts into
// ui, and ui's thread calls rec. Moving rec or ui below the server would leave those uses pointing
// at destroyed objects.
class ControlServerTest : public ::testing::Test {
 protected:
  testutil::TempDir dir;
  Recorder rec;
  FakeUI ui{rec};
  ControlServer server{[this](std::string line) { ui.Post(std::move(line)); }};
  std::string path = dir.Sub("ctl.sock");
  void SetUp() override { ASSERT_TRUE(server.Start(path)); }
};

TEST_F(ControlServerTest, RepliesInOrderAndOnlyToWholeLines) {
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits; what remains must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  int fd = Connect(path);
  ASSERT_GE(fd, 0);
  // Two commands in one write; bare newlines are skipped without a reply.
  Send(fd, "\n\nnew-window|http://127.0.0.1:1/a|A\nset-title|0|T|S\n\n");
  // Two commands give two replies of three bytes; the three bare newlines add nothing.
  EXPECT_EQ(ReadN(fd, 6), "ok\nok\n");
  // A field that holds a carriage return (or a NUL byte) refuses the line:
  // it is answered so and never run.
  Send(fd, "set-title|0|Injected|S\r\n");
  EXPECT_EQ(ReadN(fd, kRefusedReply.size()), kRefusedReply);
  // The length is given because of the NUL inside: 17 bytes of command and the newline make 18.
  Send(fd, std::string("set-title|0|a\0b|S\n", 18));
  EXPECT_EQ(ReadN(fd, kRefusedReply.size()), kRefusedReply);
  // A command split across two writes runs once, when its newline arrives.
  Send(fd, "set-title|1|sp");
  // Gives the server time to read the first half by itself, so that the line really has to be
  // joined from two reads.
  std::this_thread::sleep_for(50ms);
  Send(fd, "lit|\n");
  EXPECT_EQ(ReadN(fd, 3), "ok\n");
  Send(fd, "bogus|1\n");  // unknown verbs are still acknowledged
  EXPECT_EQ(ReadN(fd, 3), "ok\n");
  // Unterminated text before the peer closes is neither run nor answered.
  Send(fd, "new-window|http://never");
  ::shutdown(fd, SHUT_WR);
  // Only the writing side was shut down, so an answer could still be read here; the empty result
  // shows that none was sent.
  EXPECT_EQ(ReadToEOF(fd), "");
  ::close(fd);

  auto got = rec.Wait(3);
  // Wait returns as soon as three calls are there. The pause lets a wrongly executed fourth one
  // arrive before the whole list is compared.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(rec.Wait(3), (std::vector<Recorded>{
                             {"new-window", "http://127.0.0.1:1/a", "A", "", -1},
                             {"set-title", "T", "S", "", 0},
                             {"set-title", "split", "", "", 1},
                         }));
}

TEST_F(ControlServerTest, OverlongLineClosesTheConnection) {
  int fd = Connect(path);
  ASSERT_GE(fd, 0);
  Send(fd, "set-title|0|before|\n");
  EXPECT_EQ(ReadN(fd, 3), "ok\n");
  // There is no newline in it, so the limit is passed while the line is still incomplete.
  std::string big(kMaxControlLine + 1024, 'x');
  // The server may close while we still write; ignore write errors.
  (void)!::send(fd, big.data(), big.size(), MSG_NOSIGNAL);
  EXPECT_EQ(ReadToEOF(fd), "");
  ::close(fd);
  // The command acknowledged before the overlong line is still carried out, and nothing is made of
  // the x's.
  EXPECT_EQ(rec.Wait(1).size(), 1u);
  EXPECT_EQ(rec.Wait(1)[0].a, "before");
}

TEST_F(ControlServerTest, ManyClientsAndTheHostClient) {
  std::vector<std::thread> clients;
  for (int i = 0; i < 8; ++i) {
    clients.emplace_back([&, i] {
      auto client = trevox::NewHostClient(path);
      EXPECT_TRUE(
          client->OpenWindow("http://127.0.0.1:1/" + std::to_string(i), "w|" + std::to_string(i)));
    });
  }
  // Joining first puts the title command after the eight openings, which is why it can be expected
  // at index 8. The openings themselves may come in any order, so just the title prefix of the
  // first is checked.
  for (auto& t : clients) t.join();
  ASSERT_TRUE(trevox::HostClient(path).SetWindowTitle("notes", "Zorvak Tidewell"));
  auto got = rec.Wait(9);
  ASSERT_EQ(got.size(), 9u);
  EXPECT_EQ(got[8], (Recorded{"set-title", "notes", "Zorvak Tidewell", "", 0}));
  EXPECT_EQ(got[0].b.rfind("w/", 0), 0u);  // the client replaced the bar
}

TEST(ControlServerStart, PathsThatStartNoServer) {
  testutil::TempDir dir;
  auto post = [](std::string) {};
  // A regular file at the path survives and no server starts.
  std::string file = dir.Write("plain", "keep me");
  {
    ControlServer s(post);
    EXPECT_FALSE(s.Start(file));
    EXPECT_EQ(testutil::ReadFileOrEmpty(file), "keep me");
  }
  // 104 bytes or more: nothing touches the file system.
  std::string base = dir.path() + "/";
  // Pads the path to exactly 104 bytes, the shortest length refused: a 20-byte base gets 84
  // letters. The temporary directory's own path has to be shorter than that.
  std::string long_path = base + std::string(104 - base.size(), 'p');
  ASSERT_EQ(long_path.size(), 104u);
  {
    ControlServer s(post);
    EXPECT_FALSE(s.Start(long_path));
    EXPECT_FALSE(testutil::ReadFileOrEmpty(long_path).size());
    struct stat st;
    // lstat must fail, which shows that not even an empty file or a dangling link was made.
    EXPECT_NE(::lstat(long_path.c_str(), &st), 0);
  }
  EXPECT_FALSE(ControlServer(post).Start(""));
  // A socket left behind by an earlier run is replaced.
  std::string sock = dir.Sub("old.sock");
  {
    ControlServer first(post);
    ASSERT_TRUE(first.Start(sock));
  }
  struct stat st;
  ASSERT_EQ(::lstat(sock.c_str(), &st), 0);  // stays after the server is gone
  // The file is there but nobody listens on it; this is the state in which a second server may
  // take the path over.
  EXPECT_EQ(Connect(sock), -1);
  ControlServer second(post);
  ASSERT_TRUE(second.Start(sock));
  EXPECT_TRUE(trevox::HostClient(sock).OpenWindow("", ""));
}

// A socket at the path that is not one an earlier run left stays, and no
// server starts there: a living server's (another host's or another
// program's), whose clients would lose it, and another user's.
TEST(ControlServerStart, SocketsThatAreNotLeftOversStay) {
  testutil::TempDir dir;
  auto post = [](std::string) {};
  // Each makes the socket at the path and gives what keeps it living.
  struct Case {
    std::string title;
    std::function<std::shared_ptr<void>(const std::string&)> make;
    bool other_user = false;
  } cases[] = {
      {"a living host",
       [&](const std::string& path) {
         // The returned pointer owns the server, so it goes on listening until the case's loop
         // round ends.
         auto host = std::make_shared<ControlServer>(post);
         EXPECT_TRUE(host->Start(path));
         return std::shared_ptr<void>(host);
       }},
      {"another program listening",
       [](const std::string& path) {
         int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
         sockaddr_un a{};
         a.sun_family = AF_UNIX;
         std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
         EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
         EXPECT_EQ(::listen(fd, 1), 0);
         // The pointer is null but the deleter still runs when the last owner goes, which closes
         // the listening socket.
         return std::shared_ptr<void>(nullptr, [fd](void*) { ::close(fd); });
       }},
      {"another user's left over",
       [&](const std::string& path) {
         // The temporary server is gone at the end of this statement and leaves its socket file
         // behind with no listener.
         ControlServer(post).Start(path);
         return std::shared_ptr<void>();
       },
       true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    const std::string sock = dir.Sub(std::to_string(++n) + ".sock");
    std::shared_ptr<void> living = c.make(sock);
    if (c.other_user && ::lchown(sock.c_str(), 65534, 65534) != 0) {
      continue;  // only root can hand a file to another user
    }
    struct stat before;
    ASSERT_EQ(::lstat(sock.c_str(), &before), 0);
    ControlServer second(post);
    auto st = second.Start(sock);
    ASSERT_FALSE(st);
    // Both refusals are errors, but just the foreign owner gives kErrOthersSocket, the one error
    // that makes OnContextInitialized give up instead of going on without a control server.
    EXPECT_EQ(st.error().Is(kErrOthersSocket), c.other_user) << st.error().message();
    struct stat after;
    ASSERT_EQ(::lstat(sock.c_str(), &after), 0);
    // The same inode shows that the file was not removed and made anew under the same name.
    EXPECT_EQ(after.st_ino, before.st_ino);
    if (!c.other_user) {
      int fd = Connect(sock);
      EXPECT_GE(fd, 0) << "the living server lost its socket";
      if (fd >= 0) ::close(fd);
    }
  }
}

// Another user listening first on the path: the host does not start its
// server there (the host then ends, see main.cc), says whose socket it is,
// and leaves it alone.
TEST(ControlServerStart, RefusesAnotherUsersLivingSocket) {
  testutil::TempDir dir;
  const std::string sock = dir.Sub("ctl.sock");
  testutil::OtherUserSocket theirs(sock);
  // Where the helper cannot set up the other user's socket, the test is skipped with its reason
  // instead of failing.
  if (!theirs.ok()) GTEST_SKIP() << theirs.problem();
  ControlServer server([](std::string) {});
  auto st = server.Start(sock);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrOthersSocket));
  // Compared in full because main prints this message as the reason the host ends.
  EXPECT_EQ(st.error().message(),
            fmt::format("the control socket {} belongs to user id {}, not to this user ({}); use "
                        "a path in a folder only you can write, such as $XDG_RUNTIME_DIR",
                        sock, theirs.uid(), ::geteuid()));
  EXPECT_FALSE(server.running());
  struct stat now;
  ASSERT_EQ(::lstat(sock.c_str(), &now), 0);
  EXPECT_EQ(now.st_uid, theirs.uid());
  // The other user's listener must not have been sent anything, not even while the host found out
  // whose socket it was.
  EXPECT_EQ(theirs.Received(), "");
}

}  // namespace
}  // namespace trevoxhost
