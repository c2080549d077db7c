/*
 * Turns loosely typed JSON arguments into strings and booleans, and text into 64-bit integers. The
 * argument readers share Lookup, which treats a missing key and a JSON null alike, and they fall
 * back to an empty string or false instead of failing. The integer parsers share ReadInt and do
 * report errors, quoting the text they were given. formatG writes the numbers that argString
 * cannot show as plain 64-bit integers.
 */
#include <charconv>
#include <cmath>
#include <limits>

#include "internal/quendaldesktop/skills/framework.h"
#include "internal/shared/core/strings.h"

namespace skills {
namespace {

const jsonutil::Json* Lookup(const Args& args, std::string_view key) {
  auto it = args.find(std::string(key));
  if (it == args.end() || it->second.is_null()) return nullptr;
  // Points into args, so it is valid only while that entry exists.
  return &it->second;
}

// Reads an optional sign and the digits after it from the start of s. With
// `whole` the text must end there.
core::Result<int64_t> ReadInt(std::string_view s, bool whole) {
  std::string_view t = s;
  bool neg = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  size_t n = 0;
  while (n < t.size() && t[n] >= '0' && t[n] <= '9') ++n;
  // Spaces are not skipped, so " 5" fails here just as "" and "-" do.
  if (n == 0) return core::Failf("expected integer, got {}", core::GoQuote(s));
  if (whole && n != t.size()) return core::Failf("invalid syntax: {}", core::GoQuote(s));
  // Accumulate as a negative number so the smallest value fits too.
  int64_t v = 0;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  for (size_t i = 0; i < n; ++i) {
    int d = t[i] - '0';
    // Both tests come before the step that could overflow. With v at -922337203685477580, a digit
    // 8 lands exactly on kMin and is accepted, while a 9 is refused.
    if (v < kMin / 10 || v * 10 < kMin + d) {
      return core::Failf("value out of range: {}", core::GoQuote(s));
    }
    v = v * 10 - d;
  }
  if (!neg) {
    // 9223372036854775808 without a minus sign ends up here: kMin has no positive counterpart in
    // 64 bits.
    if (v == kMin) return core::Failf("value out of range: {}", core::GoQuote(s));
    v = -v;
  }
  return v;
}

}  // namespace

std::string formatG(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string s(buf, sci.ptr);
  size_t e = s.find('e');
  int exp = std::stoi(s.substr(e + 1));
  // The exponent picks the form: 0.0001 has -4 and stays fixed, while 0.00001 becomes 1e-05 and
  // 1500000.5 becomes 1.5000005e+06.
  if (exp < -4 || exp >= 6) return s;  // to_chars writes at least two exponent digits
  auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

std::string quoteRune(char32_t r) {
  switch (r) {
    case '\a':
      return "'\\a'";
    case '\b':
      return "'\\b'";
    case '\f':
      return "'\\f'";
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
    case '\v':
      return "'\\v'";
    case '\\':
      return "'\\\\'";
    case '\'':
      return "'\\''";
    default:
      break;
  }
  std::string enc;
  core::AppendRune(enc, r);
  if (r == '"') return "'\"'";
  std::string q = core::GoQuote(enc);  // escapes what is not printable
  // Swaps the one-character delimiters at both ends of the quoted text for single quotes.
  return "'" + q.substr(1, q.size() - 2) + "'";
}

std::string argString(const Args& args, std::string_view key) {
  const jsonutil::Json* v = Lookup(args, key);
  if (v == nullptr) return "";
  if (v->is_string()) return core::TrimSpaceCopy(v->get_ref<const std::string&>());
  if (v->is_boolean()) return v->get<bool>() ? "true" : "false";
  // is_number_integer also holds for unsigned values, which need their own range check below.
  if (v->is_number_integer() && !v->is_number_unsigned()) return std::to_string(v->get<int64_t>());
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::to_string(u);
    return formatG(static_cast<double>(u));
  }
  if (v->is_number_float()) {
    double d = v->get<double>();
    // 2^63 is the first double above the 64-bit range.
    if (std::isfinite(d) && std::trunc(d) == d && d >= -9223372036854775808.0 &&
        d < 9223372036854775808.0) {
      // Whole floats print as integers, so 3.0 gives "3" and 1e6 gives "1000000" instead of the
      // exponent form.
      return std::to_string(static_cast<int64_t>(d));
    }
    return formatG(d);
  }
  return core::TrimSpaceCopy(jsonutil::Marshal(*v));
}

bool argBool(const Args& args, std::string_view key) {
  const jsonutil::Json* v = Lookup(args, key);
  if (v == nullptr) return false;
  if (v->is_boolean()) return v->get<bool>();
  // Numbers count as false, even 1, though the string "1" is true.
  if (!v->is_string()) return false;
  std::string s = core::ToLowerASCII(core::TrimSpace(v->get_ref<const std::string&>()));
  return s == "1" || s == "on" || s == "yes" || s == "true";
}

// Text after the digits is ignored, so "12abc" gives 12; parseWholeNumber refuses it.
core::Result<int64_t> parseInt(std::string_view s) { return ReadInt(s, false); }
core::Result<int64_t> parseInt64(std::string_view s) { return ReadInt(s, false); }
core::Result<int64_t> parseWholeNumber(std::string_view s) { return ReadInt(s, true); }

}  // namespace skills
