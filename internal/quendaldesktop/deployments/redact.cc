#include "internal/quendaldesktop/deployments/redact.h"

#include <algorithm>

#include "internal/quendaldesktop/localenv/localenv.h"
#include "internal/quendaldesktop/modelforge/redact.h"
#include "internal/shared/core/strings.h"

namespace quendaldesktop::deployments {

std::vector<std::string> SecretEnvValues(const std::map<std::string, std::string>& env) {
  std::vector<std::string> out;
  for (const auto& [key, value] : env) {
    if (!localenv::IsSecretKey(key) || core::TrimSpace(value).empty()) continue;
    if (value == localenv::kMask) continue;
    out.push_back(value);
  }
  return out;
}

std::string RedactText(std::string_view text, const std::vector<std::string>& values) {
  // Longer values first, so one that contains another is masked whole.
  std::vector<std::string> sorted;
  for (const auto& v : values) {
    if (!core::TrimSpace(v).empty()) sorted.push_back(v);
  }
  std::ranges::sort(sorted, [](const auto& a, const auto& b) { return a.size() > b.size(); });
  std::string out(text);
  for (const auto& v : sorted) out = core::ReplaceAll(out, v, localenv::kMask);
  return modelforge::RedactSecrets(out);
}

}  // namespace quendaldesktop::deployments
