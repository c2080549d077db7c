#include "internal/shared/secrets/forms.h"

#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <functional>

#include "internal/shared/core/strings.h"
#include "internal/shared/secrets/secrets.h"

namespace secrets::internal {
namespace {

// What one match masks: `span` (a part of the text) becomes the mask,
// after one blank when `lead_blank`; `secret` is the value inside it.
struct Hit {
  std::string_view span;
  std::string_view secret;
  bool lead_blank = false;
  // The mask in double quotes: a JSON member's bare value stays JSON.
  bool quoted_mask = false;
};

using Groups = std::array<re2::StringPiece, 6>;
// Given the match and the text that stands in for a secret.
using PickFunc = std::function<Hit(const Groups&, std::string_view mask)>;

struct Form {
  const RE2* re;
  PickFunc pick;
  bool named = false;  // applies only with Options::named_values
};

std::string_view View(re2::StringPiece p) { return {p.data(), p.size()}; }

Hit Whole(const Groups& g, std::string_view) { return {View(g[0]), View(g[0])}; }

// Credentials: at least 8 characters of base64, base64url and the token68
// of HTTP.
constexpr std::string_view kCred = R"([A-Za-z0-9._~+/\-]{8,}=*)";

// The pattern made of its parts, joined.
template <typename... Parts>
const RE2* Compile(const Parts&... parts) {
  std::string pattern;
  (pattern.append(std::string_view(parts)), ...);
  return new RE2(pattern);
}

// A URL's user-info: up to the last "@" before the path (a password may
// hold "@", "#", "?" or %-escapes).
Hit URLUserInfo(const Groups& g, std::string_view) {
  std::string_view scheme = View(g[1]);
  std::string_view info = View(g[2]);
  if (core::EqualFoldASCII(scheme, "http") || core::EqualFoldASCII(scheme, "https"))
    return {info, info};
  size_t colon = info.find(':');
  if (colon == std::string_view::npos || colon + 1 == info.size()) return {};
  std::string_view password = info.substr(colon + 1);
  return {password, password};
}

Hit Group(const Groups& g, int span, int secret) { return {View(g[span]), View(g[secret])}; }

// A bare value that holds no secret: a JSON or YAML literal, or a nested
// object or list.
bool PlainLiteral(std::string_view value) {
  if (value.starts_with('{') || value.starts_with('[')) return true;
  for (std::string_view word : {"true", "false", "null", "none", "nil"}) {
    if (core::EqualFoldASCII(value, word)) return true;
  }
  return false;
}

// NAME=value where the name holds a secret (groups: name, blanks, value): a
// quoted value keeps its quotes (JSON and YAML stay readable) and loses what
// is between them; a bare one becomes one blank and the mask, or, after a
// quoted name, the mask in quotes (a JSON member stays JSON).
Hit NamedValue(const Groups& g, std::string_view mask, bool quoted_name) {
  if (!IsSecretName(View(g[1]))) return {};
  std::string_view value = View(g[3]);
  // A value an earlier form masked, with text after it ("token=••••/'" in a
  // URL), stays as that form left it.
  if (value.starts_with(mask)) return {};
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    std::string_view inside = value.substr(1, value.size() - 2);
    return {inside, inside};
  }
  if (PlainLiteral(value)) return {};
  if (quoted_name) return {value, value, false, true};
  std::string_view blanks = View(g[2]);
  std::string_view rest(blanks.data(), blanks.size() + value.size());
  return {rest, value, true};
}

// The names of query parameters that carry credentials: the name rule, and
// the endings only queries use for them (a bare "key" or "pwd", sig,
// signature, auth).
bool QueryCredentialName(std::string_view name) {
  if (IsSecretName(name)) return true;
  std::string lower = core::ToLowerASCII(name);
  for (std::string_view end : {"key", "pwd", "sig", "signature", "auth"}) {
    if (lower.ends_with(end)) return true;
  }
  return false;
}

// A quoted value, escapes and blanks included.
constexpr std::string_view kQuoted = R"re("(?:[^"\\\n]|\\.)*"|'[^'\n]*')re";

const std::vector<Form>& forms() {
  static const auto* table = new std::vector<Form>{
      // Secret, restricted and publishable API keys.
      {Compile(R"(\b(?:sk|rk|pk)-[A-Za-z0-9._\-]{8,}\b)"), Whole},
      // GitHub personal, OAuth, user-to-server, server-to-server and refresh
      // tokens.
      {Compile(R"(\b(?:ghp|gho|ghu|ghs|ghr)_[A-Za-z0-9]{16,}\b)"), Whole},
      // AWS access key ids.
      {Compile(R"(\bAKIA[0-9A-Z]{16}\b)"), Whole},
      // Slack bot, user, app, refresh and legacy tokens.
      {Compile(R"(\bxox[bpars]-[A-Za-z0-9\-]{10,})"), Whole},
      // GitLab personal access tokens.
      {Compile(R"(\bglpat-[A-Za-z0-9_\-]{20,})"), Whole},
      // GitHub fine-grained personal access tokens.
      {Compile(R"(\bgithub_pat_[A-Za-z0-9_]{22,})"), Whole},
      // Hugging Face access tokens.
      {Compile(R"(\bhf_[A-Za-z0-9]{20,}\b)"), Whole},
      // A URL's user-info.
      {Compile(R"(\b([A-Za-z][A-Za-z0-9+.\-]*)://([^\s/'"<>\\]+)@)"), URLUserInfo},
      // A connection string without a scheme: the password. It starts a
      // word or a value (after a blank, a quote, "=", "(", "," or ";"; never
      // after "//", where the URL form above decides) and the host is
      // followed by "/".
      {Compile(R"re((?:^|[\s'"=(,;])[A-Za-z0-9._%+\-]+:([^\s'"<>\\/]+)@)re",
               R"re((?:[A-Za-z0-9.\-]+(?::[0-9]+)?|[a-z]+\([^\s()]*\))/)re"),
       [](const Groups& g, std::string_view) { return Group(g, 1, 1); }},
      // Query parameters that carry credentials: the value.
      {Compile(R"((?i)[?&]()", SecretNamePattern(), R"()=([^&#\s'"<>\\]+))"),
       [](const Groups& g, std::string_view) {
         return QueryCredentialName(View(g[1])) ? Group(g, 2, 2) : Hit{};
       }},
      // Authorization headers: scheme and credentials.
      {Compile(R"((?i)(\b(?:proxy-)?authorization\s*[:=]\s*)((?:basic|bearer|token)\s+()", kCred,
               "))"),
       [](const Groups& g, std::string_view) { return Group(g, 2, 3); }},
      // Bearer credentials, the word included.
      {Compile(R"((?i)\bbearer\s+()", kCred, ")"),
       [](const Groups& g, std::string_view) { return Group(g, 0, 1); }},
      // Names that may hold a secret are SecretNamePattern's (IsSecretName
      // decides, for a query parameter QueryCredentialName); a match starts
      // at a name's first letter by being leftmost (no \b, which knows
      // ASCII words only).
      // Named secrets as quoted members (JSON, YAML, a script's map): the
      // name, its quotes and the separator stay; a bare value ends where
      // the member does.
      {Compile(R"re((?i)["']()re", SecretNamePattern(), R"re()["']\s*(?:=>|[:=])(\s*)()re", kQuoted,
               R"(|[^\s,}\]]+))"),
       [](const Groups& g, std::string_view mask) { return NamedValue(g, mask, true); }, true},
      // Named secrets as NAME=value or NAME: value (an environment, a
      // command line, YAML): the name and separator stay. The value is on
      // the name's line: an empty one never takes the next line's text.
      {Compile(R"re((?i)()re", SecretNamePattern(), R"re()[ \t]*(?:=>|[:=])([ \t]*)()re", kQuoted,
               R"(|\S+))"),
       [](const Groups& g, std::string_view mask) { return NamedValue(g, mask, false); }, true},
  };
  return *table;
}

// Compiled when the program starts, so a bad pattern shows at once.
[[maybe_unused]] const bool kFormsCompiled = [] {
  for (const auto& f : forms()) {
    if (!f.re->ok()) std::abort();
  }
  return true;
}();

// Every form's pattern in one pass, without and with the named form: most
// texts (a log line, a listing, a build's output) hold none, and are then
// left as they are after one scan instead of one per form.
const RE2::Set& formSet(bool named) {
  static const auto* sets = [] {
    auto* both = new std::array<RE2::Set*, 2>{};
    for (int with_named = 0; with_named < 2; ++with_named) {
      auto* set = new RE2::Set(RE2::DefaultOptions, RE2::UNANCHORED);
      for (const auto& f : forms()) {
        if (!f.named || with_named) set->Add(f.re->pattern(), nullptr);
      }
      if (!set->Compile()) std::abort();
      (*both)[with_named] = set;
    }
    return both;
  }();
  return *(*sets)[named ? 1 : 0];
}

// Whether any form may match: false only when the set says so for certain
// (a scan that ran out of memory counts as a match).
bool AnyForm(std::string_view text, Options opts) {
  RE2::Set::ErrorInfo info{RE2::Set::kNoError};
  if (formSet(opts.named_values)
          .Match(re2::StringPiece(text.data(), text.size()), nullptr, &info)) {
    return true;
  }
  return info.kind != RE2::Set::kNoError;
}

// Calls fn for every match of the form, left to right.
template <typename Fn>
void EachHit(const Form& f, std::string_view text, std::string_view mask, Fn&& fn) {
  Groups g;
  const int n = std::min<int>(f.re->NumberOfCapturingGroups() + 1, g.size());
  size_t pos = 0;
  const re2::StringPiece in(text.data(), text.size());
  while (pos < text.size() && f.re->Match(in, pos, text.size(), RE2::UNANCHORED, g.data(), n)) {
    size_t end = static_cast<size_t>(g[0].data() - text.data()) + g[0].size();
    Hit h = f.pick(g, mask);
    // A mask found again stays as it is, so masking twice changes nothing.
    std::string_view secret = core::TrimSpace(h.secret);
    if (!h.span.empty() && secret != kMask && secret != mask) fn(h);
    pos = end > pos ? end : pos + 1;
  }
}

}  // namespace

std::string MaskForms(std::string_view text, Options opts) {
  if (!AnyForm(text, opts)) return std::string(text);
  std::string cur(text);
  for (const auto& f : forms()) {
    if (f.named && !opts.named_values) continue;
    std::string out;
    size_t copied = 0;
    bool any = false;
    EachHit(f, cur, opts.mask, [&](const Hit& h) {
      any = true;
      size_t at = static_cast<size_t>(h.span.data() - cur.data());
      out.append(cur, copied, at - copied);
      if (h.lead_blank) out += ' ';
      if (h.quoted_mask) out += '"';
      out += opts.mask;
      if (h.quoted_mask) out += '"';
      copied = at + h.span.size();
    });
    if (!any) continue;
    out.append(cur, copied);
    cur = std::move(out);
  }
  return cur;
}

std::vector<std::string> FindForms(std::string_view text, Options opts) {
  std::vector<std::string> found;
  if (!AnyForm(text, opts)) return found;
  for (const auto& f : forms()) {
    if (f.named && !opts.named_values) continue;
    EachHit(f, text, opts.mask, [&](const Hit& h) {
      if (!h.secret.empty()) found.emplace_back(h.secret);
    });
  }
  return found;
}

}  // namespace secrets::internal
