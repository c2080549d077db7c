/*
 * Cuts a JSON object or array out of a text by its outermost brackets, without parsing what lies
 * between.
 */
#include "internal/shared/ai/chat/replyjson.h"

#include "internal/shared/core/strings.h"

namespace chat {

std::optional<std::string> JSONFromReply(std::string_view reply, ReplyJSON kind) {
  const bool object = kind == ReplyJSON::kObject;
  std::string_view t = core::TrimSpace(reply);
  size_t open = t.find(object ? '{' : '[');
  size_t close = t.rfind(object ? '}' : ']');
  // With "} x {" close is 0 and open is 4, and the unsigned length below would wrap around.
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return std::nullopt;
  }
  return std::string(t.substr(open, close - open + 1));
}

}  // namespace chat
