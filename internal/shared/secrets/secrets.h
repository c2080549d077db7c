// The one masker of secrets in text that leaves the system: replies, stored
// records and events, command and git output. Every other masker delegates
// here, so a secret form learned once is masked on every path.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace secrets {

// Four U+2022 bullets.
inline constexpr std::string_view kMask = "••••";

// A given secret value is masked only when, trimmed, it is at least this
// long: shorter ones are too short to tell from ordinary text.
inline constexpr size_t kMinValueLen = 4;
// A value shorter than this is masked only where it stands whole (no ASCII
// letter, digit or "_" glued to either side); a longer one wherever it
// appears, also inside other text.
inline constexpr size_t kAnywhereValueLen = 8;

// Whether a variable or field name holds a secret: the one rule of every
// caller (the named values of Mask, the workspace variables, deployment
// variables). The name is cut into words at every character that is neither
// a letter nor a digit and where a lower-case letter or a digit meets an
// upper-case one ("clientSecret"); it holds a secret when a word ends in
// KEY, TOKEN, SECRET, PASSWORD, PASSWD, PASSPHRASE, PASSCODE, PASS,
// PRIVATE, CREDENTIAL, SESSIONID or SESSID (API_KEY, APIKEY, DB_PASS,
// MYPASS, GPG_PASSPHRASE, JSESSIONID), is KEYS, SECRETS, PASSWORDS,
// PASSPHRASES, PASSCODES or CREDENTIALS, is one of the short forms CRED,
// CREDS or PW (DB_CREDS, ADMIN_PW), is PWD after another word (DB_PWD), is
// ID after SESSION or SESS (SESSION_ID, sessionId), is SEED after a word
// ending in OTP (OTP_SEED), or when the last word ends in AUTH, JWT, SALT,
// SIG, COOKIE or COOKIES (BASIC_AUTH, NPM_AUTH, JWT, PASSWORD_SALT,
// WEBHOOK_SIG, SESSION_COOKIE; not AUTH_URL nor COOKIE_NAME). A name that
// is only KEY or KEYS names an entry, not a secret ({"key": "x"}).
bool IsSecretName(std::string_view name);

// An RE2 pattern (for a case-blind match) of the names that may hold a
// secret: every name IsSecretName takes matches it whole. A pattern that
// finds NAME=value builds its name from it, and IsSecretName decides.
std::string_view SecretNamePattern();

struct Options {
  // Also NAME=value and NAME: value where IsSecretName(NAME), JSON and YAML
  // members included (the name and separator stay, then one blank and the
  // mask; a quoted value keeps its quotes around the mask). The text keeps
  // its shape: a bare value after a quoted name ends before ",", "}" or
  // "]", and true, false, null, none, nil and nested objects or lists are
  // left as they are (they hold no secret). Off by default: in prose
  // ("token: next") it masks words.
  bool named_values = false;
  // What stands in for a secret: the four bullets, or another text (the
  // prompt writes "[REDACTED]").
  std::string_view mask = kMask;
};

// Held values beyond this many are dropped, oldest first.
inline constexpr size_t kMaxHeld = 256;

// A secret the program itself holds (an agent's API key, the node and
// sign-in tokens, an access token it sends): from now on every Mask masks
// it too, whatever values its caller gives, so no output, reply, record or
// log line shows it. A value under kAnywhereValueLen bytes once trimmed is
// not held (too short to tell from ordinary text everywhere). Held for the
// life of the process; safe from any thread.
void Hold(std::string_view value);

// The text with the given and the held values masked (longest first, by
// the rule above;
// an occurrence that begins a longer token is masked to the token's end),
// then every secret form masked:
//   - prefixed keys (sk-/rk-/pk-, GitHub ghp_/gho_/ghu_/ghs_/ghr_ and
//     github_pat_, AWS AKIA…, Slack xox?-, GitLab glpat-, Hugging Face
//     hf_) whole;
//   - a URL's user-info, which ends at the last "@" before the host: in
//     http(s) URLs all of it (a token is often the user name), in others
//     the password after the first ":";
//   - the password of a connection string without a scheme,
//     user:password@host/db or user:password@tcp(host:port)/db (the "/"
//     after the host tells it from an e-mail address);
//   - query parameters whose name ends in token, key, secret, password,
//     passwd, pwd, sig, signature or auth, or holds a secret by
//     IsSecretName: the value;
//   - "Authorization: Basic|Bearer|Token <credentials>": all after the
//     header's separator;
//   - "Bearer <credentials>": the word and the credentials;
// credentials being at least 8 characters of the base64 and token alphabet.
// Masking twice changes nothing. Every line the server logs (core::LogLine)
// passes it, named values included.
std::string Mask(std::string_view text, std::span<const std::string> values = {},
                 Options opts = {});

// Mask with named values: for what a program printed, a log line or a
// server's state, which is not prose ("token: x" there is a secret).
std::string MaskOutput(std::string_view text, std::span<const std::string> values = {});

// Only the given values, by the rule above.
std::string MaskValues(std::string_view text, std::span<const std::string> values,
                       std::string_view mask = kMask);

// The secret parts the forms find in text (a URL's password, a query
// token, a key), without their surroundings; masks left out.
std::vector<std::string> Find(std::string_view text, Options opts = {});

// A known secret shown as a hint: trimmed; "" stays ""; at least
// `reveal_from` bytes give the first 3 bytes, the mask and the last 4 bytes;
// anything shorter gives the mask alone.
std::string MaskKeepingEnds(std::string_view value, size_t reveal_from);

}  // namespace secrets
