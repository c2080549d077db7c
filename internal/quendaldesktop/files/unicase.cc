/*
 * Changes the case of UTF-8 text one rune at a time and sorts runes into word and upper-case ones.
 * Both case directions run through MapRunes, which takes the mapping as a parameter. ASCII is
 * answered by plain comparisons; ICU is asked only from 0x80 up.
 */
#include "internal/quendaldesktop/files/unicase.h"

#include <unicode/uchar.h>

#include "internal/shared/core/strings.h"

namespace files {
namespace {

// True when each rune kept its UTF-8 length, so that a byte offset in `out` is the same offset in
// `s`. The Kelvin sign U+212A (3 bytes) lowers to "k" (1 byte) and gives false, though `out` is
// still complete.
template <typename Map>
bool MapRunes(std::string_view s, std::string& out, Map map) {
  out.clear();
  out.reserve(s.size());
  bool same = true;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(map(c)));
      ++i;
      continue;
    }
    core::DecodedRune d = core::DecodeRune(s, i);
    if (d.rune == 0xFFFD && d.size == 1) {
      out.push_back(s[i]);  // an invalid byte stays as read
      ++i;
      continue;
    }
    size_t before = out.size();
    core::AppendRune(out, map(d.rune));
    if (out.size() - before != static_cast<size_t>(d.size)) same = false;
    i += static_cast<size_t>(d.size);
  }
  return same;
}

char32_t Lower(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  return static_cast<char32_t>(u_tolower(static_cast<UChar32>(r)));
}

char32_t Upper(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - 32 : r;
  return static_cast<char32_t>(u_toupper(static_cast<UChar32>(r)));
}

}  // namespace

std::string ToLowerUnicode(std::string_view s) {
  std::string out;
  MapRunes(s, out, Lower);
  return out;
}

std::string ToUpperUnicode(std::string_view s) {
  std::string out;
  MapRunes(s, out, Upper);
  return out;
}

bool LowerSameLength(std::string_view s, std::string& out) { return MapRunes(s, out, Lower); }

bool IsWordRune(char32_t r) {
  if (r < 0x80) {
    return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9') || r == '_';
  }
  if (r == 0xFFFD) return false;
  int8_t t = u_charType(static_cast<UChar32>(r));
  // Combining marks are not listed: in "e" followed by U+0301 only the "e" is a word rune.
  return t == U_UPPERCASE_LETTER || t == U_LOWERCASE_LETTER || t == U_TITLECASE_LETTER ||
         t == U_MODIFIER_LETTER || t == U_OTHER_LETTER || t == U_DECIMAL_DIGIT_NUMBER;
}

bool IsUpperRune(char32_t r) {
  if (r < 0x80) return r >= 'A' && r <= 'Z';
  return u_charType(static_cast<UChar32>(r)) == U_UPPERCASE_LETTER;
}

}  // namespace files
