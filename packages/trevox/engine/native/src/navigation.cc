#include "packages/trevox/engine/native/src/navigation.h"

#include <fmt/core.h>
#include <glib.h>

#include "internal/shared/core/strings.h"

namespace trevoxhost {
namespace {

struct Parsed {
  std::string scheme;
  std::string host;
};

bool Parse(std::string_view text, Parsed* out) {
  std::string s(text);
  GError* err = nullptr;
  GUri* uri = g_uri_parse(s.c_str(), G_URI_FLAGS_NONE, &err);
  if (!uri) {
    g_clear_error(&err);
    return false;
  }
  const char* scheme = g_uri_get_scheme(uri);
  const char* host = g_uri_get_host(uri);
  out->scheme = scheme ? scheme : "";
  // Host names compare the way the browser engine spells them: lower case.
  out->host = core::ToLowerASCII(host ? host : "");
  g_uri_unref(uri);
  return true;
}

}  // namespace

bool IsAllowedNavigation(std::string_view start, std::string_view target) {
  if (target.empty()) return false;
  Parsed t;
  if (!Parse(target, &t)) return false;
  if (t.scheme != "http" && t.scheme != "https") return false;
  if (t.host == "127.0.0.1" || t.host == "localhost" || t.host == "[::1]" || t.host == "::1") {
    return true;
  }
  Parsed s;
  if (!Parse(start, &s) || s.host.empty()) return false;
  return s.host == t.host;
}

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
  return fmt::format(
      "<html><body bgcolor=\"white\"><h2>Failed to load URL {} with error {} ({}).</h2>"
      "</body></html>",
      HtmlEscape(failed_url), HtmlEscape(error_text), code);
}

}  // namespace trevoxhost
