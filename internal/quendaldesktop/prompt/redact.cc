#include <array>
#include <memory>

#include "internal/quendaldesktop/prompt/prompt.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/reutil/reutil.h"
#include "internal/shared/secrets/secrets.h"

namespace prompt {
namespace {

constexpr std::string_view kRedacted = "[REDACTED]";

// Applied in this order, each to the result of the one before.
const std::array<std::unique_ptr<RE2>, 6>& secretPatterns() {
  static const auto* patterns = new std::array<std::unique_ptr<RE2>, 6>{
      // Secret, restricted and publishable API keys.
      std::make_unique<RE2>(R"((?i)\b(sk|rk|pk)-[A-Za-z0-9_\-]{8,})"),
      // GitHub personal, OAuth, user-to-server, server-to-server and refresh
      // tokens.
      std::make_unique<RE2>(R"(\bgh[pousr]_[A-Za-z0-9]{16,})"),
      // AWS access key ids.
      std::make_unique<RE2>(R"(\bAKIA[0-9A-Z]{16}\b)"),
      // Bearer credentials.
      std::make_unique<RE2>(R"((?i)\bbearer\s+[A-Za-z0-9._\-]{12,})"),
      // Slack bot, user, app, refresh and legacy tokens.
      std::make_unique<RE2>(R"(\bxox[bpars]-[A-Za-z0-9-]{10,})"),
      // Credential assignments: the name and separator stay. Whether the
      // name holds a secret is the one name rule's answer (redactMatch);
      // the pattern only finds names that might.
      std::make_unique<RE2>("(?i)" + std::string(secrets::SecretNamePattern()) +
                            R"re(\s*[:=]\s*"?[^\s"']{6,}"?)re"),
  };
  return *patterns;
}

std::string redactMatch(std::string_view match) {
  size_t sep = match.find_first_of(":=");
  if (sep == std::string_view::npos) return std::string(kRedacted);
  if (!secrets::IsSecretName(core::TrimSpace(match.substr(0, sep)))) return std::string(match);
  return std::string(match.substr(0, sep + 1)) + " " + std::string(kRedacted);
}

// Compiled when the program starts, so a bad pattern shows at once.
[[maybe_unused]] const bool kPatternsCompiled = (secretPatterns(), true);

}  // namespace

std::string redactSecrets(std::string_view text) {
  std::string out(text);
  for (const auto& re : secretPatterns()) out = reutil::ReplaceAllFunc(*re, out, redactMatch);
  // Then the one masker, in the prompt's words: every secret form it knows
  // (URL user-info, credential query parameters, Authorization headers,
  // the other prefixed keys) and the secrets the program holds.
  return secrets::Mask(out, {}, {.mask = kRedacted});
}

}  // namespace prompt
