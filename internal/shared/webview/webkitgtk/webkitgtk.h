// The native web view of quendal-desktop on Linux: a GTK 3 window with a
// header bar (title and subtitle) holding one WebKitGTK 4.1 web view. All
// windows share the GTK main loop of the thread that called Init; only the
// program links this library.
#pragma once

#include <memory>

#include "internal/shared/core/error.h"
#include "internal/shared/webview/webview.h"

namespace webkitgtk {

// Prepares GTK on the calling thread, which must be the one that later runs
// the windows. Fails without a display (DISPLAY and WAYLAND_DISPLAY unset)
// or when GTK cannot open it.
core::Status Init();

// A new, shown window (UI thread only).
core::Result<std::shared_ptr<webview::WebView>> New(const webview::Options& options);

// Init and New as a backend for the program's start-up.
webview::Backend Backend();

// The window's initial size.
inline int kDefaultWidth = 1280;
inline int kDefaultHeight = 800;

}  // namespace webkitgtk
