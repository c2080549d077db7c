// Test helper: the names of the windows on an X display. Kept apart from
// testutil so that only window tests link Xlib, and so that Xlib's macros
// never meet other headers.
#pragma once

#include <set>
#include <string>

namespace testutil {

std::set<std::string> WindowNames(const std::string& display);

}  // namespace testutil
