/*
 * Cuts the JSON object out of a model reply by its outermost braces, without parsing what lies
 * between.
 */
#include "internal/shared/deployments/modeljson.h"

#include "internal/shared/core/strings.h"

namespace deployments {

std::string ModelJSONText(std::string_view reply) {
  std::string_view t = core::TrimSpace(reply);
  size_t open = t.find('{');
  size_t close = t.rfind('}');
  // "} {" has no such pair and is returned whole.
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return std::string(t);
  }
  return std::string(t.substr(open, close - open + 1));
}

}  // namespace deployments
