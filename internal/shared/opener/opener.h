// Web addresses handed to the user's browser with xdg-open (started with
// process::SpawnDetached). Used by the server and by the window programs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/shared/core/error.h"

namespace opener {

// An absolute http or https address with a host, without blanks or control
// characters: the only kind of text handed to the browser.
bool IsWebURL(std::string_view url);

// Opens the address in the user's browser (xdg-open found on PATH, started
// detached). Anything IsWebURL refuses is refused.
core::Status OpenInBrowser(const std::string& url);

}  // namespace opener
