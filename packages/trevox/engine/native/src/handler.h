// TrevoxHandler: the one client of every browser (WebKitGTK web view) of the
// host. It keeps the open browsers and their windows, turns page titles into
// window titles unless a command took a window's title over,
// shows an error page for failed loads, logs the first paint and ends the
// main loop when the last browser has closed. Navigations follow the filter
// every window kind shares (webview/navigation). UI thread only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <string>
#include <vector>

namespace trevoxhost {

class TrevoxHandler {
 public:
  explicit TrevoxHandler(std::string initial_url);
  ~TrevoxHandler();
  TrevoxHandler(const TrevoxHandler&) = delete;
  TrevoxHandler& operator=(const TrevoxHandler&) = delete;

  // The process-wide instance, or nullptr.
  static TrevoxHandler* GetInstance();

  // Connects the browser's signals to this handler.
  void Attach(WebKitWebView* browser);

  // Browser events.
  void OnTitleChange(WebKitWebView* browser, const std::string& title);
  void OnAfterCreated(WebKitWebView* browser);
  void DoClose(WebKitWebView* browser);
  void OnBeforeClose(WebKitWebView* browser);
  // True when the handler replaced the failed page.
  bool OnLoadError(WebKitWebView* browser, const std::string& failed_url, GError* error);
  void OnLoadEnd(WebKitWebView* browser);

  // Records where a browser lives (its window's content view).
  void TrackBrowserWindow(WebKitWebView* browser, GtkWidget* view);
  // Asks the window's browser to close, not forced; false without one.
  bool CloseBrowserForWindowId(int window_id);
  // Forgets a browser; quits the main loop when none is left.
  void HandleBrowserClosing(WebKitWebView* browser);
  // Asks every browser to close; `force` skips the page's consent.
  void CloseAllBrowsers(bool force);
  bool isClosing() const { return isClosing_; }
  size_t browserCount() const { return browsers_.size(); }
  // An open browser (the first), or nullptr.
  WebKitWebView* AnyBrowser() const { return browsers_.empty() ? nullptr : browsers_.front(); }

 private:
  // Closes the browser now: forgets it and destroys its window.
  void CloseNow(WebKitWebView* browser);

  std::string initialUrl_;
  std::vector<WebKitWebView*> browsers_;  // each holds a reference
  std::map<WebKitWebView*, GtkWidget*> browserViews_;
  std::map<int, WebKitWebView*> windowBrowsers_;
  bool isClosing_ = false;
  bool firstPaintLogged_ = false;
};

}  // namespace trevoxhost
