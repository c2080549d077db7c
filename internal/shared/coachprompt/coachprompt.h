// The prompt that the coach mode's reply ends with, after its
// "**Agent prompt:**" marker.
#pragma once

#include <string>
#include <string_view>

namespace coachprompt {

// Everything after the first marker (any letter case) and the white space
// that follows it, trimmed; "" when the reply holds no marker.
std::string ExtractAgentPrompt(std::string_view reply);

}  // namespace coachprompt
