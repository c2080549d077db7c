/*
 * Handles text as UTF-8 bytes: it decodes, checks, repairs, trims, splits, cuts, quotes and
 * escapes. DecodeRune is the base of the rune-aware loops, which advance by the size it returns;
 * that is at least 1 while bytes remain, so malformed input cannot stall them. A malformed byte
 * comes back as U+FFFD with size 1 while a real U+FFFD has size 3, so callers test both fields.
 * The ASCII case, prefix, cutset and path helpers look at single bytes. Functions returning a
 * string_view copy nothing, so the argument's storage must outlive the result.
 */
#include "internal/shared/core/strings.h"

#include <unicode/uchar.h>

#include <algorithm>

namespace core {

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // U+2000 to U+200A are the fixed-width spaces; the zero-width U+200B just past them does not
      // count.
      return r >= 0x2000 && r <= 0x200A;
  }
}

// The lead byte selects the length, then the continuation bytes and the value range are checked; a
// failure at any step falls through to the one-byte error result. `pos` must not exceed s.size(),
// or the unsigned subtraction below wraps.
DecodedRune DecodeRune(std::string_view s, size_t pos) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + pos;
  size_t n = s.size() - pos;
  if (n == 0) return {0xFFFD, 0};
  unsigned char c = p[0];
  if (c < 0x80) return {c, 1};
  auto cont = [&](size_t i) { return i < n && (p[i] & 0xC0) == 0x80; };
  // Lead bytes 0xC0 and 0xC1 are left out because they could only encode values below 0x80, which
  // must take one byte.
  if (c >= 0xC2 && c <= 0xDF) {
    if (cont(1)) return {static_cast<char32_t>(((c & 0x1F) << 6) | (p[1] & 0x3F)), 2};
  } else if (c >= 0xE0 && c <= 0xEF) {
    if (cont(1) && cont(2)) {
      char32_t r = ((c & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F);
      // Rejects overlong forms and surrogates: ED A0 80 computes to 0xD800, so only its first byte
      // is consumed, as an error.
      if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) return {r, 3};
    }
  } else if (c >= 0xF0 && c <= 0xF4) {
    if (cont(1) && cont(2) && cont(3)) {
      char32_t r =
          ((c & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) | (p[3] & 0x3F);
      if (r >= 0x10000 && r <= 0x10FFFF) return {r, 4};
    }
  }
  return {0xFFFD, 1};
}

// Steps back over continuation bytes to a possible lead byte, at most four bytes from the end, and
// decodes forward from there.
DecodedRune DecodeLastRune(std::string_view s) {
  if (s.empty()) return {0xFFFD, 0};
  size_t start = s.size() - 1;
  size_t lim = s.size() >= 4 ? s.size() - 4 : 0;
  while (start > lim && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  DecodedRune d = DecodeRune(s, start);
  // The decoded character must end exactly at the end of `s`. For C3 A9 80 the walk reaches C3,
  // which decodes with size 2 rather than 3, so the last byte is reported as a lone invalid one.
  if (start + d.size != s.size()) return {0xFFFD, 1};
  return d;
}

void AppendRune(std::string& out, char32_t r) {
  // Surrogates and values above U+10FFFF have no UTF-8 form; replacing them here keeps the output
  // well formed.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    DecodedRune d = DecodeRune(s, i);
    // The size tells an error from a U+FFFD that is really in the text, which is valid and three
    // bytes long.
    if (d.rune == 0xFFFD && d.size == 1) return false;
    i += d.size;
  }
  return true;
}

// `in_invalid` stays set through adjacent bad bytes, so only the first of a run writes a
// replacement. The result can be longer than the input, since one bad byte may become the three
// bytes of U+FFFD; the reservation is only a starting size.
std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool in_invalid = false;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      in_invalid = false;
      ++i;
      continue;
    }
    DecodedRune d = DecodeRune(s, i);
    if (d.rune == 0xFFFD && d.size == 1) {
      if (!in_invalid) AppendRune(out, 0xFFFD);
      in_invalid = true;
    } else {
      out.append(s.substr(i, d.size));
      in_invalid = false;
    }
    i += d.size;
  }
  return out;
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // ASCII skips the decoder with the same result; each malformed byte counts as one rune.
    i += c < 0x80 ? 1 : DecodeRune(s, i).size;
  }
  return n;
}

std::string CutRunes(std::string_view s, size_t max_runes) {
  size_t i = 0, n = 0;
  while (i < s.size() && n < max_runes) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    i += c < 0x80 ? 1 : DecodeRune(s, i).size;
    ++n;
  }
  return std::string(s.substr(0, i));
}

std::string CutBytesClean(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return std::string(s);
  // s[end] is the first byte to be dropped, and the early return above keeps that index in range.
  // If it is a continuation byte the cut falls inside a character, so `end` moves back to the lead
  // byte, which is dropped too: "hé" cut to 2 bytes gives "h".
  size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return std::string(s.substr(0, end));
}

std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    DecodedRune d = DecodeRune(s, start);
    if (!IsSpaceRune(d.rune) || (d.rune == 0xFFFD && d.size == 1)) break;
    start += d.size;
  }
  size_t end = s.size();
  while (end > start) {
    // Decoding only the part after `start` keeps the backward walk out of the bytes already
    // trimmed.
    DecodedRune d = DecodeLastRune(s.substr(start, end - start));
    if (!IsSpaceRune(d.rune) || (d.rune == 0xFFFD && d.size == 1)) break;
    end -= d.size;
  }
  return s.substr(start, end - start);
}

std::string TrimSpaceCopy(std::string_view s) { return std::string(TrimSpace(s)); }

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  // npos in `start` means no word is open; otherwise it holds the offset where the current word
  // began.
  size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    DecodedRune d = DecodeRune(s, i);
    bool space = IsSpaceRune(d.rune) && !(d.rune == 0xFFFD && d.size == 1);
    if (space) {
      if (start != std::string_view::npos) out.emplace_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += d.size;
  }
  // A word that reaches the end of the text has no space after it to close it.
  if (start != std::string_view::npos) out.emplace_back(s.substr(start));
  return out;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // An empty separator splits into single characters, with each malformed byte as its own piece,
  // and an empty `s` then gives an empty list.
  if (sep.empty()) {
    for (size_t i = 0; i < s.size();) {
      int n = DecodeRune(s, i).size;
      out.emplace_back(s.substr(i, n));
      i += n;
    }
    return out;
  }
  // Empty pieces are kept: "a,,b" on "," gives "a", "" and "b", and an empty `s` gives one empty
  // string.
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      break;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

// Matches are taken left to right without overlap and inserted text is not searched again:
// replacing "aa" by "b" in "aaa" gives "ba".
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  // An empty `from` would match at `start` without advancing it, and the loop would never end.
  if (from.empty()) return std::string(s);
  std::string out;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(from, start);
    if (pos == std::string_view::npos) break;
    out.append(s.substr(start, pos - start));
    out.append(to);
    start = pos + from.size();
  }
  out.append(s.substr(start));
  return out;
}

bool Contains(std::string_view s, std::string_view sub) {
  return s.find(sub) != std::string_view::npos;
}

// Multi-byte characters pass through unchanged, because all their bytes lie outside the ASCII
// range.
std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string ToUpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Removes the prefix once, even if it repeats.
std::string_view TrimPrefix(std::string_view s, std::string_view prefix) {
  return s.starts_with(prefix) ? s.substr(prefix.size()) : s;
}
std::string_view TrimSuffix(std::string_view s, std::string_view suffix) {
  return s.ends_with(suffix) ? s.substr(0, s.size() - suffix.size()) : s;
}
// `cutset` is a set of single bytes, not of characters. When nothing remains the result is a
// default view, whose data() is null.
std::string_view TrimLeftChars(std::string_view s, std::string_view cutset) {
  size_t i = s.find_first_not_of(cutset);
  return i == std::string_view::npos ? std::string_view() : s.substr(i);
}
std::string_view TrimRightChars(std::string_view s, std::string_view cutset) {
  size_t i = s.find_last_not_of(cutset);
  return i == std::string_view::npos ? std::string_view() : s.substr(0, i + 1);
}
std::string_view TrimChars(std::string_view s, std::string_view cutset) {
  return TrimRightChars(TrimLeftChars(s, cutset), cutset);
}

// Decides by ICU's general category. The ASCII space is the only separator accepted; others such
// as U+00A0, along with control, format, private-use and unassigned code points, fall to the
// default.
bool IsPrintRune(char32_t r) {
  if (r == ' ') return true;
  if (r < 0x20 || r == 0x7F) return false;
  int8_t t = u_charType(static_cast<UChar32>(r));
  switch (t) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_CONNECTOR_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_MATH_SYMBOL:
    case U_CURRENCY_SYMBOL:
    case U_MODIFIER_SYMBOL:
    case U_OTHER_SYMBOL:
      return true;
    default:
      return false;
  }
}

// The order of the tests matters: malformed bytes first, then the quote and backslash, which are
// printable and would otherwise go out unescaped, then printable text, and last the named and
// numeric escapes.
std::string GoQuote(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s, i);
    if (d.rune == 0xFFFD && d.size == 1) {
      unsigned char b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += hex[b >> 4];
      out += hex[b & 15];
      i += 1;
      continue;
    }
    char32_t r = d.rune;
    i += d.size;
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
      continue;
    }
    if (IsPrintRune(r)) {
      AppendRune(out, r);
      continue;
    }
    switch (r) {
      case '\a':
        out += "\\a";
        // `continue` here moves on to the next rune of the outer loop, skipping the numeric
        // escapes below the switch.
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (r < ' ' || r == 0x7F) {
      out += "\\x";
      out += hex[(r >> 4) & 15];
      out += hex[r & 15];
    } else if (r < 0x10000) {
      out += "\\u";
      // Writes four digits from the highest down: U+00A0 gives 0, 0, a, 0. The longer form below
      // starts at shift 28 for eight digits.
      for (int shift = 12; shift >= 0; shift -= 4) out += hex[(r >> shift) & 15];
    } else {
      out += "\\U";
      for (int shift = 28; shift >= 0; shift -= 4) out += hex[(r >> shift) & 15];
    }
  }
  out += '"';
  return out;
}

std::string PathEscape(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Escaping goes byte by byte, so "é" becomes %C3%A9. The unsigned type keeps c >> 4 within 0 to
  // 15 as an index into kHex.
  for (unsigned char c : segment) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    switch (c) {
      case '-':
      case '_':
      case '.':
      case '~':
      case '$':
      case '&':
      case '+':
      case ':':
      case '=':
      case '@':
        keep = true;
        break;
      default:
        break;
    }
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace core
