// The GTK web view on a private X display (skipped without Xvfb).
#include "internal/shared/webview/webkitgtk/webkitgtk.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/shared/httpserver/request.h"
#include "internal/shared/httptest/httptest.h"
#include "internal/shared/testutil/testutil.h"

namespace webkitgtk {
namespace {

using namespace std::chrono_literals;

TEST(WebKitGTK, InitNeedsADisplay) {
  testutil::ScopedEnv d("DISPLAY", std::nullopt);
  testutil::ScopedEnv w("WAYLAND_DISPLAY", "");
  auto st = Init();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "no display (DISPLAY and WAYLAND_DISPLAY are not set)");
}

TEST(WebKitGTK, WindowLoadsDispatchesAndEnds) {
  testutil::VirtualDisplay display;
  if (!display.ok()) GTEST_SKIP() << display.problem();
  ASSERT_TRUE(Init());
  std::atomic<int> page_hits{0};
  httptest::Server site([&](httpserver::ResponseWriter& w, httpserver::Request& r) {
    if (r.path() == "/") ++page_hits;
    w.Header().Set("Content-Type", "text/html");
    (void)w.Write("<title>page</title>hello");
  });

  int closed = 0;
  auto made =
      New({.debug = true, .slot = "zorvak.tidewell.window.0", .on_closed = [&] { ++closed; }});
  ASSERT_TRUE(made);
  std::shared_ptr<webview::WebView> view = *made;
  view->SetTitle("Zorvak Tidewell");
  view->SetSize(800, 600, webview::HintNone);
  view->Navigate(site.url() + "/");

  // Work dispatched from another task runs on the thread that runs the loop,
  // in order; a title set that way and Terminate from afar end the run.
  auto ui = std::this_thread::get_id();
  std::vector<int> order;
  std::thread other([&] {
    for (int i = 0; i < 50 && page_hits == 0; ++i) std::this_thread::sleep_for(100ms);
    for (int i = 0; i < 3; ++i) {
      view->Dispatch([&, i] {
        EXPECT_EQ(std::this_thread::get_id(), ui);
        order.push_back(i);
      });
    }
    webview::SetWindowTitleSafe(view, "notes", "Zorvak Tidewell");
    view->Terminate();
  });
  view->Run();
  other.join();
  EXPECT_GE(page_hits.load(), 1);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(closed, 0);

  // Closing the window ends a run and reports the close once.
  auto second = New({.on_closed = [&] { ++closed; }});
  ASSERT_TRUE(second);
  (*second)->Dispatch([v = *second] { v->Destroy(); });
  (*second)->Run();
  EXPECT_EQ(closed, 1);
  (*second)->Run();  // a closed window's run returns at once
  view->Destroy();
  EXPECT_EQ(closed, 2);
}

}  // namespace
}  // namespace webkitgtk
