// The GTK web view on a private X display (skipped without Xvfb).
#include "internal/shared/webview/webkitgtk/webkitgtk.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/shared/core/environ.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/httpserver/request.h"
#include "internal/shared/httptest/httptest.h"
#include "internal/shared/testutil/testutil.h"
#include "internal/shared/testutil/x11/x11.h"
#include "internal/shared/webview/module.h"
#include "internal/shared/webview/webkitgtk/links_testing.h"

namespace webkitgtk {
namespace {

using namespace std::chrono_literals;

// GTK opens its display once per process and ends the process when that
// display goes: every window test of this program shares one, stopped only
// when the process exits.
testutil::VirtualDisplay& SharedDisplay() {
  static testutil::VirtualDisplay display;
  return display;
}

TEST(WebKitGTK, InitNeedsADisplay) {
  testutil::ScopedEnv d("DISPLAY", std::nullopt);
  testutil::ScopedEnv w("WAYLAND_DISPLAY", "");
  auto st = Init();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "no display (DISPLAY and WAYLAND_DISPLAY are not set)");
}

TEST(WebKitGTK, WindowLoadsDispatchesAndEnds) {
  testutil::VirtualDisplay& display = SharedDisplay();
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
    testutil::Eventually([&] { return page_hits > 0; });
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

// Runs the GTK loop until `done` holds or the time is up.
bool Pump(const std::function<bool()>& done, std::chrono::milliseconds limit = 2min) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

// Links and popups of the program's own window go to the system browser and
// the window stays where it was; F5 and Ctrl+R reload it.
TEST(WebKitGTK, LinksOpenTheBrowserAndKeysReload) {
  testutil::VirtualDisplay& display = SharedDisplay();
  if (!display.ok()) GTEST_SKIP() << display.problem();
  ASSERT_TRUE(Init());
  linktest::FakeOpener opener;
  linktest::LinkSite site;
  auto made = New({});
  ASSERT_TRUE(made);
  std::shared_ptr<webview::WebView> view = *made;
  view->SetTitle("link test");
  view->SetSize(800, 600, webview::HintNone);
  view->Navigate(site.url() + "/");
  ASSERT_TRUE(Pump([&] { return site.Hits("/") == 1; }));
  std::optional<testutil::WindowBox> box;
  ASSERT_TRUE(Pump([&] {
    box = testutil::FindWindow(display.display(), "link test");
    return box.has_value();
  }));
  ASSERT_TRUE(testutil::FocusWindow(display.display(), *box));
  // Each load is over once its script has asked for /ready.
  ASSERT_TRUE(Pump([&] { return site.Hits("/ready") == 1; }));

  ASSERT_TRUE(testutil::PressKey(display.display(), "F5"));
  EXPECT_TRUE(Pump([&] { return site.Hits("/") == 2; })) << site.Hits("/");
  ASSERT_TRUE(Pump([&] { return site.Hits("/ready") == 2; }));
  ASSERT_TRUE(testutil::PressKey(display.display(), "r", /*ctrl=*/true));
  EXPECT_TRUE(Pump([&] { return site.Hits("/") == 3; })) << site.Hits("/");
  ASSERT_TRUE(Pump([&] { return site.Hits("/ready") == 3; }));

  int cx = box->x + box->width / 2, cy = box->y + box->height / 2;
  const std::vector<std::string>& want = linktest::kOpenedByClicks;
  for (size_t i = 0; i < want.size(); ++i) {
    ASSERT_TRUE(testutil::ClickAt(display.display(), cx, cy));
    EXPECT_TRUE(Pump([&] { return opener.Opened().size() == i + 1; })) << want[i];
  }
  EXPECT_EQ(opener.Opened(), want);
  // The window stayed on its page; its own origin still loads in it.
  EXPECT_EQ(site.Hits("/"), 3);
  ASSERT_TRUE(testutil::ClickAt(display.display(), cx, cy));
  EXPECT_TRUE(Pump([&] { return site.Hits("/second") == 1; }));
  EXPECT_EQ(opener.Opened().size(), 3u);
  view->Destroy();
}

// A click on a javascript: link runs nothing in the program's own window
// either; the page's own click handlers still run.
TEST(WebKitGTK, JavascriptLinksDoNothing) {
  testutil::VirtualDisplay& display = SharedDisplay();
  if (!display.ok()) GTEST_SKIP() << display.problem();
  ASSERT_TRUE(Init());
  std::mutex mu;
  std::map<std::string, std::string> after;
  std::atomic<int> ready{0}, seen{0};
  httptest::Server site([&](httpserver::ResponseWriter& w, httpserver::Request& r) {
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    if (r.path() == "/ready") ++ready;
    if (r.path() == "/seen") ++seen;
    if (r.path() == "/after") {
      std::lock_guard l(mu);
      if (after.empty()) {
        for (const auto& [k, v] : r.QueryValues()) after[k] = v.empty() ? "" : v.front();
      }
    }
    if (r.path() != "/") return;
    (void)w.Write(linktest::kScriptLinkPage);
  });
  auto made = New({});
  ASSERT_TRUE(made);
  std::shared_ptr<webview::WebView> view = *made;
  view->SetTitle("script link test");
  view->SetSize(800, 600, webview::HintNone);
  view->Navigate(site.url() + "/");
  std::optional<testutil::WindowBox> box;
  ASSERT_TRUE(Pump([&] {
    box = testutil::FindWindow(display.display(), "script link test");
    return box.has_value() && ready == 1;
  }));
  ASSERT_TRUE(testutil::FocusWindow(display.display(), *box));
  const int x = box->x + box->width / 2;
  // A click the window was not ready for is made again, until the page saw it.
  int tries = 0;
  ASSERT_TRUE(Pump([&] {
    if (tries++ % 12 == 0) testutil::ClickAt(display.display(), x, box->y + box->height * 3 / 10);
    return seen > 0;
  }));
  tries = 0;
  ASSERT_TRUE(Pump([&] {
    std::lock_guard l(mu);
    if (after.empty() && tries++ % 12 == 0) {
      testutil::ClickAt(display.display(), x, box->y + box->height * 8 / 10);
    }
    return !after.empty();
  }));
  std::lock_guard l(mu);
  EXPECT_EQ(after["seen"], "1");
  EXPECT_EQ(after["prevented"], "true");
  EXPECT_EQ(after["ran"], "0");
  view->Destroy();
}

// A window opened while the first one's web process is still starting
// loads its page as well. The second window opens a few milliseconds after
// the first starts its load (a little later each round), where the first's
// web process is still starting.
TEST(WebKitGTK, AWindowOpenedAsTheFirstStartsLoadsItsPage) {
  testutil::VirtualDisplay& display = SharedDisplay();
  if (!display.ok()) GTEST_SKIP() << display.problem();
  ASSERT_TRUE(Init());
  std::mutex mu;
  std::map<std::string, int> hits;
  httptest::Server site([&](httpserver::ResponseWriter& w, httpserver::Request& r) {
    {
      std::lock_guard lock(mu);
      ++hits[r.path()];
    }
    w.Header().Set("Content-Type", "text/html");
    (void)w.Write("<title>page</title>hello");
  });
  auto served = [&](const std::string& path) {
    std::lock_guard lock(mu);
    return hits.contains(path);
  };
  for (int round = 1; round <= 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string first_page = "/first-" + std::to_string(round);
    const std::string second_page = "/second-" + std::to_string(round);
    auto first = New({});
    ASSERT_TRUE(first);
    (*first)->Navigate(site.url() + first_page);
    struct Opening {
      std::string url;
      std::shared_ptr<webview::WebView> view;
    } opening{site.url() + second_page, nullptr};
    g_timeout_add(
        round,
        [](gpointer p) -> gboolean {
          auto* o = static_cast<Opening*>(p);
          if (auto made = New({})) {
            o->view = *made;
            o->view->Navigate(o->url);
          }
          return G_SOURCE_REMOVE;
        },
        &opening);
    EXPECT_TRUE(Pump([&] { return served(first_page) && served(second_page); }))
        << "first " << served(first_page) << ", second " << served(second_page);
    (*first)->Destroy();
    if (opening.view) opening.view->Destroy();
  }
}

// The web view of the shown window whose page is `url`, or null.
WebKitWebView* ViewShowing(const std::string& url) {
  WebKitWebView* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w && !found; w = w->next) {
    if (!gtk_widget_get_visible(GTK_WIDGET(w->data))) continue;
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(w->data));
    if (!child || !WEBKIT_IS_WEB_VIEW(child)) continue;
    const char* uri = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(child));
    if (uri && url == uri) found = WEBKIT_WEB_VIEW(child);
  }
  g_list_free(windows);
  return found;
}

// A window opened beside one that has loaded its page renders in that
// window's web process: ending the first window's web process ends the
// second's page too. (Counting the web processes cannot tell: the toolkit
// may keep a spare one of its own.)
TEST(WebKitGTK, AWindowOpenedBesideALoadedOneSharesItsWebProcess) {
  testutil::VirtualDisplay& display = SharedDisplay();
  if (!display.ok()) GTEST_SKIP() << display.problem();
  ASSERT_TRUE(Init());
  httptest::Server site([&](httpserver::ResponseWriter& w, httpserver::Request&) {
    w.Header().Set("Content-Type", "text/html");
    (void)w.Write("<title>page</title>hello");
  });
  std::vector<std::shared_ptr<webview::WebView>> windows;
  // Opens a window on `url` and waits until its page has loaded (its title
  // comes from the page).
  auto open_and_load = [&](const std::string& url) -> WebKitWebView* {
    auto made = New({});
    if (!made) return nullptr;
    windows.push_back(*made);
    (*made)->Navigate(url);
    WebKitWebView* view = ViewShowing(url);
    if (!view) return nullptr;
    Pump([&] {
      const char* title = webkit_web_view_get_title(view);
      return title && std::string_view(title) == "page";
    });
    return view;
  };
  WebKitWebView* first = open_and_load(site.url() + "/first");
  ASSERT_NE(first, nullptr);
  ASSERT_STREQ(webkit_web_view_get_title(first), "page");
  WebKitWebView* second = open_and_load(site.url() + "/second");
  ASSERT_NE(second, nullptr);
  ASSERT_STREQ(webkit_web_view_get_title(second), "page");

  int ended[2] = {0, 0};
  auto count = +[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer n) {
    ++*static_cast<int*>(n);
  };
  g_signal_connect(first, "web-process-terminated", G_CALLBACK(count), &ended[0]);
  g_signal_connect(second, "web-process-terminated", G_CALLBACK(count), &ended[1]);
  webkit_web_view_terminate_web_process(first);
  EXPECT_TRUE(Pump([&] { return ended[0] == 1 && ended[1] == 1; }))
      << "the first window's page ended " << ended[0] << " time(s), the second's " << ended[1];
  g_signal_handlers_disconnect_by_data(first, &ended[0]);
  g_signal_handlers_disconnect_by_data(second, &ended[1]);
  for (auto& w : windows) w->Destroy();
}

// The program loads the same window code from its module at run time.
TEST(WebKitGTK, TheModuleGivesAWorkingBackend) {
  testutil::VirtualDisplay& display = SharedDisplay();
  if (!display.ok()) GTEST_SKIP() << display.problem();
  std::string module = testutil::BinaryDir() + "/cmd/quendal-desktop/" + webview::kModuleFile;
  auto backend = webview::LoadModule({module});
  ASSERT_TRUE(backend) << backend.error().message();
  ASSERT_TRUE(backend->init());
  int closed = 0;
  auto made = backend->create({.slot = "zorvak.tidewell.window.0", .on_closed = [&] { ++closed; }});
  ASSERT_TRUE(made) << made.error().message();
  std::shared_ptr<webview::WebView> view = *made;
  webview::SetWindowTitleSafe(view, "from the module", "Zorvak Tidewell");
  EXPECT_TRUE(
      Pump([&] { return testutil::WindowNames(display.display()).count("from the module") == 1; }));
  view->Destroy();
  EXPECT_EQ(closed, 1);
  // Loading it again reuses the loaded module.
  EXPECT_TRUE(webview::LoadModule({module}));
}

}  // namespace
}  // namespace webkitgtk
