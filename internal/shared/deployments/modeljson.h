// The text to decode of a model reply that must be one JSON object: trimmed,
// and cut from the first "{" to the last "}" when both are there in that
// order. Nothing is repaired.
#pragma once

#include <string>
#include <string_view>

namespace deployments {

std::string ModelJSONText(std::string_view reply);

}  // namespace deployments
