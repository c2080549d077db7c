/*
 * Checks that an address is an absolute https URL and only then hands it to the system opener.
 */
#include "internal/quendaldesktop/system_browser.h"

#include "internal/shared/core/strings.h"
#include "internal/shared/opener/opener.h"

namespace quendaldesktop {

bool isBrowsableURL(std::string_view url) {
  // substr stops at the end of a short text, so anything under eight characters simply compares
  // unequal.
  return core::ToLowerASCII(url.substr(0, 8)) == "https://" && opener::IsWebURL(url);
}

core::Status openSystemBrowser(const std::string& url) {
  if (!isBrowsableURL(url)) return core::Fail("only https addresses open in the browser");
  return opener::OpenInBrowser(url);
}

}  // namespace quendaldesktop
