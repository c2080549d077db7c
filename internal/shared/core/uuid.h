#pragma once

#include <string>
#include <string_view>

namespace core {

// A random version-4 UUID ("xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx") from
// OpenSSL's random source.
std::string NewUUID();
// True for the canonical lower- or upper-case textual form of a version-4 UUID.
bool IsUUIDv4(std::string_view s);
// Secure random bytes.
std::string RandomBytes(size_t n);

}  // namespace core
