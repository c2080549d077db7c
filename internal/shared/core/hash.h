// SHA-256 and lower-case hexadecimal, shared by every package that
// fingerprints or checks bytes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace core {

// The 32 raw bytes of the SHA-256 digest of `data`.
std::string SHA256(std::string_view data);
// Two lower-case hexadecimal digits per byte.
std::string HexEncode(std::string_view raw);
// The bytes of lower-case hexadecimal; nothing when it is not that.
std::optional<std::string> HexDecode(std::string_view hex);
inline std::string SHA256Hex(std::string_view data) { return HexEncode(SHA256(data)); }

}  // namespace core
