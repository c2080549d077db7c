#include "internal/shared/secrets/forms.h"
#include "internal/shared/secrets/secrets.h"

namespace secrets {

std::string Mask(std::string_view text, std::span<const std::string> values, Options opts) {
  // Values first: a form then sees the mask where a value stood and leaves
  // it as it is.
  return internal::MaskForms(MaskValues(text, values), opts);
}

std::vector<std::string> Find(std::string_view text, Options opts) {
  return internal::FindForms(text, opts);
}

}  // namespace secrets
