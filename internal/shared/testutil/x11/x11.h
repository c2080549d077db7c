// Test helper: the windows on an X display, and real input for them (XTest).
// Kept apart from testutil so that only window tests link Xlib, and so that
// Xlib's macros never meet other headers.
#pragma once

#include <optional>
#include <set>
#include <string>

namespace testutil {

std::set<std::string> WindowNames(const std::string& display);

// A top-level window with that name: its id and its place on the screen.
struct WindowBox {
  unsigned long id = 0;
  int x = 0, y = 0, width = 0, height = 0;
};
std::optional<WindowBox> FindWindow(const std::string& display, const std::string& name);

// Gives the window the keyboard focus and puts the pointer in its middle.
bool FocusWindow(const std::string& display, const WindowBox& window);
// A left click at a point of the screen.
bool ClickAt(const std::string& display, int x, int y);
// Presses and releases a key ("F5", "r", ...), with Ctrl held when asked.
bool PressKey(const std::string& display, const std::string& key, bool ctrl = false);

// Ends the X server of the display (":N") at once, as a crash or a closed
// session would: its clients lose their connection. The server is the
// process holding the display's socket.
bool KillXServer(const std::string& display);

}  // namespace testutil
