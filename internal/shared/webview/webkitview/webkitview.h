// What every WebKitGTK window of the system shares (the program's own
// windows and trevox-host's): one web context with a cache model for a
// single-page application, views related to an open one so that all windows
// of a process share one web process and one network process, settings that
// keep a page's memory small, the navigation filter (webview/navigation),
// links to javascript: addresses that do nothing, downloads saved to the
// user's download folder, and F5 / Ctrl+R reloading. UI thread only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <string>

#include "internal/shared/core/error.h"

namespace webkitview {

// Once, before the first view: the default web context's cache model and
// its downloads.
void ConfigureContext();

// Settings for an application view (the caller unrefs them). Rendering
// without GPU compositing: a software compositor's buffers cost each window
// well over 100 MiB where no GPU takes them.
WebKitSettings* NewSettings(bool debug);

// A new view with those settings, related to `open` (when given) so that it
// joins its web process — once `open` has shown a page. A view related to
// one whose web process is still starting gets a second web process of its
// own and never loads its page, so until then the new view starts unrelated.
GtkWidget* NewView(WebKitSettings* settings, WebKitWebView* open);

struct Hooks {
  // A navigation or popup that was dropped (for the log).
  std::function<void(const std::string& url)> refused;
  // The browser could not be started for an address.
  std::function<void(const std::string& url, const core::Error& error)> open_failed;
  // A download of the view was saved to `path`, or failed.
  std::function<void(const std::string& path)> saved;
  std::function<void(const std::string& url, const std::string& error)> download_failed;
};

// The event a view's page receives when one of its downloads ends, with
// detail {name, path} or {name, error}: a page can say so.
inline constexpr const char* kDownloadEvent = "quendal-download";

// Records the address the window's application lives at (its first load);
// until then every navigation within the window is refused.
void SetHome(WebKitWebView* view, const std::string& url);
std::string Home(WebKitWebView* view);

// Connects the filter (navigations, links with a target, window.open), the
// script that keeps javascript: links from running, and F5 / Ctrl+R
// reloading to the view.
void Install(WebKitWebView* view, Hooks hooks);

// F5, or R with Ctrl (Shift allowed, no Alt or Super).
bool IsReloadKey(guint keyval, guint state);

// Once GTK has opened an X display: when the X server goes away (it ended,
// crashed, or the session closed), the process ends as the toolkit would
// end it, but its last word is `say` with why, so that its log (and a
// launcher, which shows the host's last line) tells the reason. Does
// nothing on other display kinds.
void SayWhyTheDisplayEnded(void (*say)(const std::string& why));

// The sentence said for a lost display named `display` with the error
// `err` (an errno value).
std::string DisplayLostText(const std::string& display, int err);

}  // namespace webkitview
