#include "internal/shared/core/unicase.h"

#include <unicode/uchar.h>

#include "internal/shared/core/strings.h"

namespace core {
namespace {

template <typename Map>
bool MapRunes(std::string_view s, std::string& out, Map map) {
  // ASCII goes byte by byte into a buffer sized up front; other characters
  // are decoded, mapped and encoded again.
  out.resize(s.size());
  char* w = out.data();
  size_t n = 0;
  bool same = true;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      w[n++] = static_cast<char>(map(c));
      ++i;
      continue;
    }
    DecodedRune d = DecodeRune(s, i);
    if (d.rune == 0xFFFD && d.size == 1) {
      w[n++] = s[i];  // an invalid byte stays as read
      ++i;
      continue;
    }
    std::string enc;  // short: no allocation
    AppendRune(enc, map(d.rune));
    size_t used = static_cast<size_t>(d.size);
    if (enc.size() != used) same = false;
    // Room for the rest of the input at one byte per byte stays reserved.
    if (enc.size() > used) {
      out.resize(out.size() + enc.size() - used);
      w = out.data();
    }
    for (char e : enc) w[n++] = e;
    i += static_cast<size_t>(d.size);
  }
  out.resize(n);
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

std::string ToLower(std::string_view s) {
  std::string out;
  MapRunes(s, out, Lower);
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out;
  MapRunes(s, out, Upper);
  return out;
}

char32_t ToLowerRune(char32_t r) { return Lower(r); }

bool LowerSameLength(std::string_view s, std::string& out) { return MapRunes(s, out, Lower); }

bool IsWordRune(char32_t r) {
  if (r < 0x80) {
    return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9') || r == '_';
  }
  if (r == 0xFFFD) return false;
  int8_t t = u_charType(static_cast<UChar32>(r));
  return t == U_UPPERCASE_LETTER || t == U_LOWERCASE_LETTER || t == U_TITLECASE_LETTER ||
         t == U_MODIFIER_LETTER || t == U_OTHER_LETTER || t == U_DECIMAL_DIGIT_NUMBER;
}

bool IsUpperRune(char32_t r) {
  if (r < 0x80) return r >= 'A' && r <= 'Z';
  return u_charType(static_cast<UChar32>(r)) == U_UPPERCASE_LETTER;
}

}  // namespace core
