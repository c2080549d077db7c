/*
 * Turns JSON values into text by Go's encoding rules, and text back into values and typed fields.
 * Writing is one recursion, WriteValue, which the Marshal functions start with or without
 * indentation and which passes strings and floats to their own writers. Reading goes through
 * Parse, where the library's exceptions become core errors, and then through the scalar Decode
 * overloads, which leave the target alone on null or failure. ObjectReader holds on to one object,
 * which must outlive it, so that its members can be looked up with Find and decoded.
 */
#include "internal/shared/jsonutil/json.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "internal/shared/core/files.h"
#include "internal/shared/core/removal.h"
#include "internal/shared/core/strings.h"

namespace jsonutil {
namespace {

const char kHex[] = "0123456789abcdef";

// `start` marks the first byte not yet copied. Plain bytes only move `i`; each escape first
// flushes the run before it and restarts the run behind it, and the append after the loop writes
// the last run.
void WriteString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t start = 0;
  for (size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      bool safe = b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&';
      if (safe) {
        ++i;
        continue;
      }
      out.append(s.substr(start, i - start));
      switch (b) {
        case '\\':
          out += "\\\\";
          break;
        case '"':
          out += "\\\"";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xF]);
      }
      ++i;
      start = i;
      continue;
    }
    core::DecodedRune d = core::DecodeRune(s, i);
    // Size 1 tells an invalid byte from a real U+FFFD, which takes three bytes in UTF-8 and is
    // copied as it stands. Only the one byte is skipped, so decoding resumes right behind it.
    if (d.rune == 0xFFFD && d.size == 1) {
      out.append(s.substr(start, i - start));
      out += "\\ufffd";
      i += 1;
      start = i;
      continue;
    }
    if (d.rune == 0x2028 || d.rune == 0x2029) {
      out.append(s.substr(start, i - start));
      out += d.rune == 0x2028 ? "\\u2028" : "\\u2029";
      i += d.size;
      start = i;
      continue;
    }
    i += d.size;
  }
  out.append(s.substr(start));
  out.push_back('"');
}

void WriteFloat(std::string& out, double f) {
  if (!std::isfinite(f)) {
    // Go refuses these; null keeps the document readable.
    out += "null";
    return;
  }
  double a = std::fabs(f);
  char buf[64];
  std::to_chars_result r;
  // Zero is excluded because it is below 1e-6 yet must print as 0. By these bounds 0.000001 is
  // fixed and 0.0000001 scientific; without a precision, to_chars gives the shortest digits that
  // read back as the same double.
  bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
  if (sci) {
    r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  } else {
    r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  }
  std::string s(buf, r.ptr);
  if (sci) {
    // Go prints e-07 as e-7.
    size_t e = s.find('e');
    // to_chars writes at least two exponent digits. In 1e-07 the part from 'e' on is four
    // characters, so the zero goes; 1e-10 has no zero there and 1e+21 no minus, so both stay.
    if (e != std::string::npos && e + 3 < s.size() + 1 && s[e + 1] == '-' && s[e + 2] == '0' &&
        s.size() - e == 4) {
      s.erase(e + 2, 1);
    }
  }
  out += s;
}

// A negative indent means compact: the newline helper then does nothing and no space follows a
// colon. `depth` is the level of the container being written; elements go one level deeper and the
// closing bracket returns to its own, so with indent 2 the 1 in {"a":[1]} stands four spaces in.
void WriteValue(std::string& out, const Json& v, int indent, int depth) {
  auto newline = [&](int d) {
    if (indent < 0) return;
    out.push_back('\n');
    out.append(static_cast<size_t>(d * indent), ' ');
  };
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      return;
    case Json::value_t::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      return;
    case Json::value_t::number_float:
      WriteFloat(out, v.get<double>());
      return;
    case Json::value_t::string:
      WriteString(out, v.get_ref<const std::string&>());
      return;
    case Json::value_t::binary:
      out += "null";
      return;
    case Json::value_t::array: {
      // Without this early return the indented form would split an empty pair of brackets over two
      // lines.
      if (v.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        newline(depth + 1);
        WriteValue(out, e, indent, depth + 1);
      }
      newline(depth);
      out.push_back(']');
      return;
    }
    case Json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        newline(depth + 1);
        WriteString(out, it.key());
        out.push_back(':');
        if (indent >= 0) out.push_back(' ');
        WriteValue(out, it.value(), indent, depth + 1);
      }
      newline(depth);
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

void AppendString(std::string& out, std::string_view s) { WriteString(out, s); }

std::string Marshal(const Json& v) {
  std::string out;
  WriteValue(out, v, -1, 0);
  return out;
}

std::string MarshalIndent(const Json& v) {
  std::string out;
  WriteValue(out, v, 2, 0);
  return out;
}

std::string MarshalFile(const Json& v) { return MarshalIndent(v) + "\n"; }

namespace {

// The parser's message in plain words: its "[json.exception.name.N]" tag
// dropped and the position first ("invalid json at line 2, column 5: ...").
std::string ParseErrorText(std::string_view what) {
  if (what.starts_with("[json.exception.")) {
    size_t end = what.find("] ");
    if (end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  constexpr std::string_view kAt = "parse error at ";
  if (what.starts_with(kAt)) return "invalid json at " + std::string(what.substr(kAt.size()));
  // A message with neither prefix, such as the library's number overflow text, follows "invalid
  // json: " whole.
  constexpr std::string_view kPlain = "parse error: ";
  if (what.starts_with(kPlain)) what.remove_prefix(kPlain.size());
  return "invalid json: " + std::string(what);
}

}  // namespace

core::Result<Json> Parse(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return core::Fail(ParseErrorText(e.what()));
  }
}

namespace {

// Missing and empty files both succeed with nullopt, while a file holding just null gives an
// optional that contains a JSON null. White space alone is not empty and fails in Parse. `shown`
// is the path named in the decode error; read errors pass on unchanged.
core::Result<std::optional<Json>> parseRead(core::Result<std::string> data,
                                            std::string_view shown) {
  if (!data) {
    if (data.error().Is(core::kNotExist)) return std::optional<Json>();
    return std::unexpected(data.error());
  }
  if (data->empty()) return std::optional<Json>();
  auto j = Parse(*data);
  if (!j) return std::unexpected(j.error().Wrap("decode " + std::string(shown)));
  return std::optional<Json>(std::move(*j));
}

}  // namespace

core::Result<std::optional<Json>> ReadFile(const std::string& path) {
  return parseRead(core::ReadFile(path), path);
}

core::Result<std::optional<Json>> ReadFileBelow(const std::string& base, std::string_view rel) {
  return parseRead(core::ReadFileBelow(base, rel), core::JoinPath(base, rel));
}

core::Status WriteFile(const std::string& path, const Json& v, unsigned mode) {
  return core::WriteFileAtomic(path, MarshalFile(v), static_cast<mode_t>(mode));
}

const Json* Find(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  // The first case-insensitive match, used only if no exact one follows: in {"ID":1,"id":2}, "id"
  // finds 2 and "Id" finds 1. The returned pointer leads into `obj` and is good only while that
  // lives unchanged.
  const Json* folded = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (it.key() == key) return &it.value();
    if (!folded && core::EqualFoldASCII(it.key(), key)) folded = &it.value();
  }
  return folded;
}

std::string KindName(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    default:
      return "value";
  }
}

core::Error TypeError(const Json& j, std::string_view go_type) {
  return core::Error("json: cannot unmarshal " + KindName(j) + " into Go value of type " +
                     std::string(go_type));
}

core::Status Decode(const Json& j, std::string& out) {
  if (j.is_null()) return {};
  if (!j.is_string()) return std::unexpected(TypeError(j, "string"));
  out = j.get<std::string>();
  return {};
}

core::Status Decode(const Json& j, bool& out) {
  if (j.is_null()) return {};
  if (!j.is_boolean()) return std::unexpected(TypeError(j, "bool"));
  out = j.get<bool>();
  return {};
}

core::Status Decode(const Json& j, double& out) {
  if (j.is_null()) return {};
  if (!j.is_number()) return std::unexpected(TypeError(j, "float64"));
  out = j.get<double>();
  return {};
}

core::Status Decode(const Json& j, float& out) {
  if (j.is_null()) return {};
  if (!j.is_number()) return std::unexpected(TypeError(j, "float32"));
  out = j.get<float>();
  return {};
}

namespace {
template <typename I>
core::Status DecodeInt(const Json& j, I& out, std::string_view name) {
  if (j.is_null()) return {};
  if (j.is_number_integer() || j.is_number_unsigned()) {
    // The library's is_number_integer is true for unsigned values too, so they are split here.
    // Parsed numbers without a minus sign are unsigned, negative ones signed.
    if (j.is_number_unsigned()) {
      uint64_t u = j.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<I>::max()))
        return std::unexpected(TypeError(j, name));
      out = static_cast<I>(u);
      return {};
    }
    int64_t v = j.get<int64_t>();
    // The lower test refuses -1 for uint64, whose minimum is 0. The v > 0 guard keeps negative
    // values out of the unsigned comparison, where -1 would turn into 18446744073709551615 and be
    // refused for an int.
    if (v < static_cast<int64_t>(std::numeric_limits<I>::min()) ||
        (v > 0 && static_cast<uint64_t>(v) > static_cast<uint64_t>(std::numeric_limits<I>::max())))
      return std::unexpected(TypeError(j, name));
    out = static_cast<I>(v);
    return {};
  }
  if (j.is_number_float()) {
    // Go refuses a fraction or exponent for an integer field.
    // The top bound is exclusive and one past the largest value: the
    // largest int64 itself rounds up to 2^63 as a double, which no int64
    // holds (converting it would be undefined).
    double d = j.get<double>();
    // The floor test takes 3.0 as 3 and lets 3.5 drop to the error below.
    if (std::floor(d) == d && d >= static_cast<double>(std::numeric_limits<I>::min()) &&
        d < static_cast<double>(std::numeric_limits<I>::max()) + 1.0) {
      out = static_cast<I>(d);
      return {};
    }
  }
  return std::unexpected(TypeError(j, name));
}
}  // namespace

core::Status Decode(const Json& j, int64_t& out) { return DecodeInt(j, out, "int64"); }
core::Status Decode(const Json& j, int& out) { return DecodeInt(j, out, "int"); }
core::Status Decode(const Json& j, uint64_t& out) { return DecodeInt(j, out, "uint64"); }

ObjectReader::ObjectReader(const Json& j) {
  // With null the status stays good and obj_ stays null, so each read is skipped and the fields
  // keep their values. Any other kind that is not an object skips the reads as well, but carries
  // the error.
  if (j.is_object()) {
    obj_ = &j;
  } else if (!j.is_null()) {
    status_ = std::unexpected(TypeError(j, "struct"));
  }
}

}  // namespace jsonutil
