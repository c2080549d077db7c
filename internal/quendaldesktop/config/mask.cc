/*
 * Masks the two tokens of the settings document for replies, and puts the stored token back when
 * its masked form returns unchanged.
 */
#include "internal/quendaldesktop/config/mask.h"

#include "internal/shared/core/strings.h"

namespace config {

std::string MaskToken(std::string_view value) {
  return secrets::MaskKeepingEnds(value, kMaskMinRevealLen);
}

Config Masked(const Config& cfg) {
  Config out = cfg;
  out.node_token = MaskToken(cfg.node_token);
  out.manager.session_token = MaskToken(cfg.manager.session_token);
  return out;
}

namespace {
// With an empty stored token the mask is "", so a received value of only spaces becomes "".
void Keep(std::string& received, const std::string& stored) {
  if (core::TrimSpace(received) == MaskToken(stored)) received = stored;
}
}  // namespace

void KeepMaskedTokens(Config& received, const Config& stored) {
  Keep(received.node_token, stored.node_token);
  Keep(received.manager.session_token, stored.manager.session_token);
}

}  // namespace config
