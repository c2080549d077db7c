// Secret values kept out of what deployments store and show: container
// logs, failure messages and events. The masking itself is secrets::Mask's.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace quendaldesktop::deployments {

// The non-blank values of variables whose names look secret, and the
// secret parts of the other values (a URL's password, a query token, an API
// key, a bearer credential); masks left out.
std::vector<std::string> SecretEnvValues(const std::map<std::string, std::string>& env);

// The text with the given values and every secret form masked (named
// secrets, NAME=value, included).
std::string RedactText(std::string_view text, const std::vector<std::string>& values);

// A variable's value as it may be stored and shown: the mask for a secret
// name, else the value with its secret parts masked.
std::string MaskEnvValue(std::string_view key, std::string_view value);

}  // namespace quendaldesktop::deployments
