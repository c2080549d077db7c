/*
 * Builds the endpoint from a configured base, lowering letters just for the "/v1" test, so the
 * result keeps the case it was given.
 */
#include "internal/shared/ai/chat/urls.h"

#include "internal/shared/core/strings.h"

namespace chat {

std::string NormalizeBaseURL(std::string_view raw) {
  return std::string(core::TrimRightChars(core::TrimSpace(raw), "/"));
}

std::string ChatCompletionsURL(std::string_view base) {
  std::string b = NormalizeBaseURL(base);
  std::string lower = core::ToLowerASCII(b);
  if (lower.ends_with("/v1")) return b + "/chat/completions";
  return b + "/v1/chat/completions";
}

}  // namespace chat
