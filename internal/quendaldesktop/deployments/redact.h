// Secret values kept out of what deployments store and show: container
// logs, failure messages and events.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace quendaldesktop::deployments {

// The non-blank values of variables whose names look secret (the mask
// itself left out).
std::vector<std::string> SecretEnvValues(const std::map<std::string, std::string>& env);

// The text with every given value masked, then every secret-looking pattern
// (named secrets, bearer credentials, prefixed API keys, GitHub tokens).
std::string RedactText(std::string_view text, const std::vector<std::string>& values);

}  // namespace quendaldesktop::deployments
