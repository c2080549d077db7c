/*
 * Turns command-line arguments into values stored straight in the caller's variables. Registering
 * a flag writes its default to the target at once and keeps the raw pointer, so targets must
 * outlive parsing. Parse then walks the arguments in order, finds each flag by name and converts
 * the text by its kind. It stops at the first problem, and values from earlier arguments stay
 * stored.
 */
#include "packages/trevox/cmd/launcher/flags.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "internal/shared/core/strings.h"

namespace launcher {
namespace {

// strconv.ParseBool.
bool ParseBool(const std::string& s, bool* out) {
  static const char* const kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* const kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* t : kTrue) {
    // The result says whether the text was understood, not its value: "0" stores false and returns
    // true.
    if (s == t) return *out = true, true;
  }
  for (const char* f : kFalse) {
    if (s == f) return *out = false, true;
  }
  return false;
}

// strconv.ParseInt with base 0 (sign, 0x/0o/0b prefixes, underscores after a
// prefix are not accepted here).
bool ParseInt(const std::string& s, int* out, std::string* why) {
  // strtoll would skip leading blanks, so " 5" has to be refused here; the empty check also guards
  // the look at the first character below.
  if (s.empty() || std::isspace(static_cast<unsigned char>(s[0]))) {
    *why = "invalid syntax";
    return false;
  }
  std::string body = s;
  bool neg = false;
  if (body[0] == '+' || body[0] == '-') {
    neg = body[0] == '-';
    body = body.substr(1);
  }
  int base = 10;
  // A lone "0" stays decimal. "0x10" becomes "10" in base 16, so 16; "010" becomes "10" in base 8,
  // so 8.
  if (body.size() > 1 && body[0] == '0') {
    char p = static_cast<char>(std::tolower(static_cast<unsigned char>(body[1])));
    if (p == 'x')
      base = 16, body = body.substr(2);
    else if (p == 'o')
      base = 8, body = body.substr(2);
    else if (p == 'b')
      base = 2, body = body.substr(2);
    else
      base = 8, body = body.substr(1);
  }
  // Catches a bare sign or prefix such as "-" or "0x", and a second sign as in "+-5", which
  // strtoll would accept.
  if (body.empty() || !std::isalnum(static_cast<unsigned char>(body[0]))) {
    *why = "invalid syntax";
    return false;
  }
  // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would look
  // like a new one.
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(body.c_str(), &end, base);
  if (*end != '\0') {
    *why = "invalid syntax";
    return false;
  }
  // Negated before the range check, so "-2147483648" fits while "2147483648" does not. On overflow
  // strtoll gives LLONG_MAX, which can be negated.
  if (neg) v = -v;
  if (errno == ERANGE || v > INT_MAX || v < INT_MIN) {
    *why = "value out of range";
    return false;
  }
  *out = static_cast<int>(v);
  return true;
}

}  // namespace

void FlagSet::Bool(bool* target, std::string name, bool def, std::string usage) {
  *target = def;
  flags_.push_back(
      {std::move(name), std::move(usage), def ? "true" : "false", Kind::kBool, target});
}

void FlagSet::String(std::string* target, std::string name, std::string def, std::string usage) {
  *target = def;
  flags_.push_back({std::move(name), std::move(usage), def, Kind::kString, target});
}

void FlagSet::Int(int* target, std::string name, int def, std::string usage) {
  *target = def;
  flags_.push_back({std::move(name), std::move(usage), std::to_string(def), Kind::kInt, target});
}

// The first flag registered under a name wins. The pointer leads into flags_, so registering
// another flag may invalidate it.
const FlagSet::Flag* FlagSet::find(const std::string& name) const {
  for (const auto& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// The casts rely on each registering method pairing its kind with its pointer type. On a failed
// conversion the target keeps its former value.
std::string FlagSet::set(const Flag& f, const std::string& value) const {
  switch (f.kind) {
    case Kind::kBool:
      if (!ParseBool(value, static_cast<bool*>(f.target))) return "parse error";
      return "";
    case Kind::kString:
      *static_cast<std::string*>(f.target) = value;
      return "";
    case Kind::kInt: {
      std::string why;
      if (!ParseInt(value, static_cast<int*>(f.target), &why)) return why;
      return "";
    }
  }
  return "";
}

void FlagSet::PrintDefaults(std::ostream& out) const {
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->name < b->name; });
  for (const Flag* f : sorted) {
    out << "  -" << f->name;
    if (f->kind == Kind::kString) out << " string";
    if (f->kind == Kind::kInt) out << " int";
    out << "\n    \t" << f->usage;
    bool zero = f->def_text.empty() || f->def_text == "false" || f->def_text == "0";
    if (!zero) {
      if (f->kind == Kind::kString)
        out << " (default " << core::GoQuote(f->def_text) << ")";
      else
        out << " (default " << f->def_text << ")";
    }
    out << "\n";
  }
}

void FlagSet::usage(std::ostream& out) const {
  out << "Usage of " << name_ << ":\n";
  PrintDefaults(out);
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args, std::ostream& err) {
  rest_.clear();
  size_t i = 0;
  auto fail = [&](const std::string& msg) {
    err << msg << "\n";
    usage(err);
    return Outcome::kError;
  };
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + a);
    std::string value;
    bool has_value = false;
    // Splits at the first "=", so "-title=A=B" gives "A=B". has_value tells "-url=", an empty
    // value, from "-url", which needs the next argument.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    const Flag* f = find(name);
    if (!f) {
      if (name == "help" || name == "h") {
        usage(err);
        return Outcome::kHelp;
      }
      return fail("flag provided but not defined: -" + name);
    }
    if (f->kind == Kind::kBool) {
      if (!has_value) value = "true";
      if (auto why = set(*f, value); !why.empty()) {
        return fail("invalid boolean value " + core::GoQuote(value) + " for -" + name + ": " + why);
      }
      continue;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
      // Taken as it stands, even with a leading dash: "--width -5" stores -5.
      value = args[++i];
    }
    if (auto why = set(*f, value); !why.empty()) {
      return fail("invalid value " + core::GoQuote(value) + " for flag -" + name + ": " + why);
    }
  }
  // i is at the first argument not consumed, or at the end, which leaves rest_ empty.
  rest_.assign(args.begin() + static_cast<long>(i), args.end());
  return Outcome::kOk;
}

}  // namespace launcher
