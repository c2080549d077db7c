#include "internal/quendaldesktop/deployments/redact.h"

#include <re2/re2.h>

#include <algorithm>

#include "internal/quendaldesktop/localenv/localenv.h"
#include "internal/quendaldesktop/modelforge/redact.h"
#include "internal/shared/core/strings.h"

namespace quendaldesktop::deployments {
namespace {

// The password of a URL ("scheme://user:password@host"); the scheme, the
// user and the separators stay.
const RE2& urlPassword() {
  static const auto* re = new RE2(R"(\b([A-Za-z][A-Za-z0-9+.\-]*://[^\s/?#@:]*:)([^\s/?#@]+)@)");
  return *re;
}

std::string maskURLPasswords(std::string_view text) {
  std::string out(text);
  RE2::GlobalReplace(&out, urlPassword(), "\\1" + std::string(localenv::kMask) + "@");
  return out;
}

// The value with its secret-looking parts masked (unchanged when it has
// none).
std::string maskPatterns(std::string_view value) {
  return modelforge::RedactSecrets(maskURLPasswords(value));
}

}  // namespace

std::vector<std::string> SecretEnvValues(const std::map<std::string, std::string>& env) {
  std::vector<std::string> out;
  auto add = [&](std::string v) {
    if (!core::TrimSpace(v).empty() && v != localenv::kMask) out.push_back(std::move(v));
  };
  for (const auto& [key, value] : env) {
    if (localenv::IsSecretKey(key)) {
      add(value);
      continue;
    }
    // A URL's password alone, so that the rest of the URL stays readable.
    re2::StringPiece rest(value);
    std::string password;
    while (RE2::FindAndConsume(&rest, urlPassword(), nullptr, &password)) add(password);
    const std::string without = maskURLPasswords(value);
    if (modelforge::RedactSecrets(without) != without) add(value);
  }
  return out;
}

std::string MaskEnvValue(std::string_view key, std::string_view value) {
  if (core::TrimSpace(value).empty()) return std::string(value);
  if (localenv::IsSecretKey(key)) return std::string(localenv::kMask);
  return maskPatterns(value);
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
  return maskPatterns(out);
}

}  // namespace quendaldesktop::deployments
