/*
 * Moves token counts between TokenUsage and two JSON forms: the camel-case record of ToJson and
 * FromJson, and the snake-case "usage" member of a server reply. ParseUsage decodes text and hands
 * the document to UsageFromJson, where a failure gives zero counts and no error, so callers cannot
 * tell bad counts from absent ones.
 */
#include "internal/shared/ai/chat/usage.h"

#include "internal/shared/ai/chat/wire.h"
#include "internal/shared/jsonutil/json.h"

namespace chat {

jsonutil::Json ToJson(const TokenUsage& u) {
  return jsonutil::Object()
      .Put("promptTokens", u.prompt_tokens)
      .Put("completionTokens", u.completion_tokens)
      .Put("totalTokens", u.total_tokens);
}

core::Status FromJson(const jsonutil::Json& j, TokenUsage& u) {
  jsonutil::ObjectReader r(j);
  r("promptTokens", u.prompt_tokens)("completionTokens", u.completion_tokens)("totalTokens",
                                                                              u.total_tokens);
  return r.status();
}

TokenUsage UsageFromJson(const jsonutil::Json& doc) {
  TokenUsage u;
  // The reply is decoded as a whole: one count of the wrong type spoils all.
  jsonutil::ObjectReader top(doc);
  jsonutil::Json usage;
  top("usage", usage);
  if (!top.status()) return {};
  jsonutil::ObjectReader r(usage);
  r("prompt_tokens", u.prompt_tokens)("completion_tokens", u.completion_tokens)("total_tokens",
                                                                                u.total_tokens);
  if (!r.status()) return {};
  // Prompt 10 and completion 5 without a total give 15; a total of 20 that was sent stays 20.
  if (u.total_tokens == 0 && (u.prompt_tokens > 0 || u.completion_tokens > 0)) {
    u.total_tokens = u.prompt_tokens + u.completion_tokens;
  }
  return u;
}

TokenUsage ParseUsage(std::string_view body) {
  auto doc = ParseReplyJson(body);
  if (!doc) return {};
  return UsageFromJson(*doc);
}

}  // namespace chat
