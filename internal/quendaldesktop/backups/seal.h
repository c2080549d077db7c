// Sealing a backup: AES-GCM with a 12-byte random nonce in front of the
// ciphertext and its 16-byte tag, under a key made from the account's tokens.
#pragma once

#include <string>
#include <string_view>

#include "internal/shared/core/error.h"

namespace backups {

inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;

// nonce ‖ ciphertext ‖ tag. The key's length picks AES-128, -192 or -256.
core::Result<std::string> Encrypt(std::string_view key, std::string_view plain);
// The reverse; a wrong key or altered bytes fail with
// "cipher: message authentication failed".
core::Result<std::string> Decrypt(std::string_view key, std::string_view sealed);

// SHA-256 of the trimmed session token, one zero byte and the trimmed node
// token: 32 bytes, so AES-256. Tokens that change give another key.
std::string DeriveKey(std::string_view session_token, std::string_view node_token);

// The first 8 bytes of SHA-256 of the key as 16 lower-case hex digits.
std::string KeyFingerprint(std::string_view key);

}  // namespace backups
