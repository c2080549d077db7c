// Content sniffing as browsers and Go's http.DetectContentType do it, for
// replies whose handler set no Content-Type.
#include <array>
#include <string>
#include <string_view>

#include "internal/shared/httpserver/response.h"

namespace httpserver {
namespace {

constexpr size_t kSniffLen = 512;

// Takes an unsigned char, so callers cast first and bytes from 0x80 upward never turn negative.
bool IsWhitespace(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}

// Control bytes that count as binary. Tab, LF, FF, CR and ESC (0x1B) are left out, and so is 0x80
// upward, which keeps UTF-8 as text. The parameter must stay unsigned: as a signed char, 0xC3
// would be negative and pass the first test.
bool IsBinary(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string_view SkipWS(std::string_view d) {
  size_t i = 0;
  while (i < d.size() && IsWhitespace(static_cast<unsigned char>(d[i]))) ++i;
  return d.substr(i);
}

// "<TAG" matched case-insensitively after white space, followed by a space or
// ">".
bool HTMLSig(std::string_view data, std::string_view sig) {
  data = SkipWS(data);
  // The extra byte is the terminator read below, so a tag cut off right at the end of the data is
  // no match.
  if (data.size() < sig.size() + 1) return false;
  for (size_t i = 0; i < sig.size(); ++i) {
    // Only the data is folded, so signatures have to be written in upper case.
    if (Upper(data[i]) != sig[i]) return false;
  }
  // Without the terminator "<B" would also accept "<BLINK>"; here data[2] is 'L' and the match
  // fails.
  char end = data[sig.size()];
  return end == ' ' || end == '>';
}

// Exact prefix where '?' in the signature matches any byte.
bool MaskedPrefix(std::string_view data, std::string_view sig) {
  if (data.size() < sig.size()) return false;
  for (size_t i = 0; i < sig.size(); ++i) {
    if (sig[i] != '?' && data[i] != sig[i]) return false;
  }
  return true;
}

struct Sig {
  std::string_view prefix;
  const char* type;
};

}  // namespace

std::string DetectContentType(std::string_view data) {
  // The cut comes before white space is skipped, so 512 blanks followed by "<html>" end up as
  // plain text.
  if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);

  static constexpr std::array<std::string_view, 17> kHTML = {"<!DOCTYPE HTML",
                                                             "<HTML",
                                                             "<HEAD",
                                                             "<SCRIPT",
                                                             "<IFRAME",
                                                             "<H1",
                                                             "<DIV",
                                                             "<FONT",
                                                             "<TABLE",
                                                             "<A",
                                                             "<STYLE",
                                                             "<TITLE",
                                                             "<B",
                                                             "<BODY",
                                                             "<BR",
                                                             "<P",
                                                             "<!--"};
  for (auto sig : kHTML) {
    if (HTMLSig(data, sig)) return "text/html; charset=utf-8";
  }
  // Unlike the HTML tags, this one is case-sensitive and needs no terminator.
  if (SkipWS(data).starts_with("<?xml")) return "text/xml; charset=utf-8";

  using namespace std::string_view_literals;
  // The sv suffix keeps the zero bytes in the length. Built from a plain literal,
  // "\x00\x00\x01\x00" would have length 0 and, as an empty prefix, match every input.
  static const Sig kExact[] = {
      {"%PDF-"sv, "application/pdf"},
      {"%!PS-Adobe-"sv, "application/postscript"},
      {"\xFE\xFF"sv, "text/plain; charset=utf-16be"},
      {"\xFF\xFE"sv, "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBF"sv, "text/plain; charset=utf-8"},
      {"\x00\x00\x01\x00"sv, "image/x-icon"},
      {"\x00\x00\x02\x00"sv, "image/x-icon"},
      {"BM"sv, "image/bmp"},
      {"GIF87a"sv, "image/gif"},
      {"GIF89a"sv, "image/gif"},
      {"RIFF????WEBPVP"sv, "image/webp"},
      {"\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"},
      {"\xFF\xD8\xFF"sv, "image/jpeg"},
      {"RIFF????WAVE"sv, "audio/wave"},
      {"RIFF????AVI "sv, "video/avi"},
      {"OggS\x00"sv, "application/ogg"},
      {"MThd\x00\x00\x00\x06"sv, "audio/midi"},
      {"ID3"sv, "audio/mpeg"},
      {"wOFF"sv, "font/woff"},
      {"wOF2"sv, "font/woff2"},
      {"\x1F\x8B\x08"sv, "application/x-gzip"},
      {"PK\x03\x04"sv, "application/zip"},
      {"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"},
      {"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"},
      {"\x00\x61\x73\x6D"sv, "application/wasm"},
  };
  // The first match wins, and this has to run before the binary scan: PNG's own signature holds
  // 0x1A, which the scan would report as application/octet-stream. White space is not skipped
  // here, so a signature has to start at byte 0.
  for (const Sig& s : kExact) {
    if (MaskedPrefix(data, s.prefix)) return s.type;
  }
  for (unsigned char c : data) {
    if (IsBinary(c)) return "application/octet-stream";
  }
  // Empty data gets here too, since no signature is empty and the scan has nothing to look at.
  return "text/plain; charset=utf-8";
}

}  // namespace httpserver
