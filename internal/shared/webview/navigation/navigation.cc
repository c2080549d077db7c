#include "internal/shared/webview/navigation/navigation.h"

#include <glib.h>

#include <optional>

#include "internal/shared/core/strings.h"
#include "internal/shared/opener/opener.h"

namespace navigation {
namespace {

bool HasScheme(std::string_view text, std::string_view scheme) {
  return text.size() >= scheme.size() &&
         core::EqualFoldASCII(text.substr(0, scheme.size()), scheme);
}

struct Origin {
  std::string scheme, host;
  int port = 0;
  bool operator==(const Origin&) const = default;
};

std::optional<Origin> OriginOf(std::string_view text) {
  if (!opener::IsWebURL(text)) return std::nullopt;
  std::string s(text);
  GError* err = nullptr;
  GUri* uri = g_uri_parse(s.c_str(), G_URI_FLAGS_NONE, &err);
  if (!uri) {
    g_clear_error(&err);
    return std::nullopt;
  }
  Origin o;
  const char* scheme = g_uri_get_scheme(uri);
  const char* host = g_uri_get_host(uri);
  o.scheme = core::ToLowerASCII(scheme ? scheme : "");
  o.host = core::ToLowerASCII(host ? host : "");
  o.port = g_uri_get_port(uri);
  g_uri_unref(uri);
  if (o.host.empty()) return std::nullopt;
  if (o.port < 0) o.port = o.scheme == "https" ? 443 : 80;
  return o;
}

}  // namespace

bool SameOrigin(std::string_view a, std::string_view b) {
  auto oa = OriginOf(a), ob = OriginOf(b);
  return oa && ob && *oa == *ob;
}

Action ForNavigation(std::string_view home, std::string_view target) {
  if (SameOrigin(home, target)) return Action::kStay;
  // A blob: address carries the origin of the page that made it; a data:
  // address in the window can only come from the window's own page. Both
  // are what a page's download links point at, never pages to show.
  if (HasScheme(target, "blob:")) {
    return SameOrigin(home, target.substr(5)) ? Action::kDownload : Action::kRefuse;
  }
  if (HasScheme(target, "data:")) {
    return OriginOf(home) ? Action::kDownload : Action::kRefuse;
  }
  return ForNewWindow(target);
}

Action ForNewWindow(std::string_view target) {
  return OriginOf(target) ? Action::kOpenInBrowser : Action::kRefuse;
}

}  // namespace navigation
