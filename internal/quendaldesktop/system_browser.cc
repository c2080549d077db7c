#include "internal/quendaldesktop/system_browser.h"

#include "internal/quendaldesktop/window.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/process/process.h"

namespace quendaldesktop {

bool isBrowsableURL(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() <= kScheme.size()) return false;
  if (core::ToLowerASCII(url.substr(0, kScheme.size())) != kScheme) return false;
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  std::string_view rest = url.substr(kScheme.size());
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  return !authority.empty() && authority.front() != ':';  // a host is required
}

core::Status openSystemBrowser(const std::string& url) {
  if (!isBrowsableURL(url)) return core::Fail("only https addresses open in the browser");
  auto opener = process::LookPath("xdg-open");
  if (!opener) return core::Fail("no browser opener found (xdg-open)");
  return startDetachedWindowProcess(*opener, {url});
}

}  // namespace quendaldesktop
