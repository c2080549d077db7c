/*
 * Rewrites JSON text in one fixed layout, checks JSON without rewriting it, and passes Go source
 * through a gofmt child process. The JSON path has two stages: a recursive-descent parser builds a
 * tree of values, then a recursive writer prints that tree with sorted keys and two-space
 * indentation. Numbers travel through the tree as source text, so formatting cannot round them;
 * validation runs the same parser in a mode that also converts each number to a double. Both
 * formatters compare their result with the input to tell whether anything changed, and return an
 * error instead of partial text.
 */
#include "internal/quendaldesktop/skills/formatters.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>

#include "internal/shared/core/strings.h"
#include "internal/shared/jsonutil/json.h"
#include "internal/shared/process/process.h"

namespace skills {
namespace {

constexpr auto kGofmtTimeout = std::chrono::seconds(60);
constexpr size_t kGofmtMaxOutput = 8 * 1024 * 1024;
// Caps the recursion of value(), array() and object(), and with it the depth WriteJSON must
// descend. The top value has depth 0, so a value at depth 10000 still parses and one at 10001
// fails.
constexpr int kMaxJSONDepth = 10000;

// ---- JSON -------------------------------------------------------------------

// A parsed value; numbers and literals keep their source text, strings are
// decoded.
struct JValue {
  // The kind decides which field below holds data: text for literals, numbers and strings, items
  // for arrays, members for objects. Numbers share kLiteral with true, false and null because the
  // writer copies them all out verbatim.
  enum Kind { kLiteral, kString, kArray, kObject } kind = kLiteral;
  std::string text;
  std::vector<JValue> items;
  std::map<std::string, JValue> members;  // byte order; a repeated key keeps the last
};

// Parses one document with a single cursor, pos_, that all methods share. A method for a value
// expects pos_ on its first character and leaves it just past the last one on success. The text is
// only viewed, so it must outlive the parser, and an instance serves one parse because pos_ is
// never reset.
class JSONParser {
 public:
  JSONParser(std::string_view s, bool numbers_as_double) : s_(s), doubles_(numbers_as_double) {}

  core::Result<JValue> parseDocument() {
    skipSpace();
    JValue v = TRY(value(0));
    skipSpace();
    if (pos_ < s_.size()) return bad("after top-level value");
    return v;
  }

 private:
  // Builds the error from the character under pos_, so callers must leave the cursor on the
  // offending character. At the end of the text there is none to decode, and the context gives way
  // to the end-of-input message.
  std::unexpected<core::Error> bad(std::string_view context) {
    if (pos_ >= s_.size()) return core::Fail("unexpected end of JSON input");
    core::DecodedRune r = core::DecodeRune(s_, pos_);
    return core::Failf("invalid character {} {}", quoteRune(r.rune), context);
  }

  void skipSpace() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
      ++pos_;
    }
  }

  core::Result<JValue> value(int depth) {
    if (depth > kMaxJSONDepth) return core::Fail("exceeded max depth");
    if (pos_ >= s_.size()) return core::Fail("unexpected end of JSON input");
    char c = s_[pos_];
    if (c == '{') return object(depth);
    if (c == '[') return array(depth);
    if (c == '"') {
      JValue v;
      v.kind = JValue::kString;
      v.text = TRY(string());
      return v;
    }
    if (c == '-' || (c >= '0' && c <= '9')) return number();
    // The first letter alone picks the word, and literal() then checks the rest. For "ture" the
    // 't' selects true, and the error names 'u' while expecting 'r'.
    for (std::string_view lit : {"true", "false", "null"}) {
      if (c == lit[0]) return literal(lit);
    }
    return bad("looking for beginning of value");
  }

  core::Result<JValue> literal(std::string_view lit) {
    for (size_t i = 0; i < lit.size(); ++i, ++pos_) {
      if (pos_ >= s_.size() || s_[pos_] != lit[i]) {
        return bad(fmt::format("in literal {} (expecting {})", lit, quoteRune(lit[i])));
      }
    }
    return JValue{JValue::kLiteral, std::string(lit), {}, {}};
  }

  core::Result<JValue> number() {
    size_t start = pos_;
    auto digits = [&] {
      size_t n = 0;
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_, ++n;
      return n;
    };
    if (s_[pos_] == '-') ++pos_;
    // A leading zero ends the integer part at once. In "[01]" the number is just 0, and array()
    // then rejects the '1' as a character after an element.
    if (pos_ < s_.size() && s_[pos_] == '0') {
      ++pos_;
    } else if (digits() == 0) {
      return bad("in numeric literal");
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (digits() == 0) return bad("after decimal point in numeric literal");
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (digits() == 0) return bad("in exponent of numeric literal");
    }
    std::string text(s_.substr(start, pos_ - start));
    if (doubles_) {
      errno = 0;
      // strtod needs a terminated string, hence the copy in text rather than the view. Only
      // overflow is refused: 1e400 becomes infinity and fails, while 1e-400 underflows and passes.
      double d = std::strtod(text.c_str(), nullptr);
      if (std::isinf(d)) {
        return core::Failf("json: cannot unmarshal number {} into Go value of type float64", text);
      }
    }
    return JValue{JValue::kLiteral, std::move(text), {}, {}};
  }

  // Four hex digits after "\u", or -1.
  int hex4() {
    if (pos_ + 4 > s_.size()) return -1;
    int v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = s_[pos_ + static_cast<size_t>(i)];
      int d = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    pos_ += 4;
    return v;
  }

  core::Result<std::string> string() {
    ++pos_;  // opening quote
    std::string out;
    while (true) {
      if (pos_ >= s_.size()) return core::Fail("unexpected end of JSON input");
      // Where char is signed, bytes from 0x80 up would be negative and fail the control-character
      // test below, so the comparison is made unsigned.
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c < 0x20) return bad("in string literal");
      if (c != '\\') {
        // Invalid UTF-8 becomes U+FFFD, one per bad byte.
        core::DecodedRune r = core::DecodeRune(s_, pos_);
        core::AppendRune(out, r.rune);
        pos_ += static_cast<size_t>(r.size);
        continue;
      }
      ++pos_;
      if (pos_ >= s_.size()) return core::Fail("unexpected end of JSON input");
      char e = s_[pos_++];
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          int u = hex4();
          if (u < 0) return bad("in \\u hexadecimal character escape");
          char32_t r = static_cast<char32_t>(u);
          if (u >= 0xD800 && u < 0xDC00) {
            // A high surrogate needs its low half; alone it is U+FFFD.
            size_t save = pos_;
            if (pos_ + 1 < s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
              pos_ += 2;
              int lo = hex4();
              if (lo >= 0xDC00 && lo < 0xE000) {
                r = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) +
                    (static_cast<char32_t>(lo) - 0xDC00);
              } else {
                pos_ = save;
                r = 0xFFFD;
              }
            } else {
              r = 0xFFFD;
            }
          } else if (u >= 0xDC00 && u < 0xE000) {
            r = 0xFFFD;
          }
          core::AppendRune(out, r);
          break;
        }
        default:
          // Steps back onto the escape letter, so the error names it and not the character after
          // it.
          --pos_;
          return bad("in string escape code");
      }
    }
  }

  core::Result<JValue> array(int depth) {
    ++pos_;
    JValue v;
    v.kind = JValue::kArray;
    skipSpace();
    // The empty array is accepted only here. After a comma the loop demands another value, which
    // is why "[1,]" fails.
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return v;
    }
    while (true) {
      skipSpace();
      v.items.push_back(TRY(value(depth + 1)));
      skipSpace();
      if (pos_ < s_.size() && s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < s_.size() && s_[pos_] == ']') {
        ++pos_;
        return v;
      }
      return bad("after array element");
    }
  }

  core::Result<JValue> object(int depth) {
    ++pos_;
    JValue v;
    v.kind = JValue::kObject;
    skipSpace();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return v;
    }
    while (true) {
      skipSpace();
      // Also reached after a comma, so a trailing comma before '}' is an error.
      if (pos_ >= s_.size() || s_[pos_] != '"')
        return bad("looking for beginning of object key string");
      std::string key = TRY(string());
      skipSpace();
      if (pos_ >= s_.size() || s_[pos_] != ':') return bad("after object key");
      ++pos_;
      skipSpace();
      v.members.insert_or_assign(std::move(key), TRY(value(depth + 1)));
      skipSpace();
      if (pos_ < s_.size() && s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < s_.size() && s_[pos_] == '}') {
        ++pos_;
        return v;
      }
      return bad("after object key:value pair");
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
  bool doubles_;
};

std::string QuoteJSON(const std::string& s) { return jsonutil::Marshal(jsonutil::Json(s)); }

// Appends v without leading indentation or a final line feed; the caller has already written what
// precedes it. Children are indented one level deeper than the closing bracket: at depth 1 they
// get four spaces and the bracket two.
void WriteJSON(std::string& out, const JValue& v, int depth) {
  std::string pad(static_cast<size_t>(depth + 1) * 2, ' ');
  std::string close(static_cast<size_t>(depth) * 2, ' ');
  switch (v.kind) {
    case JValue::kLiteral:
      out += v.text;
      return;
    case JValue::kString:
      out += QuoteJSON(v.text);
      return;
    case JValue::kArray:
      if (v.items.empty()) {
        out += "[]";
        return;
      }
      out += "[\n";
      for (size_t i = 0; i < v.items.size(); ++i) {
        out += pad;
        WriteJSON(out, v.items[i], depth + 1);
        out += i + 1 < v.items.size() ? ",\n" : "\n";
      }
      out += close + "]";
      return;
    case JValue::kObject: {
      if (v.members.empty()) {
        out += "{}";
        return;
      }
      out += "{\n";
      size_t i = 0;
      // The map iterates in key order, which is what sorts the output.
      for (const auto& [k, m] : v.members) {
        out += pad + QuoteJSON(k) + ": ";
        WriteJSON(out, m, depth + 1);
        out += ++i < v.members.size() ? ",\n" : "\n";
      }
      out += close + "}";
      return;
    }
  }
}

}  // namespace

core::Result<TransformResult> formatJSON(std::string_view text) {
  JValue v = TRY(JSONParser(text, false).parseDocument());
  std::string out;
  WriteJSON(out, v, 0);
  out += "\n";
  // A byte comparison, so a missing final line feed alone counts as a change. It must come before
  // out is moved into the result.
  bool changed = out != text;
  return TransformResult{std::move(out), changed};
}

core::Status validateJSON(std::string_view text) {
  // The tree is discarded; only the parse outcome matters.
  TRY(JSONParser(text, true).parseDocument());
  return {};
}

core::Result<TransformResult> formatGoSource(const core::ContextPtr& ctx, std::string_view text) {
  auto path = process::LookPath("gofmt");
  if (!path) return core::Fail("gofmt not found");
  process::Spec spec;
  spec.path = *path;
  // With no file arguments gofmt reads standard input and writes the formatted source to standard
  // output.
  spec.argv = {"gofmt"};
  process::CaptureOptions opts;
  opts.max_stdout = kGofmtMaxOutput;
  opts.stdin_data = std::string(text);
  opts.has_stdin_data = true;
  // Derived from ctx, so the run ends at the caller's cancellation or after the timeout, whichever
  // comes first.
  core::ScopedContext run_ctx(core::WithTimeout(ctx, kGofmtTimeout));
  auto cap = process::RunCapture(run_ctx.get(), spec, opts);
  if (!cap) return core::Fail(cap.error().Wrap("gofmt"));
  // Tested before the exit code, so a run that was cut short is not reported as gofmt's own
  // verdict on the source.
  if (cap->context_ended) return core::Fail("gofmt: stopped before it finished");
  if (cap->exit_code != 0) {
    std::string_view err = core::TrimSpace(cap->stderr_data);
    if (err.empty()) return core::Failf("gofmt: exit status {}", cap->exit_code);
    return core::Fail(std::string(err));
  }
  // Truncated output would otherwise be returned as the new text and lose the end of the file.
  if (cap->stdout_truncated) return core::Fail("gofmt: output too large");
  bool changed = cap->stdout_data != text;
  return TransformResult{std::move(cap->stdout_data), changed};
}

}  // namespace skills
