// The host's navigation filter and its load-error page.
#pragma once

#include <string>
#include <string_view>

namespace trevoxhost {

// http(s) targets on the loopback names, or on the start URL's host (scheme
// and port not compared); everything else, empty and unparsable targets
// included, is refused.
bool IsAllowedNavigation(std::string_view start, std::string_view target);

// The page shown in place of a failed load; URL and error text are
// HTML-escaped.
std::string ErrorPageHtml(std::string_view failed_url, std::string_view error_text, int code);

std::string HtmlEscape(std::string_view s);

}  // namespace trevoxhost
