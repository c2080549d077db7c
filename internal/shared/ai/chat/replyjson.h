// The JSON a model was told to answer with, taken out of its reply (models
// wrap it in prose or code fences).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace chat {

enum class ReplyJSON { kObject, kArray };

// The reply trimmed and cut from the first "{" to the last "}" (for an
// array "[" and "]"); nullopt when the two are not there in that order.
// Nothing is repaired.
std::optional<std::string> JSONFromReply(std::string_view reply, ReplyJSON kind);

}  // namespace chat
