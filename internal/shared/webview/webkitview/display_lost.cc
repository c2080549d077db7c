// The X server going away under a window: said, then the process ends.
// Kept apart from webkitview.cc because Xlib's headers define macros (Status,
// None, Bool) that collide with ordinary names.
#include <fmt/core.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/shared/webview/webkitview/webkitview.h"

// After every other header: Xlib's macros reach only what follows.
#include <gdk/gdkx.h>

namespace webkitview {
namespace {

void (*g_say_display_lost)(const std::string&) = nullptr;

// Xlib calls it when the connection to the X server breaks; it must not
// return (Xlib would end the process itself).
int OnDisplayLost(Display* display) {
  const int err = errno;
  if (g_say_display_lost) {
    g_say_display_lost(DisplayLostText(display ? DisplayString(display) : "", err));
  }
  ::_exit(1);
}

}  // namespace

std::string DisplayLostText(const std::string& display, int err) {
  return fmt::format(
      "lost the display {} ({}): the X server ended or closed the connection; every window "
      "and this process end",
      display.empty() ? "(unknown)" : display, std::strerror(err));
}

void SayWhyTheDisplayEnded(void (*say)(const std::string& why)) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return;
  g_say_display_lost = say;
  // In place of the toolkit's handler, which says it over three lines.
  XSetIOErrorHandler(OnDisplayLost);
}

}  // namespace webkitview
