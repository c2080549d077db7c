/*
 * Finds windows on an X display and sends them input from outside the program that owns them.
 * FindWindow gives the box FocusWindow needs; ClickAt and PressKey then act on whatever lies at
 * the point or holds the focus. Each of these calls opens and closes its own connection. Those
 * that touch other programs' windows swap Xlib's error handler, which belongs to the whole
 * process, so they must not overlap in several threads. KillXServer uses no X connection and works
 * through /proc.
 */
#include "internal/shared/testutil/x11/x11.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>

namespace testutil {
namespace {

// Windows come and go while the tree is read; a vanished one is skipped
// instead of ending the process through Xlib's default handler.
int IgnoreXError(Display*, XErrorEvent*) { return 0; }

// The window's name as WindowNames reads it.
std::string NameOf(Display* d, Window w) {
  Atom net_wm_name = XInternAtom(d, "_NET_WM_NAME", False);
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom type;
  int format;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string name;
  // The length 4096 counts 32-bit units, so up to 16384 bytes of a title are read. count is in
  // items of the property's format, which are bytes for UTF8_STRING.
  if (XGetWindowProperty(d, w, net_wm_name, 0, 4096, False, utf8, &type, &format, &count, &after,
                         &data) == Success &&
      data && type == utf8) {
    name.assign(reinterpret_cast<char*>(data), count);
  } else {
    char* n = nullptr;
    if (XFetchName(d, w, &n) && n) {
      name = n;
      XFree(n);
    }
  }
  // Xlib can hand back a buffer even if the type did not match, so it is freed on both paths.
  if (data) XFree(data);
  return name;
}

using DisplayPtr = std::unique_ptr<Display, int (*)(Display*)>;

// A failed open gives a null pointer, for which unique_ptr does not call XCloseDisplay.
DisplayPtr Open(const std::string& display) {
  return DisplayPtr(XOpenDisplay(display.c_str()), XCloseDisplay);
}

}  // namespace

std::optional<WindowBox> FindWindow(const std::string& display, const std::string& name) {
  DisplayPtr d = Open(display);
  if (!d) return std::nullopt;
  auto previous = XSetErrorHandler(IgnoreXError);
  std::optional<WindowBox> found;
  Window root = DefaultRootWindow(d.get()), parent, *children = nullptr;
  unsigned n = 0;
  if (XQueryTree(d.get(), root, &root, &parent, &children, &n)) {
    // These are the root's direct children, and the first match that is viewable wins.
    for (unsigned i = 0; i < n && !found; ++i) {
      XWindowAttributes a;
      if (NameOf(d.get(), children[i]) != name) continue;
      // An unmapped window of the same name is passed over, as is one that vanished since the tree
      // was read.
      if (!XGetWindowAttributes(d.get(), children[i], &a) || a.map_state != IsViewable) continue;
      int x = 0, y = 0;
      Window child;
      // The attributes give the outer corner, border included. Translating the window's own 0,0
      // gives the inner one: at x 10 with a border of 2, the result is 12.
      XTranslateCoordinates(d.get(), children[i], root, 0, 0, &x, &y, &child);
      found = WindowBox{children[i], x, y, a.width, a.height};
    }
    if (children) XFree(children);
  }
  // X errors arrive late; syncing first makes them reach IgnoreXError and not the handler that is
  // put back next.
  XSync(d.get(), False);
  XSetErrorHandler(previous);
  return found;
}

bool FocusWindow(const std::string& display, const WindowBox& w) {
  DisplayPtr d = Open(display);
  if (!d) return false;
  auto previous = XSetErrorHandler(IgnoreXError);
  XRaiseWindow(d.get(), w.id);
  // The server refuses focus for a window that is not viewable, and that error is ignored: the
  // result true means the requests were sent, not that the focus moved.
  XSetInputFocus(d.get(), w.id, RevertToPointerRoot, CurrentTime);
  // The middle comes from the box as FindWindow saw it: x 100 and width 300 give 250. A window
  // moved since then is missed.
  XTestFakeMotionEvent(d.get(), -1, w.x + w.width / 2, w.y + w.height / 2, CurrentTime);
  XSync(d.get(), False);
  XSetErrorHandler(previous);
  return true;
}

bool ClickAt(const std::string& display, int x, int y) {
  DisplayPtr d = Open(display);
  if (!d) return false;
  // A button event carries no position, so the pointer has to be moved first.
  XTestFakeMotionEvent(d.get(), -1, x, y, CurrentTime);
  XTestFakeButtonEvent(d.get(), 1, True, CurrentTime);
  XTestFakeButtonEvent(d.get(), 1, False, CurrentTime);
  XSync(d.get(), False);
  return true;
}

bool PressKey(const std::string& display, const std::string& key, bool ctrl) {
  DisplayPtr d = Open(display);
  if (!d) return false;
  KeyCode code = XKeysymToKeycode(d.get(), XStringToKeysym(key.c_str()));
  KeyCode control = XKeysymToKeycode(d.get(), XK_Control_L);
  // An unknown key name ends up as code 0. Leaving before the first event means no key is left
  // half pressed.
  if (code == 0 || control == 0) return false;
  // Ctrl goes down first and up last; left down, it would change later input on this display.
  // Shift is not added, so on common layouts "R" presses the same key as "r".
  if (ctrl) XTestFakeKeyEvent(d.get(), control, True, CurrentTime);
  XTestFakeKeyEvent(d.get(), code, True, CurrentTime);
  XTestFakeKeyEvent(d.get(), code, False, CurrentTime);
  if (ctrl) XTestFakeKeyEvent(d.get(), control, False, CurrentTime);
  XSync(d.get(), False);
  return true;
}

std::set<std::string> WindowNames(const std::string& display) {
  std::set<std::string> names;
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return names;
  Atom net_wm_name = XInternAtom(d, "_NET_WM_NAME", False);
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  // The walk covers the whole tree, so windows inside a window manager's frame are found too. It
  // is a std::function because it calls itself.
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
    // For a window that vanished this returns 0, and the walk goes on with its siblings.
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

bool KillXServer(const std::string& display) {
  if (display.size() < 2 || display[0] != ':') return false;
  // The server is the process that holds the listening socket
  // /tmp/.X11-unix/X<N> (or its abstract twin): its inode from
  // /proc/net/unix, its holder from the processes' descriptors.
  const std::string path = "/tmp/.X11-unix/X" + display.substr(1);
  std::set<std::string> inodes;
  std::ifstream unix_table("/proc/net/unix");
  std::string line;
  while (std::getline(unix_table, line)) {
    std::istringstream fields(line);
    std::string num, refs, proto, flags, type, st, inode, name;
    // Sockets without a name have no eighth field and drop out here. The table's heading has eight
    // words, but its last one matches neither name.
    if (!(fields >> num >> refs >> proto >> flags >> type >> st >> inode >> name)) continue;
    // This is the form in which /proc/<pid>/fd links show a socket. Connections the server
    // accepted carry the same name, so there may be several inodes.
    if (name == path || name == "@" + path) inodes.insert("socket:[" + inode + "]");
  }
  if (inodes.empty()) return false;
  for (const auto& proc : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = proc.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    // A process that has ended, or whose descriptors we may not read, sets ec and is passed over.
    for (const auto& fd : std::filesystem::directory_iterator(proc.path() / "fd", ec)) {
      std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
      if (!ec && inodes.count(target)) return ::kill(std::stoi(pid), SIGKILL) == 0;
    }
  }
  // The socket is listed but no process whose descriptors we can read holds it.
  return false;
}

}  // namespace testutil
