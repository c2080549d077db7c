// Which names hold secrets: the one rule of every caller.
#include <array>
#include <string>
#include <vector>

#include "internal/shared/core/strings.h"
#include "internal/shared/core/unicase.h"
#include "internal/shared/secrets/secrets.h"

namespace secrets {
namespace {

// A word that ends in one of these holds a secret (APIKEY, MYPASS,
// JSESSIONID): keys, tokens, secrets, every word for what is typed to pass
// (password, passphrase, passcode) and session ids.
constexpr std::array<std::string_view, 12> kSecretEndings = {
    "KEY",      "TOKEN", "SECRET",  "PASSWORD",   "PASSWD",    "PASSPHRASE",
    "PASSCODE", "PASS",  "PRIVATE", "CREDENTIAL", "SESSIONID", "SESSID"};
// Plurals that still name secrets; TOKENS is left out, as it counts tokens
// far more often than it holds them ("max_tokens").
constexpr std::array<std::string_view, 6> kSecretPlurals = {
    "KEYS", "SECRETS", "PASSWORDS", "PASSPHRASES", "PASSCODES", "CREDENTIALS"};

// Short forms that are words of their own: credentials (DB_CREDS,
// awsCred) and a password (DB_PW, ADMIN_PW, pw). As endings they would
// take ordinary words (SACRED).
constexpr std::array<std::string_view, 3> kSecretShortWords = {"CRED", "CREDS", "PW"};

// The last word names what the variable holds: credentials (BASIC_AUTH,
// NPM_AUTH, npm's _auth), a token (JWT, ACCESS_JWT), a salt or a signature
// (PASSWORD_SALT, WEBHOOK_SIG), a cookie, which holds a session
// (SESSION_COOKIE, AUTH_COOKIES). Only as the last word: AUTH_URL,
// JWT_ISSUER, SALT_ROUNDS and COOKIE_NAME name settings.
constexpr std::array<std::string_view, 6> kSecretLastEndings = {"AUTH", "JWT",    "SALT",
                                                                "SIG",  "COOKIE", "COOKIES"};

// The name's words, upper-cased: cut at every character that is neither a
// letter nor a digit, and where a lower-case letter or a digit meets an
// upper-case one ("clientSecret", "sessionId").
std::vector<std::string> Words(std::string_view name) {
  std::vector<std::string> words;
  std::string cur;
  bool prev_lower_or_digit = false;
  auto flush = [&] {
    if (!cur.empty()) words.push_back(core::ToUpper(cur));
    cur.clear();
  };
  for (size_t i = 0; i < name.size();) {
    core::DecodedRune r = core::DecodeRune(name, i);
    const size_t n = r.size > 0 ? static_cast<size_t>(r.size) : 1;
    const bool word = r.rune != U'_' && core::IsWordRune(r.rune);
    if (!word) {
      flush();
      prev_lower_or_digit = false;
    } else {
      const bool upper = core::IsUpperRune(r.rune);
      if (upper && prev_lower_or_digit) flush();
      cur.append(name.substr(i, n));
      prev_lower_or_digit = !upper;
    }
    i += n;
  }
  flush();
  return words;
}

}  // namespace

std::string_view SecretNamePattern() {
  // Letters and digits of any script, "_", "." and "-" around a part that
  // every name IsSecretName takes holds: each ending, plural, short word
  // and last ending above holds one of these.
  return R"([\pL\pN_.\-]*(?:KEY|TOKEN|SECRET|PASS|PW|PRIVATE|CRED|SESS|AUTH|JWT|SALT|SIG|SEED|COOKIE)[\pL\pN_.\-]*)";
}

bool IsSecretName(std::string_view name) {
  const std::vector<std::string> words = Words(name);
  if (words.empty()) return false;
  // A name that is only KEY names an entry (a map's key, a record's key),
  // not a secret: {"key": "greeting"}.
  if (words.size() == 1 && (words[0] == "KEY" || words[0] == "KEYS")) return false;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    for (std::string_view end : kSecretEndings) {
      if (w.ends_with(end)) return true;
    }
    for (std::string_view plural : kSecretPlurals) {
      if (w == plural) return true;
    }
    for (std::string_view word : kSecretShortWords) {
      if (w == word) return true;
    }
    // PWD alone is the shell's working folder; after another word it is a
    // password (DB_PWD).
    if (i > 0 && w == "PWD") return true;
    if (i > 0 && w == "ID" && (words[i - 1].ends_with("SESSION") || words[i - 1] == "SESS")) {
      return true;
    }
    // A one-time password's seed (OTP_SEED, TOTP_SEED); RANDOM_SEED is none.
    if (i > 0 && w == "SEED" && words[i - 1].ends_with("OTP")) return true;
  }
  for (std::string_view end : kSecretLastEndings) {
    if (words.back().ends_with(end)) return true;
  }
  return false;
}

}  // namespace secrets
