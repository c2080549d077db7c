// The local session token: base64url(payload JSON) "." base64url(HMAC-SHA256
// of the payload), both without padding.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>

#include "internal/shared/authclient/authclient.h"
#include "internal/shared/core/strings.h"

namespace authclient {
namespace {

// Encodes with the standard alphabet, then drops the padding and swaps the two characters that are
// not URL-safe.
std::string Base64URL(std::string_view data) {
  // Four characters per started group of three bytes, plus one for the NUL that EVP_EncodeBlock
  // writes: 32 bytes need 4 * 11 + 1 = 45.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size()));
  // The returned count leaves out the NUL, so this cuts it off.
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

// Decodes the unpadded URL-safe form. Only the canonical text of some bytes
// is accepted (no padding, no other characters, no stray low bits), so a
// token has exactly one spelling.
std::optional<std::string> DecodeBase64URL(std::string_view text) {
  // One character left over holds 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string std_form(text);
  for (char& c : std_form) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (c == '-') {
      c = '+';
    } else if (c == '_') {
      c = '/';
    } else if (!ok) {
      // "+", "/" and "=" end up here as well, so the standard form is refused.
      return std::nullopt;
    }
  }
  size_t pad = (4 - std_form.size() % 4) % 4;
  std_form.append(pad, '=');
  std::string out(3 * (std_form.size() / 4), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(std_form.data()),
                          static_cast<int>(std_form.size()));
  if (n < 0 || static_cast<size_t>(n) < pad) return std::nullopt;
  // The decoder counts padding as zero bytes: 43 characters plus 1 pad give 33, cut to 32.
  out.resize(static_cast<size_t>(n) - pad);
  // Encoding again catches stray low bits: "QQ" and "QR" both decode to "A", but only "QQ" is what
  // "A" encodes to.
  if (Base64URL(out) != text) return std::nullopt;
  return out;
}

// Returns the raw 32 bytes. The buffer fits the largest digest, and len tells how much was filled.
std::string Sign(std::string_view key, std::string_view payload) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(payload.data()), payload.size(), mac, &len);
  return std::string(reinterpret_cast<const char*>(mac), len);
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // The comparison reads a.size() bytes from both, so the lengths must match first. Its time does
  // not depend on where the bytes differ.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

struct Payload {
  User user;
  std::vector<Membership> memberships;
  std::string expires_at;
};

core::Status FromJson(const jsonutil::Json& j, Payload& p) {
  if (!j.is_object()) return std::unexpected(jsonutil::TypeError(j, "localSessionPayload"));
  return jsonutil::ObjectReader(j)("user", p.user)("memberships", p.memberships)("expires_at",
                                                                                 p.expires_at)
      .status();
}

}  // namespace

core::Result<std::string> Config::LocalSessionToken(const SessionResult& result) const {
  const std::string& key = appSessionSecret();
  if (key.empty()) return core::Fail(kErrNoSecret);
  std::string payload =
      jsonutil::Marshal(jsonutil::Object()
                            .Put("user", result.user)
                            .PutOmitEmpty("memberships", result.memberships)
                            .Put("expires_at", core::FormatRFC3339Nano(result.expires_at, true)));
  // The signature covers the JSON bytes, not their base64url text, so decodeLocalSession must
  // decode before it can check.
  return Base64URL(payload) + "." + Base64URL(Sign(key, payload));
}

// The order matters: form, then signature, and only then is the payload parsed, so JSON not signed
// under this key never reaches the parser. All failures give the same error.
core::Result<SessionResult> Config::decodeLocalSession(std::string_view token) const {
  const std::string& key = appSessionSecret();
  if (key.empty()) return core::Fail(kErrInvalidLocalSession);
  std::vector<std::string> parts = core::Split(token, ".");
  // Exactly one dot is allowed; "a.b.c" splits into three parts.
  if (parts.size() != 2) return core::Fail(kErrInvalidLocalSession);
  auto payload = DecodeBase64URL(parts[0]);
  auto sig = DecodeBase64URL(parts[1]);
  if (!payload || !sig) return core::Fail(kErrInvalidLocalSession);
  if (!ConstantTimeEqual(Sign(key, *payload), *sig)) return core::Fail(kErrInvalidLocalSession);
  Payload p;
  auto j = jsonutil::Parse(*payload);
  if (!j || !FromJson(*j, p) || p.user.id.empty()) return core::Fail(kErrInvalidLocalSession);
  auto expires = core::ParseRFC3339(p.expires_at);
  // A token is still accepted at the very instant of its expiry, whereas ExchangeCode refuses a
  // session at that instant.
  if (!expires || core::Now() > *expires) return core::Fail(kErrInvalidLocalSession);
  return SessionResult{std::move(p.user), std::move(p.memberships), *expires};
}

}  // namespace authclient
