// Token counts that a chat-completions server reports for one reply.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "internal/shared/core/error.h"

namespace chat {

struct TokenUsage {
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
  int64_t total_tokens = 0;

  bool IsZero() const { return prompt_tokens == 0 && completion_tokens == 0 && total_tokens == 0; }
  bool operator==(const TokenUsage&) const = default;
};

// Keys "promptTokens", "completionTokens", "totalTokens".
nlohmann::ordered_json ToJson(const TokenUsage& u);
core::Status FromJson(const nlohmann::ordered_json& j, TokenUsage& u);

// The usage of a JSON reply or stream chunk ({"usage": {"prompt_tokens",
// "completion_tokens", "total_tokens"}}). Anything that does not decode gives
// zero counts; a missing total with prompt or completion counts is their sum.
TokenUsage ParseUsage(std::string_view body);
// The same over an already decoded document.
TokenUsage UsageFromJson(const nlohmann::ordered_json& doc);

}  // namespace chat
