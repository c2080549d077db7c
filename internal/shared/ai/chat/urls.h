// Base URLs of chat-completions servers.
#pragma once

#include <string>
#include <string_view>

namespace chat {

// The base without surrounding white space and without trailing "/".
std::string NormalizeBaseURL(std::string_view raw);
// The endpoint: base + "/chat/completions" when the base already ends in
// "/v1" (any letter case), else base + "/v1/chat/completions".
std::string ChatCompletionsURL(std::string_view base);

}  // namespace chat
