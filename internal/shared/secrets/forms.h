// The secret forms the masker knows (internal to the package).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/shared/secrets/secrets.h"

namespace secrets::internal {

// Every form masked, in a fixed order, each on the result of the one before.
std::string MaskForms(std::string_view text, Options opts);
// The secrets the forms find, in the order of the forms.
std::vector<std::string> FindForms(std::string_view text, Options opts);

}  // namespace secrets::internal
