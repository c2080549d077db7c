// The JSON bodies of the chat-completions protocol (internal to the client).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/shared/ai/chat/types.h"
#include "internal/shared/jsonutil/json.h"

namespace chat {

// Decodes one reply document; invalid UTF-8 inside strings reads as U+FFFD.
core::Result<jsonutil::Json> ParseReplyJson(std::string_view body);

// The request's model trimmed, else the configured one, else "local-model".
std::string resolveModel(std::string_view requested, std::string_view configured);

// The wire body of one request.
jsonutil::Json buildWireRequest(const ChatRequest& req, const std::string& model, bool stream);

// A plain reply body: message text, tool calls, usage and the raw body.
core::Result<ChatResponse> parseChatResponse(std::string_view body);

// The first choice's delta content of a decoded stream chunk ("" when none).
std::string parseStreamDelta(const jsonutil::Json& chunk);

}  // namespace chat
