// Cheap token estimates (no tokenizer), the context pressure threshold and
// the recognition of a model server's context-overflow error.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "internal/shared/agentloop/types.h"
#include "internal/shared/core/error.h"

namespace agentloop {

inline constexpr int kDefaultContextTokens = 8192;
inline constexpr int kDefaultContextReserve = 512;
inline constexpr double kDefaultSplitRatio = 0.82;
inline constexpr int kPressureLimitFloor = 256;
inline constexpr int kSmallWindowMargin = 128;

// Code points / 4; 1 for one to three code points; 0 for the empty text.
int EstimateTokens(std::string_view text);
// Role, content and image references of every message, plus 4 per message.
int EstimateMessagesTokens(const std::vector<Message>& messages);
// The estimate scaled by `fudge` (ignored when 0 or less, or exactly 1); a
// positive estimate never becomes 0.
int AdjustedMessagesTokens(const std::vector<Message>& messages, double fudge);
// The token count at which a conversation counts as too full.
int ContextPressureLimit(int context_tokens, int reserve, double ratio);

// Whether the model server refused a request as too large for its context.
bool IsContextOverflow(const core::Error& err);
bool IsContextOverflow(const std::optional<core::Error>& err);

}  // namespace agentloop
