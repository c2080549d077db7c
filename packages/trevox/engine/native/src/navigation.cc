/*
 * Reduces the shared navigation rule to a yes or no for staying in the window, and builds the
 * load-error page with its URL and error text escaped.
 */
#include "packages/trevox/engine/native/src/navigation.h"

#include <fmt/core.h>

#include "internal/shared/webview/navigation/navigation.h"

namespace trevoxhost {

bool IsAllowedNavigation(std::string_view start, std::string_view target) {
  return navigation::ForNavigation(start, target) == navigation::Action::kStay;
}

// Works in one pass over the input, so the ampersand of an entity it has just written is not
// escaped again. Text that already holds entities is escaped once more and shows literally.
std::string HtmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string ErrorPageHtml(std::string_view failed_url, std::string_view error_text, int code) {
  // Mostly the program behind the window has ended: say how to go on.
  return fmt::format(
      "<html><body bgcolor=\"white\"><h2>Failed to load URL {} with error {} ({}).</h2>"
      "<p>The program this window shows may have ended. Start it again, then reload this "
      "window (F5).</p></body></html>",
      HtmlEscape(failed_url), HtmlEscape(error_text), code);
}

}  // namespace trevoxhost
