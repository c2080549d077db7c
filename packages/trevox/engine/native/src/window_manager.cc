/*
 * Makes the host's GTK windows, puts a WebKit view in each and pairs the two by window id.
 * Initialize has to come first, since it stores the configuration and the WebKit settings that
 * CreateWindow uses. CreateWindow queues the id of each new window, and OnBrowserCreated takes the
 * oldest queued id for the browser it is given, so browsers must be reported in the order their
 * windows were made. Later title changes find the window by that id.
 */
#include "packages/trevox/engine/native/src/window_manager.h"

#include "internal/shared/webview/webkitview/webkitview.h"
#include "packages/trevox/engine/native/src/handler.h"
#include "packages/trevox/engine/native/src/platform_window.h"

namespace trevoxhost {

TrevoxWindowManager& TrevoxWindowManager::GetInstance() {
  // Never deleted, so the reference stays valid even while other static objects are torn down at
  // exit.
  static TrevoxWindowManager* instance = new TrevoxWindowManager();
  return *instance;
}

void TrevoxWindowManager::Initialize(const TrevoxConfig& config) {
  config_ = config;
  initialized_ = true;
  // The settings are made once: a second call replaces the configuration, but the debug choice of
  // the first call stays in force.
  if (!settings_) {
    webkitview::ConfigureContext();
    settings_ = webkitview::NewSettings(config.debug);
  }
}

int TrevoxWindowManager::CreatePrimaryWindow() {
  return CreateWindow(config_.url, config_.title, true);
}

int TrevoxWindowManager::CreateWindow(const std::string& url, const std::string& title,
                                      bool centre) {
  if (!initialized_) return -1;
  // Taken before the window is made, so a failed attempt uses up its number: if 3 fails, the next
  // window gets 4.
  int id = nextWindowId_++;
  GtkWidget* view =
      PlatformCreateWindow(config_.width, config_.height, config_.resizable, title, centre, id);
  if (!view) return -1;
  TrevoxHandler* handler = TrevoxHandler::GetInstance();
  if (!handler) return -1;
  // Queued only after both checks have passed; an id left behind by a failed window would be
  // paired with the next window's browser.
  pendingWindowIds_.push_back(id);
  // Every window shares one web process and one network process: a new
  // browser is related to one that is open.
  GtkWidget* browser = webkitview::NewView(settings_, handler->AnyBrowser());
  gtk_box_pack_start(GTK_BOX(view), browser, TRUE, TRUE, 0);
  // The window's application is the address it opens on.
  webkitview::SetHome(WEBKIT_WEB_VIEW(browser), url);
  handler->Attach(WEBKIT_WEB_VIEW(browser));
  handler->OnAfterCreated(WEBKIT_WEB_VIEW(browser));
  if (!url.empty()) webkit_web_view_load_uri(WEBKIT_WEB_VIEW(browser), url.c_str());
  PlatformShowWindow(view);
  return id;
}

int TrevoxWindowManager::OpenWindowWithId(const std::string& url, const std::string& title) {
  return CreateWindow(url.empty() ? config_.url : url, title.empty() ? config_.title : title, true);
}

void TrevoxWindowManager::OpenWindow(const std::string& url, const std::string& title) {
  (void)OpenWindowWithId(url, title);
}

void TrevoxWindowManager::SetWindowTitle(int window_id, const std::string& title,
                                         const std::string& subtitle) {
  GtkWidget* view = PlatformWindowForId(window_id);
  if (!view) return;
  PlatformSetHostTitle(window_id, title, subtitle);
  PlatformSetWindowTitle(view, title, subtitle);
}

void TrevoxWindowManager::OnBrowserCreated(WebKitWebView* browser) {
  // With ids 1 and 2 queued, the first browser reported gets 1; one reported with nothing queued
  // is ignored.
  if (pendingWindowIds_.empty()) return;
  int id = pendingWindowIds_.front();
  pendingWindowIds_.pop_front();
  PlatformRegisterWindowBrowser(id, webkit_web_view_get_page_id(browser));
  GtkWidget* view = PlatformWindowForId(id);
  if (TrevoxHandler* h = TrevoxHandler::GetInstance()) h->TrackBrowserWindow(browser, view);
  PlatformNotifyBrowserViewReady(browser, view);
}

void TrevoxWindowManager::OnBrowserClosed(WebKitWebView*) {}

}  // namespace trevoxhost
