/*
 * Exercises the window host with fake views: a FakeView turns calls into text instead of drawing,
 * and one FakeUI thread runs the work the host dispatches. The fixture's factory stores each view
 * the host makes in `views`, so a test that calls StartPrimary first finds the primary at index 0
 * and the extra windows after it in opening order. HTTP servers and the recorded window list are
 * real, which is why tests check actual ports and read the list back through the store. The plain
 * tests further down cover opening a window with no host, through the Trevox control socket or a
 * second process played by a shell script.
 */
#include "internal/quendaldesktop/desktop_host.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "internal/quendaldesktop/app_window.h"
#include "internal/quendaldesktop/appstate/store.h"
#include "internal/quendaldesktop/llama/ports.h"
#include "internal/quendaldesktop/processservices/process_services.h"
#include "internal/quendaldesktop/trevox_shell.h"
#include "internal/quendaldesktop/window.h"
#include "internal/shared/httptest/httptest.h"
#include "internal/shared/testutil/testutil.h"
#include "packages/trevox/engine/native/src/control_server.h"

namespace quendaldesktop {
namespace {

using namespace std::chrono_literals;

// One UI thread for every fake window, like the process's GTK loop.
class FakeUI {
 public:
  FakeUI() : thread_([this] { Loop(); }) {}
  // An empty function is the stop mark. The queue is first in, first out, so work posted earlier
  // still runs before the thread ends and join returns.
  ~FakeUI() {
    Post(nullptr);
    thread_.join();
  }
  void Post(std::function<void()> fn) {
    std::lock_guard l(mu_);
    queue_.push_back(std::move(fn));
    cv_.notify_all();
  }
  std::thread::id id() const { return thread_.get_id(); }
  // Returns once everything posted before has run.
  void Flush() {
    // The promise lives in this stack frame, and waiting here keeps it alive until the posted
    // function has set it. Called on the UI thread itself this would wait forever, as the loop
    // could not reach the mark.
    std::promise<void> done;
    Post([&] { done.set_value(); });
    done.get_future().wait();
  }

 private:
  void Loop() {
    while (true) {
      std::function<void()> fn;
      {
        std::unique_lock l(mu_);
        cv_.wait(l, [&] { return !queue_.empty(); });
        // The function is taken out under the lock but run after the lock is released, so a posted
        // function may call Post again without a deadlock.
        fn = std::move(queue_.front());
        queue_.pop_front();
      }
      if (!fn) return;
      fn();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  // Declared last: the thread starts in the constructor and uses the mutex, condition variable and
  // queue at once, so those must exist first.
  std::thread thread_;
};

// Title, navigation and destroy calls become strings such as "title:notes" or "pair:notes|Zorvak
// Tidewell", which tests look up by exact match with Has.
class FakeView : public webview::WebView, public webview::Subtitled {
 public:
  FakeView(FakeUI& ui, webview::Options o) : ui_(ui), opts(std::move(o)) {}
  void Destroy() override {
    Record("destroy");
    // The exchange lets on_closed run at most once, even if both the user's close and the host's
    // teardown destroy the view. The "destroy" record is still added on each call.
    if (!closed_.exchange(true) && opts.on_closed) opts.on_closed();
  }
  // Views given the same FakeUI share its queue, so work from different windows runs one piece at
  // a time in posting order.
  void Dispatch(std::function<void()> fn) override { ui_.Post(std::move(fn)); }
  void Navigate(const std::string& url) override { Record("navigate:" + url); }
  void Run() override {
    std::unique_lock l(mu_);
    // Waiting on a flag rather than a bare signal means that a Terminate that came before Run
    // makes Run return at once.
    cv_.wait(l, [&] { return terminated_; });
  }
  void SetSize(int, int, webview::Hint) override {}
  void SetTitle(const std::string& t) override { Record("title:" + t); }
  void SetTitleAndSubtitle(const std::string& t, const std::string& s) override {
    Record("pair:" + t + "|" + s);
  }
  void Terminate() override {
    std::lock_guard l(mu_);
    terminated_ = true;
    cv_.notify_all();
  }
  std::vector<std::string> calls() {
    std::lock_guard l(mu_);
    return calls_;
  }
  bool Has(const std::string& call) {
    auto c = calls();
    return std::find(c.begin(), c.end(), call) != c.end();
  }
  // The address of the first navigation, without the nine characters of "navigate:", or an empty
  // string before the view has navigated.
  std::string url() {
    for (const auto& c : calls()) {
      if (c.rfind("navigate:", 0) == 0) return c.substr(9);
    }
    return "";
  }
  int port() {
    std::string u = url();
    return u.empty() ? 0 : std::stoi(u.substr(u.rfind(':') + 1));
  }
  FakeUI& ui_;
  webview::Options opts;

 private:
  void Record(std::string c) {
    std::lock_guard l(mu_);
    calls_.push_back(std::move(c));
  }
  // Guards calls_ and terminated_, which the test thread reads while the host or the UI thread
  // writes.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
  bool terminated_ = false;
  std::atomic<bool> closed_{false};
};

class DesktopHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // These delays are process-wide variables, so TearDown has to put the normal values back for
    // the tests that follow.
    kRestoreDelay = 50ms;
    kRestoreGap = 10ms;
    process = processservices::ProcessServices::New(appdir);
    primary_app = NewAppWindow(appdir, dir.Mkdir("primary"), false, process);
    auto [c, cancel] = core::WithCancel(core::Context::Background());
    ctx = c;
    stop = cancel;
    // The factory may run on the UI thread while the test thread looks at `views`, so both sides
    // take `mu`.
    host = newDesktopHost(
        appdir, ctx, process,
        [this](const webview::Options& o) -> core::Result<std::shared_ptr<webview::WebView>> {
          auto v = std::make_shared<FakeView>(ui, o);
          std::lock_guard l(mu);
          views.push_back(v);
          return std::shared_ptr<webview::WebView>(v);
        });
  }
  void TearDown() override {
    // The root context is cancelled before the teardown. A test may already have called shutdown
    // itself, so the host has to accept a second call here.
    stop();
    host->shutdown();
    clearGlobalDesktopHost();
    kRestoreDelay = 400ms;
    kRestoreGap = 150ms;
  }
  // The primary window, set up as start-up does.
  std::shared_ptr<FakeView> StartPrimary() {
    auto v = host->makeView(false, windowRestoreSlot(0));
    host->setPrimaryApp(primary_app, *v);
    // The cast holds because the fixture's factory makes nothing but FakeView objects.
    return std::static_pointer_cast<FakeView>(*v);
  }
  std::shared_ptr<FakeView> View(size_t i) {
    std::lock_guard l(mu);
    return i < views.size() ? views[i] : nullptr;
  }
  size_t ViewCount() {
    std::lock_guard l(mu);
    return views.size();
  }
  std::vector<std::string> OpenWindows() {
    auto st = process->stores().app_state->Load(core::Context::Background());
    // A failed load gives a list with the marker "(error)", so it cannot pass for an empty list in
    // a comparison.
    return st ? st->open_windows : std::vector<std::string>{"(error)"};
  }
  bool Healthy(int port) {
    auto r = httptest::Do(port, "GET", "/health");
    return r && r->status == 200;
  }
  // Whether this process listens on the port. Other programs run beside the
  // test and take ports of the same range once they are free.
  static bool ListensHere(int port) {
    for (const auto& h : llama::ListenersOnPort(port).holders) {
      if (h.pid == ::getpid()) return true;
    }
    return false;
  }

  // Declared before `appdir`, whose initializer calls dir.Sub.
  testutil::TempDir dir;
  std::string appdir = dir.Sub("appdir");
  // Declared before `host` and `views`, so it is destroyed after them; each FakeView keeps a
  // reference to it.
  FakeUI ui;
  std::shared_ptr<processservices::ProcessServices> process;
  std::shared_ptr<AppWindow> primary_app;
  core::ContextPtr ctx;
  core::CancelFunc stop;
  std::shared_ptr<DesktopHost> host;
  std::mutex mu;
  std::vector<std::shared_ptr<FakeView>> views;
};

TEST_F(DesktopHostTest, ExtraWindowsGetTheirOwnAppAndServer) {
  // Until setPrimaryApp has run there is no primary view to carry the window work, and OpenNew
  // reports that instead of opening anything.
  EXPECT_EQ(host->OpenNew("").error().message(), "desktop host not ready");
  EXPECT_EQ(globalDesktopHost(), host);
  StartPrimary();

  ASSERT_TRUE(host->OpenNew(""));
  std::string ws = dir.Mkdir("notes");
  // The spaces around the path must be trimmed on the way: the title checked below is "notes" and
  // the recorded entry is the bare path.
  ASSERT_TRUE(SpawnNewWindow(" " + ws + " "));  // through the published host
  ASSERT_EQ(ViewCount(), 3u);
  auto empty = View(1), notes = View(2);
  EXPECT_EQ(empty->opts.slot, "zorvak.tidewell.window.1");
  EXPECT_EQ(notes->opts.slot, "zorvak.tidewell.window.2");
  EXPECT_TRUE(empty->Has("title:Zorvak Tidewell"));
  EXPECT_TRUE(notes->Has("title:notes \u2014 Zorvak Tidewell"));
  // The plain title is present as soon as the open call returns, while the title and subtitle pair
  // may arrive later and is therefore polled for.
  EXPECT_TRUE(testutil::Eventually([&] { return notes->Has("pair:notes|Zorvak Tidewell"); }));
  // Each window has its own server on a port of the window range.
  ASSERT_NE(empty->port(), notes->port());
  for (int port : {empty->port(), notes->port()}) {
    EXPECT_GE(port, 8090);
    EXPECT_LE(port, 8190);
    EXPECT_TRUE(ListensHere(port));
    EXPECT_TRUE(Healthy(port));
  }
  EXPECT_EQ(host->sessionCount(), 2u);
  // The primary's workspace comes first, then the extra windows in opening order. A window without
  // a workspace keeps its place as an empty entry.
  EXPECT_EQ(OpenWindows(), (std::vector<std::string>{dir.Sub("primary"), "", ws}));

  // The user closes the empty window: its server goes and the list follows.
  int port = empty->port();
  // Posted to the UI thread because that is where handleWindowClosed expects to be called. The
  // session count, the port and the recorded list need not change at the same moment, so each is
  // polled on its own.
  ui.Post([&] { empty->Destroy(); });
  ASSERT_TRUE(testutil::Eventually([&] { return host->sessionCount() == 1; }));
  EXPECT_TRUE(testutil::Eventually([&] { return !ListensHere(port); }));
  EXPECT_TRUE(testutil::Eventually([&] {
    return OpenWindows() == std::vector<std::string>{dir.Sub("primary"), ws};
  }));

  // Shutdown records the open windows, stops the servers and destroys the
  // windows; closings after it leave the list alone.
  int notes_port = notes->port();
  host->shutdown();
  // Checked without polling: by the time shutdown returns, the server must have stopped listening.
  EXPECT_FALSE(ListensHere(notes_port));
  EXPECT_TRUE(notes->Has("destroy"));
  EXPECT_EQ(OpenWindows(), (std::vector<std::string>{dir.Sub("primary"), ws}));
  // After shutdown the host refuses to open further windows.
  EXPECT_FALSE(host->OpenNew(""));
}

TEST_F(DesktopHostTest, RestoresTheRecordedExtraWindows) {
  std::string a = dir.Mkdir("a"), b = dir.Mkdir("b");
  // The first entry belongs to the primary window, which is already open, so four entries reopen
  // three windows.
  ASSERT_TRUE(process->stores().app_state->SetOpenWindows(core::Context::Background(),
                                                          {dir.Sub("primary"), a, "", b}));
  StartPrimary();
  host->RestoreExtraWindows();
  ASSERT_TRUE(testutil::Eventually([&] { return host->sessionCount() == 3; }));
  // Indexes 1 to 3 follow the recorded order, which shows that restoring keeps the windows in
  // sequence.
  EXPECT_TRUE(View(1)->Has("title:a \u2014 Zorvak Tidewell"));
  EXPECT_TRUE(View(2)->Has("title:Zorvak Tidewell"));  // an empty entry has no workspace
  EXPECT_TRUE(View(3)->Has("title:b \u2014 Zorvak Tidewell"));
  // The last window's start is recorded just after it counts as a session.
  const std::vector<std::string> want{dir.Sub("primary"), a, "", b};
  EXPECT_TRUE(testutil::Eventually([&] { return OpenWindows() == want; }));
  // Eventually yields only true or false; this second comparison prints both lists if they differ.
  EXPECT_EQ(OpenWindows(), want);
}

TEST_F(DesktopHostTest, OneRecordedWindowRestoresNothing) {
  ASSERT_TRUE(process->stores().app_state->SetOpenWindows(core::Context::Background(),
                                                          {dir.Sub("primary")}));
  StartPrimary();
  host->RestoreExtraWindows();
  // That nothing happens cannot be polled for, so the test waits well past the fixture's 50 ms
  // delay and 10 ms gap.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(host->sessionCount(), 0u);
  EXPECT_EQ(ViewCount(), 1u);
}

TEST_F(DesktopHostTest, ClosedPrimaryLeavesTheLastListInPlace) {
  auto primary = StartPrimary();
  host->PersistOpenWindows();
  EXPECT_EQ(OpenWindows(), std::vector<std::string>{dir.Sub("primary")});
  ui.Post([&] { primary->Destroy(); });
  // Makes sure the close has reached the host before the next persist; otherwise the primary might
  // still count as open.
  ui.Flush();
  host->PersistOpenWindows();  // nothing open: nothing written
  EXPECT_EQ(OpenWindows(), std::vector<std::string>{dir.Sub("primary")});
  // The App's own workspace changes persist through the host.
  auto router = primary_app->Router();
  ASSERT_TRUE(router);
  auto req = httpserver::NewLocalRequest("POST", "/api/workspace/clear", "");
  httptest::Recorder rec;
  router->ServeHTTP(rec, req);
  ASSERT_EQ(rec.code(), 200) << rec.body();
  // The old path is still recorded although the workspace was just cleared: with the primary
  // closed the list is empty, and an empty list is not written.
  EXPECT_EQ(OpenWindows(), std::vector<std::string>{dir.Sub("primary")});
}

TEST_F(DesktopHostTest, NewWindowRoute) {
  StartPrimary();
  auto router = primary_app->Router();
  ASSERT_TRUE(router);
  // A body that is not JSON, is empty or has a workspace of the wrong type is not refused: the
  // route answers 200 and opens a window without a workspace.
  struct Case {
    std::string body;
    std::string title;  // the new window's first title
  } cases[] = {
      {R"({"workspace":"  )" + dir.Mkdir("w1") + R"(  "})", "title:w1 \u2014 Zorvak Tidewell"},
      {"not json", "title:Zorvak Tidewell"},
      {"", "title:Zorvak Tidewell"},
      {R"({"workspace": 5})", "title:Zorvak Tidewell"},
  };
  // Starts at 1 for the primary view. Each case raises it first, so the newest view is at n - 1:
  // the first case expects two views and looks at View(1).
  size_t n = 1;
  for (const auto& c : cases) {
    auto req = httpserver::NewLocalRequest("POST", "/api/window/new", c.body);
    httptest::Recorder rec;
    router->ServeHTTP(rec, req);
    EXPECT_EQ(rec.code(), 200) << c.body << rec.body();
    EXPECT_EQ(rec.body(), "{\"ok\":true}\n");
    ASSERT_EQ(ViewCount(), ++n);
    EXPECT_TRUE(View(n - 1)->Has(c.title)) << c.body;
  }
}

// Goes through the ways to open a window when no host is published: first the Trevox shell, then,
// once that is reset, a second process.
TEST(SpawnNewWindow, WithoutAHost) {
  clearGlobalDesktopHost();
  resetTrevoxShellForTest();
  testutil::TempDir dir;

  // The Trevox shell: the host opens a window on this server.
  std::vector<std::string> lines;
  std::mutex mu;
  trevoxhost::ControlServer server([&](std::string line) {
    std::lock_guard l(mu);
    lines.push_back(std::move(line));
  });
  ASSERT_TRUE(server.Start(dir.Sub("ctl.sock")));
  {
    // The variables are set only for this block. The spawn after it still reaches the socket, so
    // initTrevoxShell must keep what it read.
    testutil::ScopedEnv shell("QUENDAL_DESKTOP_SHELL", "trevox");
    testutil::ScopedEnv sock("TREVOX_CONTROL_SOCKET", dir.Sub("ctl.sock"));
    initTrevoxShell("http://127.0.0.1:8123");
  }
  ASSERT_TRUE(SpawnNewWindow("/ignored"));
  ASSERT_TRUE(testutil::Eventually([&] {
    std::lock_guard l(mu);
    return lines.size() == 1;
  }));
  // The line carries the server's address and the window title; the workspace argument does not
  // travel to the shell.
  EXPECT_EQ(lines[0], "new-window|http://127.0.0.1:8123|Zorvak Tidewell");

  // The route answers 500 with the client's error when the host is gone.
  server.Stop();
  auto app = NewAppWindow(dir.Sub("appdir"), "", false);
  auto req = httpserver::NewLocalRequest("POST", "/api/window/new", "{}");
  httptest::Recorder rec;
  app->Router()->ServeHTTP(rec, req);
  EXPECT_EQ(rec.code(), 500);
  EXPECT_NE(rec.body().find("trevox: control dial: dial unix "), std::string::npos) << rec.body();
  resetTrevoxShellForTest();

  // Neither: a second instance of the program, detached. It answers on the
  // descriptor named in its environment once its window is open.
  std::string out = dir.Sub("args.txt");
  // The arguments are written to a temporary name and then renamed, so the output file is complete
  // when it appears. Only after that does the script report "ok".
  std::string script = testutil::WriteScript(
      dir.Sub("second"), "echo \"$@\" > \"" + out + ".tmp\" && mv \"" + out + ".tmp\" \"" + out +
                             "\"\necho ok >&\"$QUENDAL_DESKTOP_WINDOW_REPORT_FD\"\n");
  SetSelfExecutableForTesting(script);
  testutil::ScopedEnv display("DISPLAY", ":99");
  dir.Write("libquendal-desktop-webview.so", "");  // the window module beside it
  ASSERT_TRUE(SpawnNewWindow(" /w s "));
  // The answer came after the process started, so its arguments are there.
  EXPECT_EQ(testutil::ReadFileOrEmpty(out), "--new-window --workspace /w s\n");
  // The script goes away with the temporary folder, so the process-wide override is pointed at a
  // program that still exists.
  SetSelfExecutableForTesting("/bin/true");
}

// "New window" says what became of the window process: the reason it gives,
// or that it ended without opening a window (before, both read as success).
TEST(SpawnNewWindow, ReportsWhatTheWindowProcessSaid) {
  clearGlobalDesktopHost();
  resetTrevoxShellForTest();
  testutil::TempDir dir;
  testutil::ScopedEnv display("DISPLAY", ":99");
  dir.Write("libquendal-desktop-webview.so", "");
  SetServerURLForNewWindows("http://127.0.0.1:8123");
  struct Case {
    // The scripts write to descriptor 3 by number, so the report pipe has to arrive there. "ok"
    // means success, the text after "error " becomes the message, and an exit without a report
    // gets a fixed message.
    std::string name, body, error;  // error: "" for success
  } cases[] = {
      {"opened", "echo ok >&3", ""},
      {"the display does not open",
       "echo 'error no window could be opened: GTK cannot open the display' >&3; exit 1",
       "no window could be opened: GTK cannot open the display"},
      {"ends without a word", "exit 1", "the new window's process ended before its window opened"},
  };
  for (const auto& c : cases) {
    // Each case has its own output file, so a leftover from an earlier case cannot satisfy the
    // check below.
    std::string env_out = dir.Sub(c.name + ".env");
    SetSelfExecutableForTesting(testutil::WriteScript(
        dir.Sub("second"), "echo \"$QUENDAL_DESKTOP_OPENER_URL\" > '" + env_out + "'\n" + c.body));
    auto st = SpawnNewWindow("");
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().message(), c.error) << c.name;
    }
    // The window process learns where server.json goes back to.
    EXPECT_EQ(testutil::ReadFileOrEmpty(env_out), "http://127.0.0.1:8123\n") << c.name;
  }
  // Both settings are process-wide and would otherwise carry over into later tests.
  SetServerURLForNewWindows("");
  SetSelfExecutableForTesting("/bin/true");
}

TEST(WebviewDebugDefault, InstalledOrNot) {
  // An empty path stands for an unknown program location and turns the tools on, as a build folder
  // does; /usr/ and /opt/ turn them off.
  struct Case {
    std::string exe;
    bool want;
  } cases[] = {{"", true},
               {"/usr/bin/quendal-desktop", false},
               {"/opt/quendal/quendal-desktop", false},
               {"/home/me/src/build/cmd/quendal-desktop/quendal-desktop", true}};
  for (const auto& c : cases) EXPECT_EQ(webviewDebugDefaultFor(c.exe), c.want) << c.exe;
  EXPECT_TRUE(webviewDebugDefault());  // a test binary in a build folder
  EXPECT_EQ(windowRestoreSlot(3), "zorvak.tidewell.window.3");
}

}  // namespace
}  // namespace quendaldesktop
