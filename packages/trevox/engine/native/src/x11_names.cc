/*
 * Walks the window tree of a display's default screen from the root down and collects the names
 * into a set, so equal names appear once; a display that cannot be opened gives an empty set.
 */
#include "packages/trevox/engine/native/src/x11_names.h"

#include <X11/Xlib.h>

#include <functional>

std::set<std::string> WindowNames(const std::string& display) {
  std::set<std::string> names;
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return names;
  std::function<void(Window)> walk = [&](Window w) {
    char* name = nullptr;
    if (XFetchName(d, w, &name) && name) {
      names.insert(name);
      XFree(name);
    }
    Window root, parent, *children = nullptr;
    unsigned n = 0;
    if (XQueryTree(d, w, &root, &parent, &children, &n)) {
      for (unsigned i = 0; i < n; ++i) walk(children[i]);
      // Xlib allocated the child list, so it is freed here, after the recursion has finished
      // reading it.
      if (children) XFree(children);
    }
  };
  walk(DefaultRootWindow(d));
  XCloseDisplay(d);
  return names;
}
