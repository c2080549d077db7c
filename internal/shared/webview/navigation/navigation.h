// Where a window's navigations go. A window belongs to one application, the
// origin it was opened on: navigations within that origin stay in the
// window; a link or a popup to any other web address opens in the user's
// browser; the application's own blob: and data: addresses (what a page's
// "save file" link points at) are saved as files; everything else (files,
// other schemes, unparsable text) is refused. Shared by the program's own
// windows and by trevox-host.
#pragma once

#include <string>
#include <string_view>

namespace navigation {

enum class Action {
  kStay,           // load it in the window
  kOpenInBrowser,  // hand it to the system browser; the window stays put
  kDownload,       // save what it points at as a file; the window stays put
  kRefuse,         // drop it
};

// A navigation of a window whose application lives at `home`.
Action ForNavigation(std::string_view home, std::string_view target);
// A request for a new window (window.open, a link with a target).
Action ForNewWindow(std::string_view target);

// Scheme, host and port equal (default ports filled in, host names in lower
// case); only http and https addresses have an origin here.
bool SameOrigin(std::string_view a, std::string_view b);

}  // namespace navigation
