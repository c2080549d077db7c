// Masking of secret-looking substrings in text that leaves the forge (every
// stored example message, every exported line) and in telemetry texts.
#pragma once

#include <string>
#include <string_view>

#include "internal/shared/secrets/secrets.h"

namespace modelforge {

inline constexpr std::string_view kSecretMask = secrets::kMask;

// Prefixed API keys, GitHub tokens and bearer credentials become the mask;
// a NAME=value or NAME: value whose name secrets::IsSecretName takes keeps
// the name and separator and masks the value; the
// other forms of secrets::Mask (URL user-info, credential query parameters,
// Authorization headers) are masked too. Text without matches comes back
// unchanged.
std::string RedactSecrets(std::string_view text);

}  // namespace modelforge
