#include "packages/trevox/engine/native/src/window_manager.h"

#include "packages/trevox/engine/native/src/handler.h"
#include "packages/trevox/engine/native/src/platform_window.h"

namespace trevoxhost {

TrevoxWindowManager& TrevoxWindowManager::GetInstance() {
  static TrevoxWindowManager* instance = new TrevoxWindowManager();
  return *instance;
}

void TrevoxWindowManager::Initialize(const TrevoxConfig& config) {
  config_ = config;
  initialized_ = true;
  if (!settings_) {
    settings_ = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings_, config.debug);
  }
}

int TrevoxWindowManager::CreatePrimaryWindow() {
  return CreateWindow(config_.url, config_.title, true);
}

int TrevoxWindowManager::CreateWindow(const std::string& url, const std::string& title,
                                      bool centre) {
  if (!initialized_) return -1;
  int id = nextWindowId_++;
  GtkWidget* view =
      PlatformCreateWindow(config_.width, config_.height, config_.resizable, title, centre, id);
  if (!view) return -1;
  TrevoxHandler* handler = TrevoxHandler::GetInstance();
  if (!handler) return -1;
  pendingWindowIds_.push_back(id);
  GtkWidget* browser = webkit_web_view_new_with_settings(settings_);
  gtk_box_pack_start(GTK_BOX(view), browser, TRUE, TRUE, 0);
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
