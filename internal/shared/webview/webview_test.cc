/*
 * Checks how a window title reaches a view, that the stub view runs nothing, where the window
 * module is sought and what failed loads report, and when a display counts as present. No real
 * window opens: a recording view queues dispatched functions and notes title calls, so a test can
 * look before and after the queue runs.
 */
#include "internal/shared/webview/webview.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <vector>

#include "internal/shared/testutil/testutil.h"
#include "internal/shared/webview/module.h"

namespace webview {
namespace {

// Records calls and runs dispatched work only when asked, like a UI thread
// that has not come round yet.
class Recording : public WebView {
 public:
  void Destroy() override {}
  // Holds fn back instead of running it, so a title set straight from the calling code would
  // already be in calls before RunQueued.
  void Dispatch(std::function<void()> fn) override {
    dispatched_from = std::this_thread::get_id();
    queued.push_back(std::move(fn));
  }
  void Navigate(const std::string&) override {}
  void Run() override {}
  void SetSize(int, int, Hint) override {}
  void SetTitle(const std::string& t) override { calls.push_back("title:" + t); }
  void Terminate() override {}
  void RunQueued() {
    for (auto& fn : queued) fn();
    queued.clear();
  }
  std::vector<std::function<void()>> queued;
  std::vector<std::string> calls;
  std::thread::id dispatched_from;
};

class RecordingSubtitled : public Recording, public Subtitled {
 public:
  void SetTitleAndSubtitle(const std::string& t, const std::string& s) override {
    calls.push_back("pair:" + t + "|" + s);
  }
};

TEST(WebView, SetWindowTitleSafeGoesThroughDispatch) {
  auto plain = std::make_shared<Recording>();
  SetWindowTitleSafe(plain, "notes", "Zorvak Tidewell");
  EXPECT_TRUE(plain->calls.empty());  // nothing touched from the calling task
  plain->RunQueued();
  EXPECT_EQ(plain->calls, std::vector<std::string>{"title:notes \u2014 Zorvak Tidewell"});

  auto pair = std::make_shared<RecordingSubtitled>();
  // The empty subtitle still goes through the pair call, so the text ends in a bare bar; comparing
  // the whole vector also rules out an extra SetTitle.
  SetWindowTitleSafe(pair, "Zorvak Tidewell", "");
  pair->RunQueued();
  EXPECT_EQ(pair->calls, std::vector<std::string>{"pair:Zorvak Tidewell|"});

  SetWindowTitleSafe(nullptr, "t", "s");  // no view: nothing

  EXPECT_EQ(JoinTitle("a", ""), "a");
  EXPECT_EQ(JoinTitle("a", "b"), "a \u2014 b");
}

TEST(WebView, StubDoesNothing) {
  auto v = NewStub();
  bool ran = false;
  v->Dispatch([&] { ran = true; });
  v->SetTitle("x");
  v->Navigate("http://127.0.0.1:1");
  v->SetSize(1, 1, HintFixed);
  v->Run();  // returns at once
  v->Terminate();
  v->Destroy();
  // Read last, so a stub that kept the function and ran it in Run or Destroy would fail too.
  EXPECT_FALSE(ran);
}

TEST(WebViewModule, WhereItIsLookedForAndWhatAMissingOneSays) {
  EXPECT_EQ(
      ModuleCandidates("/opt/qd/bin/quendal-desktop"),
      (std::vector<std::string>{"/opt/qd/bin/libquendal-desktop-webview.so",
                                "/opt/qd/lib/quendal-desktop/libquendal-desktop-webview.so"}));
  EXPECT_TRUE(ModuleCandidates("").empty());

  testutil::TempDir dir;
  auto missing = LoadModule(ModuleCandidates(dir.Sub("bin/quendal-desktop")));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "window module libquendal-desktop-webview.so not found in " + dir.Sub("bin") + ", " +
                dir.path() +
                "/lib/quendal-desktop (it is built with the program where WebKitGTK "
                "4.1 is installed: ninja -C build quendal-desktop-webview)");

  // The second place counts too; a file that is no shared object is an
  // error that says so, not a crash.
  std::string bad = dir.Write("lib/quendal-desktop/libquendal-desktop-webview.so", "not elf");
  // Only the second place holds a file, and finding it does not judge its content: the text is
  // refused on loading, below.
  auto found = FindModule(ModuleCandidates(dir.Sub("bin/quendal-desktop")));
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, bad);
  auto broken = LoadModule({bad});
  ASSERT_FALSE(broken);
  // A backward search from 0 can match only at the start, so this is a prefix test; the text after
  // it is left open.
  EXPECT_EQ(broken.error().message().rfind("load window module: " + bad + ": ", 0), 0u)
      << broken.error().message();
}

TEST(WebViewModule, DisplayComesFromTheEnvironment) {
  // nullopt is a variable that is not set, as against one set to empty; both mean no display, and
  // one variable with text is enough.
  struct Case {
    std::optional<std::string> x11, wayland;
    bool has;
  } cases[] = {{std::nullopt, std::nullopt, false},
               {"", "", false},
               {":0", std::nullopt, true},
               {std::nullopt, "wayland-0", true}};
  for (const auto& c : cases) {
    testutil::ScopedEnv d("DISPLAY", c.x11);
    testutil::ScopedEnv w("WAYLAND_DISPLAY", c.wayland);
    EXPECT_EQ(HasDisplay(), c.has) << c.x11.value_or("-") << " " << c.wayland.value_or("-");
  }
}

}  // namespace
}  // namespace webview
