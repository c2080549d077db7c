/*
 * Tracks the host's web views from creation to close and ends the GTK main loop when the last one
 * is gone. Small callbacks turn WebKit signals into calls on the handler, which reaches them as a
 * raw pointer. A view is attached, then listed with a reference of its own, then tied to its
 * window; closing undoes this in a fixed order. The lists have no lock, so calls must not come
 * from several threads at once.
 */
#include "packages/trevox/engine/native/src/handler.h"

#include <algorithm>
#include <cstdio>

#include "internal/shared/webview/webkitview/webkitview.h"
#include "packages/trevox/engine/native/src/host_config.h"
#include "packages/trevox/engine/native/src/navigation.h"
#include "packages/trevox/engine/native/src/platform_window.h"
#include "packages/trevox/engine/native/src/window_manager.h"

namespace trevoxhost {
namespace {

// Not owned. The handler constructed last is the one found here.
TrevoxHandler* g_instance = nullptr;

// WebKit returns null while a page has no title, which is passed on as an empty one.
void OnNotifyTitle(WebKitWebView* v, GParamSpec*, gpointer self) {
  const char* t = webkit_web_view_get_title(v);
  static_cast<TrevoxHandler*>(self)->OnTitleChange(v, t ? t : "");
}

// The page agreed to close (or had nothing to say): the browser goes.
void OnClose(WebKitWebView* v, gpointer self) {
  // DoClose has to come first: it counts the open views, and OnBeforeClose takes this one off the
  // list.
  auto* h = static_cast<TrevoxHandler*>(self);
  h->DoClose(v);
  h->OnBeforeClose(v);
}

// TRUE tells WebKit that the failure is dealt with, so it does not show its own error page over
// ours.
gboolean OnLoadFailed(WebKitWebView* v, WebKitLoadEvent, gchar* uri, GError* error, gpointer self) {
  return static_cast<TrevoxHandler*>(self)->OnLoadError(v, uri ? uri : "", error) ? TRUE : FALSE;
}

void OnLoadChanged(WebKitWebView* v, WebKitLoadEvent event, gpointer self) {
  if (event == WEBKIT_LOAD_FINISHED) static_cast<TrevoxHandler*>(self)->OnLoadEnd(v);
}

}  // namespace

TrevoxHandler::TrevoxHandler(std::string initial_url) : initialUrl_(std::move(initial_url)) {
  g_instance = this;
}

TrevoxHandler::~TrevoxHandler() {
  // An older handler that goes late must not clear the entry of a newer one.
  if (g_instance == this) g_instance = nullptr;
  // Gives back the references taken in OnAfterCreated for views that were not closed.
  for (WebKitWebView* b : browsers_) g_object_unref(b);
}

TrevoxHandler* TrevoxHandler::GetInstance() { return g_instance; }

// The signals carry a plain pointer to this handler and are not disconnected here, so the handler
// must outlive the views it is attached to.
void TrevoxHandler::Attach(WebKitWebView* b) {
  g_signal_connect(b, "notify::title", G_CALLBACK(OnNotifyTitle), this);
  g_signal_connect(b, "close", G_CALLBACK(OnClose), this);
  // Popups and other origins go to the system browser, the page's own
  // downloads are saved, the rest is refused; F5 and Ctrl+R reload (the same
  // as the program's own windows).
  webkitview::Install(
      b, {.refused =
              [](const std::string& url) {
                std::fprintf(stderr, "trevox: blocked navigation to %s\n", url.c_str());
                std::fflush(stderr);
              },
          .open_failed =
              [](const std::string& url, const core::Error& e) {
                std::fprintf(stderr, "trevox: open %s in the browser: %s\n", url.c_str(),
                             e.message().c_str());
                std::fflush(stderr);
              },
          .saved =
              [](const std::string& path) {
                std::fprintf(stderr, "trevox: saved download to %s\n", path.c_str());
                std::fflush(stderr);
              },
          .download_failed =
              [](const std::string& url, const std::string& error) {
                std::fprintf(stderr, "trevox: download of %s failed: %s\n", url.c_str(),
                             error.c_str());
                std::fflush(stderr);
              }});
  g_signal_connect(b, "load-failed", G_CALLBACK(OnLoadFailed), this);
  g_signal_connect(b, "load-changed", G_CALLBACK(OnLoadChanged), this);
}

void TrevoxHandler::OnTitleChange(WebKitWebView* b, const std::string& title) {
  // A negative id means that no window is known for the page; its title is then still passed on.
  int id = PlatformWindowIdForBrowser(webkit_web_view_get_page_id(b));
  // A window whose title a command set keeps it; its page titles are dropped.
  if (id >= 0 && PlatformHostControlsTitle(id)) return;
  PlatformTitleChange(b, title);
}

void TrevoxHandler::OnAfterCreated(WebKitWebView* b) {
  // The list holds its own reference, given back in HandleBrowserClosing or in the destructor.
  browsers_.push_back(WEBKIT_WEB_VIEW(g_object_ref(b)));
  TrevoxWindowManager::GetInstance().OnBrowserCreated(b);
}

// The view is recorded even when the page has no window id yet, but CloseBrowserForWindowId can
// find the browser only once an id is recorded.
void TrevoxHandler::TrackBrowserWindow(WebKitWebView* b, GtkWidget* view) {
  browserViews_[b] = view;
  int id = PlatformWindowIdForBrowser(webkit_web_view_get_page_id(b));
  if (id >= 0) windowBrowsers_[id] = b;
}

void TrevoxHandler::DoClose(WebKitWebView*) {
  // Runs while the closing view is still listed. With two views open, the first close sees 2 and
  // leaves the flag alone; the second sees 1 and sets it.
  if (browsers_.size() == 1) isClosing_ = true;
}

void TrevoxHandler::OnBeforeClose(WebKitWebView* b) {
  // Looked up now because HandleBrowserClosing erases the entry, and the window is destroyed only
  // after that.
  GtkWidget* view = nullptr;
  if (auto it = browserViews_.find(b); it != browserViews_.end()) view = it->second;
  // Keep the browser alive until its window is gone.
  g_object_ref(b);
  HandleBrowserClosing(b);
  if (view) PlatformDestroyWindow(view);
  g_object_unref(b);
  if (browsers_.empty()) gtk_main_quit();
}

// Takes the browser out of all the bookkeeping but leaves its window standing. A second call for
// the same browser drops no further reference, since the release depends on finding it in the
// list.
void TrevoxHandler::HandleBrowserClosing(WebKitWebView* b) {
  GtkWidget* view = nullptr;
  if (auto it = browserViews_.find(b); it != browserViews_.end()) view = it->second;
  TrevoxWindowManager::GetInstance().OnBrowserClosed(b);
  browserViews_.erase(b);
  // The map is keyed by window id, so the browser has to be searched for by value.
  for (auto it = windowBrowsers_.begin(); it != windowBrowsers_.end();) {
    it = it->second == b ? windowBrowsers_.erase(it) : std::next(it);
  }
  if (view) PlatformUnregisterWindow(view);
  if (auto it = std::find(browsers_.begin(), browsers_.end(), b); it != browsers_.end()) {
    browsers_.erase(it);
    g_object_unref(b);
  }
}

// The same steps as after the "close" signal, but without asking the page, so beforeunload cannot
// stop it.
void TrevoxHandler::CloseNow(WebKitWebView* b) {
  DoClose(b);
  OnBeforeClose(b);
}

// True means that a browser was found and asked, not that it has closed.
bool TrevoxHandler::CloseBrowserForWindowId(int window_id) {
  auto it = windowBrowsers_.find(window_id);
  if (it == windowBrowsers_.end()) return false;
  // The page may refuse in beforeunload; "close" follows when it agrees.
  webkit_web_view_try_close(it->second);
  return true;
}

void TrevoxHandler::CloseAllBrowsers(bool force) {
  // CloseNow removes entries from browsers_, so the loop runs over a copy, and the extra
  // references keep each view valid until the end. With force and three views, the counts seen are
  // 3, 2 and 1, and the last close quits the main loop. Without force, a page that refuses stays
  // open.
  std::vector<WebKitWebView*> all = browsers_;
  for (WebKitWebView* b : all) g_object_ref(b);
  for (WebKitWebView* b : all) {
    if (force)
      CloseNow(b);
    else
      webkit_web_view_try_close(b);
  }
  for (WebKitWebView* b : all) g_object_unref(b);
}

bool TrevoxHandler::OnLoadError(WebKitWebView* b, const std::string& failed_url, GError* error) {
  // A cancelled load (also one the navigation filter stopped) shows nothing new.
  if (!error || g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
      g_error_matches(error, WEBKIT_POLICY_ERROR,
                      WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE)) {
    return false;
  }
  std::string page = ErrorPageHtml(failed_url, error->message ? error->message : "", error->code);
  webkit_web_view_load_alternate_html(b, page.c_str(), failed_url.c_str(), nullptr);
  return true;
}

void TrevoxHandler::OnLoadEnd(WebKitWebView*) {
  // One flag serves all views, so only the first load to finish in this handler is logged as the
  // milestone.
  if (firstPaintLogged_) return;
  firstPaintLogged_ = true;
  ColdStartLogMilestone("first-paint");
}

}  // namespace trevoxhost
