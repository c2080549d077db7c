#include "internal/shared/testutil/x11/x11.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <functional>

namespace testutil {
namespace {

// Windows come and go while the tree is read; a vanished one is skipped
// instead of ending the process through Xlib's default handler.
int IgnoreXError(Display*, XErrorEvent*) { return 0; }

}  // namespace

std::set<std::string> WindowNames(const std::string& display) {
  std::set<std::string> names;
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return names;
  Atom net_wm_name = XInternAtom(d, "_NET_WM_NAME", False);
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  std::function<void(Window)> walk = [&](Window w) {
    // The UTF-8 name first (titles with non-ASCII text), else WM_NAME.
    Atom type;
    int format;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, w, net_wm_name, 0, 4096, False, utf8, &type, &format, &count, &after,
                           &data) == Success &&
        data && type == utf8) {
      names.insert(std::string(reinterpret_cast<char*>(data), count));
    } else {
      char* name = nullptr;
      if (XFetchName(d, w, &name) && name) {
        names.insert(name);
        XFree(name);
      }
    }
    if (data) XFree(data);
    Window root, parent, *children = nullptr;
    unsigned n = 0;
    if (XQueryTree(d, w, &root, &parent, &children, &n)) {
      for (unsigned i = 0; i < n; ++i) walk(children[i]);
      if (children) XFree(children);
    }
  };
  auto previous = XSetErrorHandler(IgnoreXError);
  walk(DefaultRootWindow(d));
  XSync(d, False);
  XSetErrorHandler(previous);
  XCloseDisplay(d);
  return names;
}

}  // namespace testutil
