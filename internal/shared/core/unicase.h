// Unicode case mapping and character classes (Go's strings.ToLower and
// unicode classes), rune
// by rune with the simple (one code point to one code point) mappings. Bytes
// that are not valid UTF-8 are kept as they are, so positions stay
// comparable with the text as read.
#pragma once

#include <string>
#include <string_view>

namespace core {

// Go's strings.ToLower / ToUpper with the simple mappings.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);

// The simple lower-case mapping of one character.
char32_t ToLowerRune(char32_t r);

// A letter or a decimal digit (Unicode categories L and Nd), or "_".
bool IsWordRune(char32_t r);
// An upper-case letter (category Lu).
bool IsUpperRune(char32_t r);

// Lower-cases `s` into `out` and reports whether every character kept its
// length in bytes, that is whether byte offsets in `out` are offsets in `s`.
bool LowerSameLength(std::string_view s, std::string& out);

}  // namespace core
