#include "internal/quendaldesktop/deployments/redact.h"

#include "internal/shared/core/strings.h"
#include "internal/shared/secrets/secrets.h"

namespace quendaldesktop::deployments {
namespace {

constexpr secrets::Options kForms{.named_values = true};

}  // namespace

std::vector<std::string> SecretEnvValues(const std::map<std::string, std::string>& env) {
  std::vector<std::string> out;
  auto add = [&](std::string v) {
    if (!core::TrimSpace(v).empty() && core::TrimSpace(v) != secrets::kMask) {
      out.push_back(std::move(v));
    }
  };
  for (const auto& [key, value] : env) {
    if (secrets::IsSecretName(key)) {
      add(value);
      continue;
    }
    // Only the secret parts, so that the rest of a URL stays readable.
    for (auto& v : secrets::Find(value, kForms)) add(std::move(v));
  }
  return out;
}

std::string MaskEnvValue(std::string_view key, std::string_view value) {
  if (core::TrimSpace(value).empty()) return std::string(value);
  if (secrets::IsSecretName(key)) return std::string(secrets::kMask);
  return secrets::Mask(value, {}, kForms);
}

std::string RedactText(std::string_view text, const std::vector<std::string>& values) {
  return secrets::Mask(text, values, kForms);
}

}  // namespace quendaldesktop::deployments
