// Text helpers with Go's semantics, so stored files and replies match what
// the front-end and older files expect.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace core {

// Unicode white space as Go's unicode.IsSpace defines it.
bool IsSpaceRune(char32_t r);
// Trims Unicode white space at both ends.
std::string_view TrimSpace(std::string_view s);
std::string TrimSpaceCopy(std::string_view s);
// Splits around runs of Unicode white space (Go strings.Fields).
std::vector<std::string> Fields(std::string_view s);

std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);
bool Contains(std::string_view s, std::string_view sub);
std::string ToLowerASCII(std::string_view s);
std::string ToUpperASCII(std::string_view s);
bool EqualFoldASCII(std::string_view a, std::string_view b);
std::string_view TrimPrefix(std::string_view s, std::string_view prefix);
std::string_view TrimSuffix(std::string_view s, std::string_view suffix);
std::string_view TrimChars(std::string_view s, std::string_view cutset);
std::string_view TrimLeftChars(std::string_view s, std::string_view cutset);
std::string_view TrimRightChars(std::string_view s, std::string_view cutset);

// UTF-8 decoding: one rune at `pos`, with its byte length. Invalid bytes
// decode as U+FFFD with length 1, as in Go.
struct DecodedRune {
  char32_t rune;
  int size;
};
DecodedRune DecodeRune(std::string_view s, size_t pos = 0);
DecodedRune DecodeLastRune(std::string_view s);
void AppendRune(std::string& out, char32_t r);
bool ValidUTF8(std::string_view s);
// Replaces each run of invalid bytes by U+FFFD.
std::string ToValidUTF8(std::string_view s);
size_t RuneCount(std::string_view s);

// Keeps at most `max_runes` code points.
std::string CutRunes(std::string_view s, size_t max_runes);
// Keeps at most `max_bytes` bytes, backing off so no character is split.
std::string CutBytesClean(std::string_view s, size_t max_bytes);

// Go's %q / strconv.Quote.
std::string GoQuote(std::string_view s);

// Go's url.PathEscape: the text as one URL path segment ("/", "?", "#"
// and "%" escaped too).
std::string PathEscape(std::string_view segment);
// Go's unicode.IsPrint.
bool IsPrintRune(char32_t r);

}  // namespace core
