// Secret values kept out of what deployments store and show: container
// logs, failure messages and events.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace quendaldesktop::deployments {

// The non-blank values of variables whose names look secret, and the
// values that look secret whatever their name (an API key, a bearer
// credential, a URL with a password); masks left out.
std::vector<std::string> SecretEnvValues(const std::map<std::string, std::string>& env);

// The text with every given value masked, then every secret-looking pattern
// (named secrets, bearer credentials, prefixed API keys, GitHub tokens, the
// password of a URL).
std::string RedactText(std::string_view text, const std::vector<std::string>& values);

// A variable's value as it may be stored and shown: the mask for a secret
// name, else the value with its secret-looking parts masked.
std::string MaskEnvValue(std::string_view key, std::string_view value);

}  // namespace quendaldesktop::deployments
