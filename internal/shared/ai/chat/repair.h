// The one repaired retry after a server's chat template refused a request:
// system messages folded into the next user message and roles made to
// alternate, for templates that accept neither.
#pragma once

#include <string_view>
#include <vector>

#include "internal/shared/ai/chat/types.h"

namespace chat {

// True for a 400 whose body names a chat-template failure.
bool templateCompatibilityError(long status, std::string_view body);
// True for a 400 whose body says the system role is not supported.
bool systemRoleUnsupported(long status, std::string_view body);

std::vector<ChatMessage> foldSystemIntoUser(const std::vector<ChatMessage>& messages);
std::vector<ChatMessage> enforceAlternating(const std::vector<ChatMessage>& messages);
// A copy of the request without tools and with repaired messages.
ChatRequest stripToolsAndRepair(const ChatRequest& req);

}  // namespace chat
