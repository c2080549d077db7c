// TrevoxWindowManager: makes the host's windows, one browser each, hands out
// window ids (0 for the primary window, never reused), binds each browser to
// its window and sets titles on command. UI thread only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <string>

#include "packages/trevox/engine/native/src/control_server.h"
#include "packages/trevox/engine/native/src/host_config.h"

namespace trevoxhost {

class TrevoxWindowManager : public WindowCommands {
 public:
  static TrevoxWindowManager& GetInstance();

  void Initialize(const TrevoxConfig& config);
  // The start URL and title, centred; the window id or -1.
  int CreatePrimaryWindow();
  int CreateWindow(const std::string& url, const std::string& title, bool centre);

  // Control commands (empty url or title take the configured ones).
  void OpenWindow(const std::string& url, const std::string& title) override;
  void SetWindowTitle(int window_id, const std::string& title,
                      const std::string& subtitle) override;
  int OpenWindowWithId(const std::string& url, const std::string& title);

  void OnBrowserCreated(WebKitWebView* browser);
  void OnBrowserClosed(WebKitWebView* browser);

 private:
  TrevoxWindowManager() = default;

  TrevoxConfig config_;
  bool initialized_ = false;
  int nextWindowId_ = 0;
  std::deque<int> pendingWindowIds_;
  WebKitSettings* settings_ = nullptr;
};

}  // namespace trevoxhost
