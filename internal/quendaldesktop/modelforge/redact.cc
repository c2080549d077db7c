/*
 * Hands the text to the shared masking code.
 */
#include "internal/quendaldesktop/modelforge/redact.h"

namespace modelforge {

std::string RedactSecrets(std::string_view text) { return secrets::MaskOutput(text); }

}  // namespace modelforge
