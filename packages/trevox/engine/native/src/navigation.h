// The host's navigation filter and its load-error page.
#pragma once

#include <string>
#include <string_view>

namespace trevoxhost {

// Whether a navigation stays in the window: a target on the start URL's
// origin (scheme, host and port). Other web addresses go to the system
// browser and everything else is refused (webview/navigation, which every
// window kind shares).
bool IsAllowedNavigation(std::string_view start, std::string_view target);

// The page shown in place of a failed load; URL and error text are
// HTML-escaped.
std::string ErrorPageHtml(std::string_view failed_url, std::string_view error_text, int code);

std::string HtmlEscape(std::string_view s);

}  // namespace trevoxhost
