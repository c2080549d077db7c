/*
 * Vets an address by its bytes, scheme and host, then starts xdg-open with it as a single
 * argument.
 */
#include "internal/shared/opener/opener.h"

#include "internal/shared/core/environ.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/process/process.h"

namespace opener {

bool IsWebURL(std::string_view url) {
  // Unsigned, so that bytes from 0x80 up pass; as negative chars they would count as blanks.
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  std::string lower = core::ToLowerASCII(url.substr(0, 8));
  std::string_view rest;
  if (lower.starts_with("https://")) {
    rest = url.substr(8);
  } else if (lower.starts_with("http://")) {
    rest = url.substr(7);
  } else {
    return false;
  }
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // A host is required (not only a port or a user).
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  return !authority.empty() && authority.front() != ':';
}

core::Status OpenInBrowser(const std::string& url) {
  if (!IsWebURL(url)) return core::Fail("only http and https addresses open in the browser");
  auto xdg = process::LookPath("xdg-open");
  if (!xdg) return core::Fail("no browser opener found (xdg-open)");
  return process::SpawnDetached(*xdg, {url}, core::Environ());
}

}  // namespace opener
