// The system web browser, for the auth server's sign-in pages: xdg-open on
// an https address, started detached. Nothing else is ever opened this way
// (no files, no other schemes).
#pragma once

#include <string>
#include <string_view>

#include "internal/shared/core/error.h"

namespace quendaldesktop {

// An absolute https URL with a host and no blanks or control characters.
bool isBrowsableURL(std::string_view url);

// Opens the URL in the user's browser; refuses anything isBrowsableURL
// refuses. Only a failure to start the opener is reported.
core::Status openSystemBrowser(const std::string& url);

}  // namespace quendaldesktop
