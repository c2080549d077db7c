/*
 * Makes random bytes and version-4 UUIDs from OpenSSL's generator, and checks the form of such a
 * UUID text.
 */
#include "internal/shared/core/uuid.h"

#include <openssl/rand.h>

#include <cstdlib>
#include <stdexcept>

namespace core {

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (n && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    // Without randomness no identifier or key is safe to hand out.
    std::abort();
  }
  return out;
}

std::string NewUUID() {
  std::string b = RandomBytes(16);
  // Byte 6 gets 4 as its high digit, the version; byte 8 gets the top bits 10, the variant, so its
  // high digit is 8, 9, a or b.
  b[6] = static_cast<char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3F) | 0x80);
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    unsigned char c = static_cast<unsigned char>(b[i]);
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 15]);
  }
  return out;
}

bool IsUUIDv4(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < 36; ++i) {
    char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
      continue;
    }
    bool hexdigit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hexdigit) return false;
  }
  // With two hyphens before it, byte 6 starts at position 14; byte 8, after three, at 19.
  if (s[14] != '4') return false;
  char v = s[19];
  return v == '8' || v == '9' || v == 'a' || v == 'b' || v == 'A' || v == 'B';
}

}  // namespace core
