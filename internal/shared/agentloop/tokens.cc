/*
 * Estimates how full a conversation is by counting code points, with no tokenizer, and works out a
 * limit for a given context size. The sums over messages build on EstimateTokens and may be
 * scaled; a server's refusal for size is told by its error text.
 */
#include "internal/shared/agentloop/tokens.h"

#include <algorithm>

#include "internal/shared/core/strings.h"
#include "internal/shared/core/unicase.h"

namespace agentloop {

int EstimateTokens(std::string_view text) {
  size_t n = core::RuneCount(text);
  if (n == 0) return 0;
  if (n < 4) return 1;
  return static_cast<int>(n / 4);
}

int EstimateMessagesTokens(const std::vector<Message>& messages) {
  int total = 0;
  for (const auto& m : messages) {
    total += EstimateTokens(m.role) + EstimateTokens(m.content) + 4;
    for (const auto& img : m.images) total += EstimateTokens(img);
  }
  return total;
}

int AdjustedMessagesTokens(const std::vector<Message>& messages, double fudge) {
  int est = EstimateMessagesTokens(messages);
  if (fudge <= 0 || fudge == 1) return est;
  // The cast drops the fraction, so an estimate of 1 scaled by 0.5 gives 0 and is lifted back to 1
  // below.
  int adj = static_cast<int>(static_cast<double>(est) * fudge);
  if (adj > 0) return adj;
  return est > 0 ? 1 : 0;
}

int ContextPressureLimit(int context_tokens, int reserve, double ratio) {
  if (ratio <= 0 || ratio > 1) ratio = kDefaultSplitRatio;
  if (context_tokens <= 0) context_tokens = kDefaultContextTokens;
  if (reserve <= 0) reserve = kDefaultContextReserve;
  int usable = context_tokens - reserve;
  if (usable < kPressureLimitFloor) return context_tokens - kSmallWindowMargin;
  // With the defaults, 8192 - 512 = 7680, and 7680 * 0.82 gives 6297; a usable 300 gives 246,
  // which is raised to 256.
  int limit = static_cast<int>(static_cast<double>(usable) * ratio);
  return std::max(limit, kPressureLimitFloor);
}

bool IsContextOverflow(const core::Error& err) {
  std::string text = core::ToLower(err.message());
  for (std::string_view needle : {"exceed_context_size", "exceeds the available context size",
                                  "context size has been exceeded"}) {
    if (text.find(needle) != std::string::npos) return true;
  }
  return false;
}

bool IsContextOverflow(const std::optional<core::Error>& err) {
  return err.has_value() && IsContextOverflow(*err);
}

}  // namespace agentloop
