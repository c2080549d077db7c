// Secrets of the settings document appear in replies only masked; the file
// (mode 0600) keeps them as they are.
#pragma once

#include <string>
#include <string_view>

#include "internal/quendaldesktop/config/config.h"
#include "internal/shared/secrets/secrets.h"

namespace config {

inline constexpr std::string_view kMaskBullets = secrets::kMask;
// Shorter values are shown as the bullets alone: with the first 3 and last
// 4 bytes on show, a short secret would be (nearly) all visible.
inline constexpr size_t kMaskMinRevealLen = 12;

// The masked form of a secret: trimmed; "" stays ""; long enough values
// become their first 3 bytes, four bullets and their last 4 bytes; any other
// value becomes the four bullets.
std::string MaskToken(std::string_view value);

// A copy of the document with nodeToken and manager.sessionToken masked.
Config Masked(const Config& cfg);

// For a document received from the front-end: a token that, trimmed, equals
// the masked form of the stored token is the stored token sent back, so the
// stored value is kept; any other value (an empty one included) is taken as
// received.
void KeepMaskedTokens(Config& received, const Config& stored);

}  // namespace config
