/*
 * Seals and opens byte strings with AES-GCM through OpenSSL's EVP calls, and hashes tokens into a
 * key and a key into a fingerprint. Encrypt lays nonce, ciphertext and tag into one buffer and
 * Decrypt cuts them apart by the same fixed sizes, so a change to either size makes existing
 * backups unreadable. Both pick the cipher by key length through gcmFor and feed their data
 * through updateAll. Nothing is shared between calls: Encrypt and Decrypt each make their own
 * cipher context.
 */
#include "internal/quendaldesktop/backups/seal.h"

#include <openssl/evp.h>

#include <memory>

#include "internal/shared/core/hash.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/core/uuid.h"

namespace backups {
namespace {

// Changing it makes every earlier backup unreadable.
constexpr char kKeySeparator = '\0';

// Used both for a body too short to hold a tag and for a failed cipher step, so callers see one
// message for either.
const std::string_view kAuthFailed = "cipher: message authentication failed";

struct CtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// EVP is given the key without its length and reads as many bytes as the cipher needs, so this
// match of size and cipher is what keeps it inside the key. The ciphers returned belong to OpenSSL
// and are not freed.
core::Result<const EVP_CIPHER*> gcmFor(std::string_view key) {
  if (key.empty()) return core::Fail("encryption key required");
  switch (key.size()) {
    case 16:
      return EVP_aes_128_gcm();
    case 24:
      return EVP_aes_192_gcm();
    case 32:
      return EVP_aes_256_gcm();
    default:
      return core::Failf("crypto/aes: invalid key size {}", key.size());
  }
}

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// EVP takes int lengths: large inputs go through in pieces. Gives the bytes
// written.
template <typename Update>
bool updateAll(EVP_CIPHER_CTX* c, Update update, unsigned char* dst, std::string_view in,
               size_t& written) {
  // 2^26 bytes, 64 MiB, fits an int with room to spare, so the cast below cannot overflow. An
  // input of 150 MiB goes through as 64, 64 and 22.
  constexpr size_t kPiece = size_t{1} << 26;
  size_t total = 0;
  // Empty input makes no call and gives 0 written; the final step still yields a tag for it.
  for (size_t off = 0; off < in.size(); off += kPiece) {
    std::string_view piece = in.substr(off, kPiece);
    int n = 0;
    if (update(c, dst + total, &n, bytes(piece), static_cast<int>(piece.size())) != 1) {
      return false;
    }
    total += static_cast<size_t>(n);
  }
  written = total;
  return true;
}

}  // namespace

core::Result<std::string> Encrypt(std::string_view key, std::string_view plain) {
  const EVP_CIPHER* cipher = TRY(gcmFor(key));
  // Must be fresh for each call: two messages under one key and nonce would break both the secrecy
  // and the authentication of GCM.
  std::string nonce = core::RandomBytes(kNonceSize);
  std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter> c(EVP_CIPHER_CTX_new());
  std::string out = nonce;
  // Sized before `dst` is taken, since a later resize could move the buffer. 100 plain bytes need
  // 12 + 100 + 16 = 128.
  out.resize(kNonceSize + plain.size() + kTagSize);
  auto* dst = reinterpret_cast<unsigned char*>(out.data()) + kNonceSize;
  size_t n = 0;
  int fin = 0;
  // The order counts: cipher, nonce length, then key and nonce, then data, and the tag only after
  // the final step. The chain stops at the first failure, so `n` is set before `dst + n` is used.
  // GCM's final step writes no bytes, which puts the tag right behind the ciphertext.
  if (!c || EVP_EncryptInit_ex(c.get(), cipher, nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_EncryptInit_ex(c.get(), nullptr, nullptr, bytes(key), bytes(nonce)) != 1 ||
      !updateAll(c.get(), EVP_EncryptUpdate, dst, plain, n) ||
      EVP_EncryptFinal_ex(c.get(), dst + n, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, dst + n + fin) != 1) {
    return core::Fail("cipher: encryption failed");
  }
  return out;
}

core::Result<std::string> Decrypt(std::string_view key, std::string_view sealed) {
  const EVP_CIPHER* cipher = TRY(gcmFor(key));
  // Both length checks must precede the cuts they guard: substr past the end throws, and
  // body.size() - kTagSize would wrap around. The shortest input that passes is 12 + 16 = 28
  // bytes, an empty plaintext.
  if (sealed.size() < kNonceSize) return core::Fail("ciphertext too short");
  std::string_view nonce = sealed.substr(0, kNonceSize);
  std::string_view body = sealed.substr(kNonceSize);
  if (body.size() < kTagSize) return core::Fail(std::string(kAuthFailed));
  std::string_view cipher_text = body.substr(0, body.size() - kTagSize);
  // A copy, because the ctrl call takes a non-const pointer.
  std::string tag(body.substr(body.size() - kTagSize));
  std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter> c(EVP_CIPHER_CTX_new());
  std::string out(cipher_text.size(), '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  size_t n = 0;
  int fin = 0;
  // The update step writes plaintext that is not yet verified; the final step checks it against
  // the tag, which therefore has to be set first. On failure `out` is dropped, so unverified bytes
  // do not reach the caller.
  if (!c || EVP_DecryptInit_ex(c.get(), cipher, nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_DecryptInit_ex(c.get(), nullptr, nullptr, bytes(key), bytes(nonce)) != 1 ||
      !updateAll(c.get(), EVP_DecryptUpdate, dst, cipher_text, n) ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(c.get(), dst + n, &fin) != 1) {
    return core::Fail(std::string(kAuthFailed));
  }
  out.resize(n + static_cast<size_t>(fin));
  return out;
}

// Without the separator, "ab" with "c" and "a" with "bc" would both hash "abc" and share a key.
std::string DeriveKey(std::string_view session_token, std::string_view node_token) {
  std::string material(core::TrimSpace(session_token));
  material.push_back(kKeySeparator);
  material.append(core::TrimSpace(node_token));
  return core::SHA256(material);
}

// Taken from a hash of the key, not from the key's own bytes, so it can be stored beside a backup
// without giving part of the key away.
std::string KeyFingerprint(std::string_view key) {
  return core::HexEncode(core::SHA256(key).substr(0, 8));
}

}  // namespace backups
