/*
 * Stores header fields as one flat list of name and value pairs and finds them by linear scan.
 * Lookups fold ASCII case themselves, so they do not rely on the stored spelling. Names are
 * canonicalized in Add, which Set also goes through.
 */
#include "internal/shared/httpserver/headers.h"

#include "internal/shared/core/strings.h"

namespace httpserver {
namespace {

bool IsTokenChar(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name) {
    if (!IsTokenChar(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Updated after the case change, so a hyphen affects the next letter: "x-REQUEST-id" becomes
    // "X-Request-Id".
    upper = c == '-';
  }
  return out;
}

std::string Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : entries_) {
    if (core::EqualFoldASCII(k, name)) return v;
  }
  // An absent name and an empty value look the same here; Has tells them apart.
  return "";
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : entries_) {
    if (core::EqualFoldASCII(k, name)) out.push_back(v);
  }
  return out;
}

bool Headers::Has(std::string_view name) const {
  for (const auto& [k, v] : entries_) {
    if (core::EqualFoldASCII(k, name)) return true;
  }
  return false;
}

void Headers::Set(std::string_view name, std::string_view value) {
  // Deleting first drops all duplicates, and the new entry goes to the end of the list.
  Del(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  entries_.emplace_back(CanonicalHeaderKey(name), std::string(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(entries_, [&](const Entry& e) { return core::EqualFoldASCII(e.first, name); });
}

bool HeaderHasToken(const Headers& h, std::string_view name, std::string_view token) {
  for (const auto& [k, v] : h.entries()) {
    if (!core::EqualFoldASCII(k, name)) continue;
    for (const auto& piece : core::Split(v, ",")) {
      // Splitting "keep-alive, Upgrade" leaves " Upgrade", which matches only once trimmed.
      if (core::EqualFoldASCII(core::TrimChars(piece, " \t"), token)) return true;
    }
  }
  return false;
}

}  // namespace httpserver
