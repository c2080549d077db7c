// Test helper: the names of the windows on an X display. Kept apart so that
// Xlib's macros never meet other headers.
#pragma once

#include <set>
#include <string>

std::set<std::string> WindowNames(const std::string& display);
