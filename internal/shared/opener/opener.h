// Programs started apart from this process: detached children (never
// waited for, never a zombie of ours), and web addresses handed to the
// user's browser with xdg-open. Used by the server and by the window
// programs, which share no other process code.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/shared/core/error.h"

namespace opener {

// Starts `exe` with `args` in a session of its own, detached from this
// process, with its standard streams on /dev/null and the given environment
// (KEY=VALUE entries). Only a failure to start it is returned.
core::Status StartDetached(const std::string& exe, const std::vector<std::string>& args,
                           const std::vector<std::string>& env);

// An absolute http or https address with a host, without blanks or control
// characters: the only kind of text handed to the browser.
bool IsWebURL(std::string_view url);

// Opens the address in the user's browser (xdg-open found on PATH, started
// detached). Anything IsWebURL refuses is refused.
core::Status OpenInBrowser(const std::string& url);

}  // namespace opener
