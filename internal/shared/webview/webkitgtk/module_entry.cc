// The entry point of the window module (see webview/module.h): the program
// loads this shared object only when it opens a window.
#include "internal/shared/webview/module.h"
#include "internal/shared/webview/webkitgtk/webkitgtk.h"

extern "C" __attribute__((visibility("default"))) bool qd_webview_backend(int interface_version,
                                                                          webview::Backend* out) {
  if (interface_version != webview::kModuleInterface || !out) return false;
  *out = webkitgtk::Backend();
  return true;
}
