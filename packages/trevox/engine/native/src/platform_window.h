// trevox-host's window-system side (GTK 3): windows with a header bar
// (title and subtitle), found by window id, and the records that link
// windows, browsers and titles set by commands. The rest of the host never
// calls GTK window functions directly. UI thread only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <string>

namespace trevoxhost {

// A new window with that title, recorded under the id; returns its content
// view (the container that holds the browser), or nullptr.
GtkWidget* PlatformCreateWindow(int width, int height, bool resizable, const std::string& title,
                                bool centre, int window_id);
// Shows the view's window and brings it to the front.
void PlatformShowWindow(GtkWidget* view);
// The content view of that window, or nullptr.
GtkWidget* PlatformWindowForId(int window_id);
void PlatformSetWindowTitle(GtkWidget* view, const std::string& title, const std::string& subtitle);
// A "set-title" command took this window's title over.
void PlatformSetHostTitle(int window_id, const std::string& title, const std::string& subtitle);
bool PlatformHostControlsTitle(int window_id);
void PlatformRegisterWindowBrowser(int window_id, uint64_t browser_id);
// -1 when none.
int PlatformWindowIdForBrowser(uint64_t browser_id);
// Forgets every record of the view's window.
void PlatformUnregisterWindow(GtkWidget* view);
void PlatformNotifyBrowserViewReady(WebKitWebView* browser, GtkWidget* view);
// The title of the window that shows the browser.
void PlatformTitleChange(WebKitWebView* browser, const std::string& title);
// Destroys the view's window.
void PlatformDestroyWindow(GtkWidget* view);

}  // namespace trevoxhost
