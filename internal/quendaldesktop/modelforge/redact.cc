#include "internal/quendaldesktop/modelforge/redact.h"

#include <array>
#include <memory>

#include "internal/shared/reutil/reutil.h"

namespace modelforge {
namespace {

// Applied in this order, each to the result of the one before. Word
// boundaries and classes are ASCII.
const std::array<std::unique_ptr<RE2>, 4>& secretPatterns() {
  static const auto* patterns = new std::array<std::unique_ptr<RE2>, 4>{
      // Secret, restricted and publishable API keys.
      std::make_unique<RE2>(R"(\b(?:sk|rk|pk)-[A-Za-z0-9._\-]{8,}\b)"),
      // GitHub personal, OAuth, user-to-server, server-to-server and refresh
      // tokens.
      std::make_unique<RE2>(R"(\b(?:ghp|gho|ghu|ghs|ghr)_[A-Za-z0-9]{16,}\b)"),
      // Bearer credentials, the word included.
      std::make_unique<RE2>(R"((?i)bearer\s+[A-Za-z0-9._\-]{8,})"),
      // Named secrets: the name and separator stay.
      std::make_unique<RE2>(
          R"((?i)\b([A-Z0-9_]*(?:KEY|TOKEN|SECRET|PASSWORD|PRIVATE))\b\s*[:=]\s*\S+)"),
  };
  return *patterns;
}

std::string maskWhole(std::string_view) { return std::string(kSecretMask); }

std::string maskValue(std::string_view match) {
  size_t sep = match.find_first_of(":=");
  // A value masked before stays as it is, so masking twice changes nothing.
  if (core::TrimSpace(match.substr(sep + 1)) == kSecretMask) return std::string(match);
  return std::string(match.substr(0, sep + 1)) + " " + std::string(kSecretMask);
}

// Compiled when the program starts, so a bad pattern shows at once.
[[maybe_unused]] const bool kPatternsCompiled = (secretPatterns(), true);

}  // namespace

std::string RedactSecrets(std::string_view text) {
  const auto& p = secretPatterns();
  std::string out(text);
  for (size_t i = 0; i < 3; ++i) out = reutil::ReplaceAllFunc(*p[i], out, maskWhole);
  return reutil::ReplaceAllFunc(*p[3], out, maskValue);
}

}  // namespace modelforge
